#pragma once

#include "UrlOpener.h"

/// The desktop's opener: QDesktopServices in a GUI application; elsewhere the platform's own
/// command (`xdg-open` on Linux, `open` on macOS), started detached. Whether it complies is
/// not examined.
UrlOpener systemUrlOpener();
