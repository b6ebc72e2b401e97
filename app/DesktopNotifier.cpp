/*
 * Sends desktop notifications over the session bus and runs the callback of the button the user
 * picks. Posting takes two asynchronous steps: the server is asked for its capabilities, then the
 * notification goes out with its body escaped if need be. The id in the server's reply is stored
 * with the actions, and a later signal from the server uses that id to find the callback. Nothing
 * here blocks the caller, and failed calls are dropped silently.
 */
#include "app/DesktopNotifier.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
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
/// The action that a click on the notification's body runs.
const QString kDefaultAction = QStringLiteral("default");

/// A picture as the notification protocol carries it: RGBA rows of 8-bit samples.
struct NotificationImage {
    QImage rgba;
};

// The order of the fields is fixed by the protocol: width, height, bytes per row, alpha present,
// bits per sample, channels, then the pixels. An image 64 wide at 4 bytes a pixel has rows of 256
// bytes.
QDBusArgument& operator<<(QDBusArgument& argument, const NotificationImage& image) {
    const QImage& rgba = image.rgba;
    argument.beginStructure();
    argument << rgba.width() << rgba.height() << int(rgba.bytesPerLine()) << true << 8 << 4
             << QByteArray(reinterpret_cast<const char*>(rgba.constBits()), rgba.sizeInBytes());
    argument.endStructure();
    return argument;
}

// Registering the type with Qt's D-Bus module needs both operators, even though no image is read
// back.
const QDBusArgument& operator>>(const QDBusArgument& argument, NotificationImage&) {
    return argument; // only ever sent
}

/// `text` shown as it is by a server that reads markup in the body.
QString plainAsMarkup(const QString& text) {
    // One pass over the original text, so the ampersand of an added entity is not escaped again:
    // "a&b" becomes "a&amp;b".
    QString escaped;
    escaped.reserve(text.size());
    for (const QChar c : text) {
        if (c == u'&')
            escaped += QStringLiteral("&amp;");
        else if (c == u'<')
            escaped += QStringLiteral("&lt;");
        else if (c == u'>')
            escaped += QStringLiteral("&gt;");
        else
            escaped += c;
    }
    return escaped;
}

/// Posts notifications and runs the action the user picks on one of ours. It remembers the
/// actions of the few newest notifications only, so a desktop that never reports them closed
/// cannot make it grow.
class FreedesktopNotifications : public QObject {
    Q_OBJECT
public:
    explicit FreedesktopNotifications(const QImage& icon);

    void post(const QString& title, const QString& body, const QList<NotificationAction>& actions,
              NotificationLife life);

private Q_SLOTS:
    void actionInvoked(uint id, const QString& key) {
        // The signal reaches every listener on the bus, also for other programs' notifications;
        // ids not remembered here are ignored.
        const auto found = m_actions.constFind(id);
        if (found == m_actions.constEnd())
            return;
        for (const NotificationAction& action : *found) {
            // A click on the body arrives as "default" and matches the first action alone, told
            // apart by its address in the stored list.
            const bool main = key == kDefaultAction && &action == &found->first();
            if ((action.key == key || main) && action.run) {
                const auto run = action.run; // the map may change while it runs
                run();
                return;
            }
        }
    }
    // A closed notification can send no more actions, so its id leaves both containers together.
    void notificationClosed(uint id, uint) {
        m_actions.remove(id);
        m_order.removeAll(id);
    }

private:
    static constexpr qsizetype kRemembered = 16;

    void notify(const QString& title, const QString& body, const QList<NotificationAction>& actions,
                NotificationLife life);

    // Keeps m_actions and m_order holding the same ids, oldest first. An id that comes again is
    // moved to the end; left in twice, its older place would later drop the live actions. With 16
    // remembered, a 17th pushes out the oldest.
    void remember(uint id, const QList<NotificationAction>& actions) {
        m_actions.insert(id, actions);
        m_order.removeAll(id);
        m_order.append(id);
        while (m_order.size() > kRemembered)
            m_actions.remove(m_order.takeFirst());
    }

    QImage m_icon;
    QHash<uint, QList<NotificationAction>> m_actions;
    QList<uint> m_order;
};
} // namespace

// Has to stand outside any namespace and before the type is first used in a QVariant, which is why
// the unnamed namespace closes above and opens again below.
Q_DECLARE_METATYPE(NotificationImage)

