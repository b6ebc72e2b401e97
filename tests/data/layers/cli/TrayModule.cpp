#include "app/Panel.h"
