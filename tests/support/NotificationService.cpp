/*
 * Keeps a record of each Notify() call in `posted`, unpacking the picture hint on the way in, and
 * returns the new length of the list as the notification's id. The entry for id N is therefore at
 * index N - 1 as long as the test does not shorten the list. invoke() works the other way: it
 * sends a signal on the session bus and does not look at `posted`.
 */
#include "tests/support/NotificationService.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>

#include <utility>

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

namespace {
/// The picture of an "image-data" hint, (iiibiiay): width, height, row length, alpha, bits per
/// sample, samples per pixel and the rows. Its rows of RGBA pixels, without padding.
std::pair<QSize, QByteArray> imageOf(const QVariant& hint) {
    // A missing hint is an invalid variant, so it ends here with an empty size and no bytes.
    if (!hint.canConvert<QDBusArgument>())
        return {};
    const QDBusArgument argument = hint.value<QDBusArgument>();
    int width = 0, height = 0, stride = 0, bits = 0, channels = 0;
    bool alpha = false;
    QByteArray data;
    argument.beginStructure();
    argument >> width >> height >> stride >> alpha >> bits >> channels >> data;
    argument.endStructure();
    // Each row must be present at its full row length, padding included. A 2x2 picture with row
    // length 12 needs 24 bytes and yields 16: bytes 0 to 7 and 12 to 19.
    if (bits != 8 || channels != 4 || !alpha || stride < width * 4 ||
        data.size() < qsizetype(stride) * height)
        return {};
    QByteArray rows;
    for (int y = 0; y < height; ++y)
        rows += data.mid(qsizetype(y) * stride, width * 4);
    return {QSize(width, height), rows};
}
} // namespace

uint NotificationService::Notify(const QString& application, uint, const QString& icon,
                                 const QString& summary, const QString& body,
                                 const QStringList& actions, const QVariantMap& hints,
                                 int expireTimeout) {
    const auto [imageSize, imageRgba] = imageOf(hints.value(QStringLiteral("image-data")));
    posted.append({application, icon, summary, body, actions, imageSize, imageRgba, expireTimeout});
    return uint(posted.size());
}