namespace {
// The conversion gives the byte order and the 4 channels of 8 bits that the image's operator
// announces. A null icon stays null, and notify() then leaves the picture out.
FreedesktopNotifications::FreedesktopNotifications(const QImage& icon)
    : m_icon(icon.isNull() ? QImage() : icon.convertToFormat(QImage::Format_RGBA8888)) {
    // Must come before the first message that carries an image, or the bus code cannot write the
    // type.
    qDBusRegisterMetaType<NotificationImage>();
    QDBusConnection bus = QDBusConnection::sessionBus();
    // The slots are found by their text signature at run time, so a change to their parameters
    // must be made here too.
    bus.connect(kService, kPath, kInterface, QStringLiteral("ActionInvoked"), this,
                SLOT(actionInvoked(uint, QString)));
    bus.connect(kService, kPath, kInterface, QStringLiteral("NotificationClosed"), this,
                SLOT(notificationClosed(uint, uint)));
}

void FreedesktopNotifications::post(const QString& title, const QString& body,
                                    const QList<NotificationAction>& actions,
                                    NotificationLife life) {
    // Whether the server reads markup is asked each time: the server may change, and
    // notifications are few.
    const QDBusPendingCall capabilities =
        QDBusConnection::sessionBus().asyncCall(QDBusMessage::createMethodCall(
            kService, kPath, kInterface, QStringLiteral("GetCapabilities")));
    auto* watcher = new QDBusPendingCallWatcher(capabilities, this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, title, body, actions, life](QDBusPendingCallWatcher* finished) {
                finished->deleteLater();
                const QDBusPendingReply<QStringList> reply = *finished;
                // An error reply counts as no markup, and the body is sent unescaped. The title is
                // passed on as it is in either case.
                const bool markup =
                    reply.isValid() && reply.value().contains(QStringLiteral("body-markup"));
                notify(title, markup ? plainAsMarkup(body) : body, actions, life);
            });
}

void FreedesktopNotifications::notify(const QString& title, const QString& body,
                                      const QList<NotificationAction>& actions,
                                      NotificationLife life) {
    QDBusMessage call =
        QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Notify"));
    QStringList pairs;
    // The first action is listed twice, once under "default" for a click on the body. A single
    // "keep" action gives: default, Keep, keep, Keep.
    if (!actions.isEmpty())
        pairs << kDefaultAction << actions.first().label;
    for (const NotificationAction& action : actions)
        pairs << action.key << action.label;
    QVariantMap hints;
    hints.insert(QStringLiteral("desktop-entry"), QStringLiteral("tessik-vek"));
    if (!m_icon.isNull())
        hints.insert(QStringLiteral("image-data"), QVariant::fromValue(NotificationImage{m_icon}));
    // In the protocol 0 means never expire and -1 leaves the time to the server.
    const int expiry = life == NotificationLife::StaysUntilDismissed ? 0 : -1;
    // The 0u asks for a new notification instead of replacing one, and must be unsigned to match
    // the call's signature, as expiry must be a signed int.
    call << QStringLiteral("Tessik Vek") << 0u << QStringLiteral("tessik-vek") << title << body
         << pairs << hints << expiry;
    QDBusPendingCall pending = QDBusConnection::sessionBus().asyncCall(call);
    if (actions.isEmpty())
        return; // nothing to wait for: the id is of no use then
    auto* watcher = new QDBusPendingCallWatcher(pending, this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, actions](QDBusPendingCallWatcher* finished) {
                finished->deleteLater();
                const QDBusPendingReply<uint> reply = *finished;
                // Without an id no signal could be matched to these actions, so nothing is stored.
                if (!reply.isValid())
                    return;
                remember(reply.value(), actions);
            });
}
} // namespace

DesktopNotifier freedesktopNotifier(const QImage& icon) {
    // Shared, because std::function needs a copyable callable and a QObject cannot be copied. The
    // object, with its remembered actions and pending calls, lives until the last copy of the
    // notifier is gone.
    auto notifications = std::make_shared<FreedesktopNotifications>(icon);
    return DesktopNotifier([notifications](const QString& title, const QString& body,
                                           const QList<NotificationAction>& actions,
                                           NotificationLife life) {
        notifications->post(title, body, actions, life);
    });
}

#include "DesktopNotifier.moc"
