#include "HostResponse.h"
