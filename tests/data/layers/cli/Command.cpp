#include "cli/Command.h"

#include "app/Panel.h"
