#pragma once

#include "protocol/Words.h"
#include "session/High.h"
