#include "tests/support/NotificationService.h"

#include <QDBusConnection>
#include <QDBusMessage>

QStringList NotificationService::summaries() const {
    QStringList summaries;
    for (const Posted& each : posted)
        summaries << each.summary;
    return summaries;
}

void NotificationService::invoke(uint id, const QString& key) {
    QDBusMessage signal = QDBusMessage::createSignal(
        QStringLiteral("/org/freedesktop/Notifications"),
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("ActionInvoked"));
    signal << id << key;
    QDBusConnection::sessionBus().send(signal);
}

uint NotificationService::Notify(const QString& application, uint, const QString& icon,
                                 const QString& summary, const QString& body,
                                 const QStringList& actions, const QVariantMap&, int) {
    posted.append({application, icon, summary, body, actions});
    return uint(posted.size());
}
