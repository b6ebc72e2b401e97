#include "hostclient/Client.h"

#include "core/Low.h"
#include "relayclient/Relay.h"
