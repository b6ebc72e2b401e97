/*
 * Writes a message as one line, "show" or "open " with the encoded link, and reads it back.
 * encode() adds the newline; decode() expects it to be cut off already.
 */
#include "app/InstanceMessage.h"

#include <QStringDecoder>

namespace {
const QByteArray showWord = QByteArrayLiteral("show");
const QByteArray openWord = QByteArrayLiteral("open ");
} // namespace

QByteArray InstanceMessage::encode() const {
    if (kind == Kind::Show)
        return showWord + '\n';
    return openWord + link.toEncoded() + '\n';
}

std::optional<InstanceMessage> InstanceMessage::decode(const QByteArray& line) {
    // The missing newline counts too: 4095 bytes and a newline make the 4096 allowed, so a line of
    // 4096 is refused.
    if (line.size() >= maximumSize)
        return std::nullopt;
    if (line == showWord)
        return show();
    if (!line.startsWith(openWord))
        return std::nullopt;
    const QByteArray encoded = line.mid(openWord.size());
    // An encoded URL is plain ASCII without spaces or control characters.
    for (const char c : encoded) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte >= 0x7f)
            return std::nullopt;
    }
    const QUrl link = QUrl::fromEncoded(encoded, QUrl::StrictMode);
    if (encoded.isEmpty() || !link.isValid())
        return std::nullopt;
    return open(link);
}
