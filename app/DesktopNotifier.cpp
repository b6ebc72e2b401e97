#include "DesktopNotifier.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QVariantMap>

DesktopNotifier freedesktopNotifier() {
    return [](const QString& title, const QString& body) {
        QDBusMessage call = QDBusMessage::createMethodCall(
            QStringLiteral("org.freedesktop.Notifications"),
            QStringLiteral("/org/freedesktop/Notifications"),
            QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("Notify"));
        QVariantMap hints;
        hints.insert(QStringLiteral("desktop-entry"), QStringLiteral("tessik-vek"));
        call << QStringLiteral("Tessik Vek") << 0u << QStringLiteral("tessik-vek") << title
             << body << QStringList() << hints << -1;
        // Fire and forget: the answer (the notification's id) is of no use to us.
        QDBusConnection::sessionBus().asyncCall(call);
    };
}
