#include "relay-service/Server.h"

#include "host-tool/Tool.h"
#include "protocol/Words.h"
