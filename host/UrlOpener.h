#pragma once

#include <QUrl>

#include <functional>

/// Asks the system to show an address in the user's default browser.
using UrlOpener = std::function<void(const QUrl&)>;
