#pragma once

#include "Relay2.h"
#include "core/Low.h"
