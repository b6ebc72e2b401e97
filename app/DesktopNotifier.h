#pragma once

#include <QList>
#include <QString>

#include <functional>

/// A button on a notification, where the desktop shows them.
struct NotificationAction {
    /// The action's name in the notification protocol ("keep", "open").
    QString key;
    /// What the button says ("Keep").
    QString label;
    std::function<void()> run;
};

/// Posts a desktop notification; `actions` become its buttons where the desktop offers them.
using DesktopNotifier = std::function<void(const QString& title, const QString& body,
                                           const QList<NotificationAction>& actions)>;

/// The freedesktop notification service (org.freedesktop.Notifications on the session bus).
/// A missing service is not reported; the notification is then lost. A server without actions
/// shows the notification without its buttons.
DesktopNotifier freedesktopNotifier();
