#pragma once

#include <QUrl>

#include <functional>

/// Asks the system to show an address in the user's default browser.
using UrlOpener = std::function<void(const QUrl&)>;

/// The default opener: QDesktopServices in a GUI application; elsewhere the platform's own
/// command (`xdg-open` on Linux, `open` on macOS), started detached. Whether it complies is
/// not examined.
UrlOpener systemUrlOpener();
