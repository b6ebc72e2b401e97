#pragma once

#include "core/Low.h"
#include "hostclient/Client.h"
#include "relayclient/Relay.h"
