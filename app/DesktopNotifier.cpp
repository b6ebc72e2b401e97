#include "app/DesktopNotifier.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QVariantMap>

#include <memory>

namespace {
const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kInterface = QStringLiteral("org.freedesktop.Notifications");

/// Posts notifications and runs the action the user picks on one of ours. It remembers the
/// actions of the few newest notifications only, so a desktop that never reports them closed
/// cannot make it grow.
class FreedesktopNotifications : public QObject {
    Q_OBJECT
public:
    FreedesktopNotifications() {
        QDBusConnection bus = QDBusConnection::sessionBus();
        bus.connect(kService, kPath, kInterface, QStringLiteral("ActionInvoked"), this,
                    SLOT(actionInvoked(uint, QString)));
        bus.connect(kService, kPath, kInterface, QStringLiteral("NotificationClosed"), this,
                    SLOT(notificationClosed(uint, uint)));
    }

    void post(const QString& title, const QString& body, const QList<NotificationAction>& actions) {
        QDBusMessage call =
            QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Notify"));
        QStringList pairs;
        for (const NotificationAction& action : actions)
            pairs << action.key << action.label;
        QVariantMap hints;
        hints.insert(QStringLiteral("desktop-entry"), QStringLiteral("tessik-vek"));
        call << QStringLiteral("Tessik Vek") << 0u << QStringLiteral("tessik-vek") << title << body
             << pairs << hints << -1;
        QDBusPendingCall pending = QDBusConnection::sessionBus().asyncCall(call);
        if (actions.isEmpty())
            return; // nothing to wait for: the id is of no use then
        auto* watcher = new QDBusPendingCallWatcher(pending, this);
        connect(watcher, &QDBusPendingCallWatcher::finished, this,
                [this, actions](QDBusPendingCallWatcher* finished) {
                    finished->deleteLater();
                    const QDBusPendingReply<uint> reply = *finished;
                    if (!reply.isValid())
                        return;
                    remember(reply.value(), actions);
                });
    }

private Q_SLOTS:
    void actionInvoked(uint id, const QString& key) {
        const auto found = m_actions.constFind(id);
        if (found == m_actions.constEnd())
            return;
        for (const NotificationAction& action : *found) {
            if (action.key == key && action.run) {
                const auto run = action.run; // the map may change while it runs
                run();
                return;
            }
        }
    }
    void notificationClosed(uint id, uint) {
        m_actions.remove(id);
        m_order.removeAll(id);
    }

private:
    static constexpr qsizetype kRemembered = 16;

    void remember(uint id, const QList<NotificationAction>& actions) {
        m_actions.insert(id, actions);
        m_order.removeAll(id);
        m_order.append(id);
        while (m_order.size() > kRemembered)
            m_actions.remove(m_order.takeFirst());
    }

    QHash<uint, QList<NotificationAction>> m_actions;
    QList<uint> m_order;
};
} // namespace

DesktopNotifier freedesktopNotifier() {
    auto notifications = std::make_shared<FreedesktopNotifications>();
    return [notifications](const QString& title, const QString& body,
                           const QList<NotificationAction>& actions) {
        notifications->post(title, body, actions);
    };
}

#include "DesktopNotifier.moc"
