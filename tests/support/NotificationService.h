#pragma once

#include <QList>
#include <QObject>
#include <QSize>
#include <QString>
#include <QStringList>
#include <QVariantMap>

/// Stands in for the desktop's notification service and records what it is asked to show.
/// The test serves it on the session bus as "/org/freedesktop/Notifications".
class NotificationService : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
    struct Posted {
        QString application, icon, summary, body;
        QStringList actions; // key, label, key, label…
        /// The picture of the "image-data" hint, as RGBA rows; empty without one.
        QSize imageSize;
        QByteArray imageRgba;
        /// Milliseconds; -1 leaves it to the server, 0 keeps it until dismissed.
        int expireTimeout = -1;
    };
    QList<Posted> posted;
    /// What the service says it can do: by default what a common server says, markup in the
    /// body included.
    QStringList capabilities{u"actions"_qs, u"body"_qs, u"body-markup"_qs};

    /// The summaries of what was posted, in order.
    QStringList summaries() const;

    /// The user picks the action `key` of the notification `id`, as a desktop reports it.
    static void invoke(uint id, const QString& key);

public Q_SLOTS:
    QStringList GetCapabilities() const { return capabilities; }
    uint Notify(const QString& application, uint, const QString& icon, const QString& summary,
                const QString& body, const QStringList& actions, const QVariantMap& hints,
                int expireTimeout);
};
