#include "app/Panel.h"
#include "host-tool/Tool.h"
#include "Helper.h"
