#include "relayclient/CertificatePin.h"

#include <QCryptographicHash>
#include <QSslCertificate>

namespace {
constexpr QStringView prefix = u"sha256:";
constexpr char sequenceTag = 0x30;
constexpr char versionTag = char(0xA0); // [0] EXPLICIT, constructed

/// One DER element: where it starts, where its contents start and where it ends.
struct Element {
    char tag = 0;
    qsizetype start = 0;
    qsizetype contents = 0;
    qsizetype end = 0;
};

/// Reads the element at `at` within `der[0, limit)`; false when it is cut short or its length
/// is not a definite DER length.
bool readElement(const QByteArray& der, qsizetype at, qsizetype limit, Element& element) {
    if (at + 2 > limit)
        return false;
    element.tag = der.at(at);
    if ((element.tag & 0x1F) == 0x1F) // multi-byte tags never occur in a certificate's frame
        return false;
    const auto first = quint8(der.at(at + 1));
    qsizetype position = at + 2;
    qint64 length = first;
    if (first & 0x80) {
        const int bytes = first & 0x7F;
        if (bytes == 0 || bytes > 4 || position + bytes > limit)
            return false;
        length = 0;
        for (int i = 0; i < bytes; ++i)
            length = (length << 8) | quint8(der.at(position++));
    }
    if (length > limit - position)
        return false;
    element.start = at;
    element.contents = position;
    element.end = position + qsizetype(length);
    return true;
}
} // namespace

namespace CertificatePin {

bool isWellFormed(QStringView pin) {
    if (pin.size() != prefix.size() + 64 || !pin.startsWith(prefix))
        return false;
    for (const QChar c : pin.mid(prefix.size())) {
        if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f')))
            return false;
    }
    return true;
}

QByteArray subjectPublicKeyInfo(const QByteArray& certificate) {
    // Certificate ::= SEQUENCE { tbsCertificate SEQUENCE { [0] version OPTIONAL,
    //   serialNumber, signature, issuer, validity, subject, subjectPublicKeyInfo, ... }, ... }
    Element outer, tbs, field;
    if (!readElement(certificate, 0, certificate.size(), outer) || outer.tag != sequenceTag ||
        !readElement(certificate, outer.contents, outer.end, tbs) || tbs.tag != sequenceTag)
        return {};
    qsizetype at = tbs.contents;
    if (!readElement(certificate, at, tbs.end, field))
        return {};
    if (field.tag == versionTag)
        at = field.end;
    // serialNumber, signature, issuer, validity and subject come before the key.
    for (int skipped = 0; skipped < 5; ++skipped) {
        if (!readElement(certificate, at, tbs.end, field))
            return {};
        at = field.end;
    }
    if (!readElement(certificate, at, tbs.end, field) || field.tag != sequenceTag)
        return {};
    return certificate.mid(field.start, field.end - field.start);
}

QString of(const QSslCertificate& certificate) {
    const QByteArray key = subjectPublicKeyInfo(certificate.toDer());
    if (key.isEmpty())
        return {};
    return prefix.toString() +
           QString::fromLatin1(QCryptographicHash::hash(key, QCryptographicHash::Sha256).toHex());
}

} // namespace CertificatePin
