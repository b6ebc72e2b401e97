#include "VekCommandLine.h"

int runCommandLine(int, char**) { return 0; }
