#pragma once

#include "core/Low.h"

#include <QString>
