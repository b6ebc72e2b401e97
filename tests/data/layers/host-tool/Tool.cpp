#include "host-tool/Tool.h"

#include "core/Low.h"
#include "protocol/Words.h"
