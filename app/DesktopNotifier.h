#pragma once

#include <QString>

#include <functional>

/// Posts a desktop notification.
using DesktopNotifier = std::function<void(const QString& title, const QString& body)>;

/// The freedesktop notification service (org.freedesktop.Notifications on the session bus).
/// A missing service is not reported; the notification is then lost.
DesktopNotifier freedesktopNotifier();
