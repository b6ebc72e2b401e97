#include "app/LinkArgument.h"

namespace {
/// `text` without the ":digits" at the end of its authority, if it has one.
QByteArray withoutPort(const QByteArray& text) {
    const qsizetype schemeEnd = text.indexOf("://");
    if (schemeEnd < 0)
        return text;
    const qsizetype authorityStart = schemeEnd + 3;
    qsizetype authorityEnd = authorityStart;
    while (authorityEnd < text.size() && !QByteArrayView("/?#").contains(text[authorityEnd]))
        ++authorityEnd;
    const QByteArray authority = text.mid(authorityStart, authorityEnd - authorityStart);
    const qsizetype colon = authority.lastIndexOf(':');
    // A colon inside the user part or an IPv6 address is not the port's.
    if (colon < 0 || colon < authority.lastIndexOf('@') || colon < authority.lastIndexOf(']'))
        return text;
    for (qsizetype i = colon + 1; i < authority.size(); ++i) {
        if (authority[i] < '0' || authority[i] > '9')
            return text;
    }
    return text.left(authorityStart + colon) + text.mid(authorityEnd);
}
} // namespace

QUrl linkFromArgument(const QByteArray& argument) {
    return QUrl::fromEncoded(withoutPort(argument));
}
