#include "RelayRoute.h"
