#pragma once

#include "core/UrlOpener.h"

#include <chrono>

/// The platform's opener command (`xdg-open` on Linux, `open` on macOS, QDesktopServices
/// elsewhere), with its output discarded. It counts as having shown the address when it exits
/// with status 0, or is still running after `patience` (some openers stay with the browser
/// they started); a failure to start or any other exit counts as not shown.
UrlOpener systemUrlOpener(std::chrono::milliseconds patience = std::chrono::seconds(5));
