#pragma once

#include <QImage>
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

/// How long a notification stays on screen.
enum class NotificationLife {
    /// As long as the desktop keeps notifications.
    Expires,
    /// Until the user dismisses it or picks one of its actions: for what must not be missed.
    StaysUntilDismissed,
};

/// Posts a desktop notification; `actions` become its buttons where the desktop offers them.
/// The first action is the main one: a click on the notification itself runs it too.
class DesktopNotifier {
public:
    using Post =
        std::function<void(const QString& title, const QString& body,
                           const QList<NotificationAction>& actions, NotificationLife life)>;

    DesktopNotifier() = default;
    explicit DesktopNotifier(Post post)
        : m_post(std::move(post)) {}

    void operator()(const QString& title, const QString& body,
                    const QList<NotificationAction>& actions,
                    NotificationLife life = NotificationLife::Expires) const {
        if (m_post)
            m_post(title, body, actions, life);
    }

private:
    Post m_post;
};

/// The freedesktop notification service (org.freedesktop.Notifications on the session bus),
/// with `icon` as every notification's picture. A missing service is not reported; the
/// notification is then lost. A server without actions shows the notification without its
/// buttons. Texts are shown as they are, also where the server reads markup in them.
DesktopNotifier freedesktopNotifier(const QImage& icon = {});
