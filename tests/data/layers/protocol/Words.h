#pragma once

#include "core/Low.h"
#include <QString>
#include <boost/json.hpp>
#include <string_view>
