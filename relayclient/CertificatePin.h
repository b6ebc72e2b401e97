#pragma once

#include <QByteArray>
#include <QString>
#include <QStringView>

class QSslCertificate;

/// A relay certificate pin: "sha256:" and the 64 lower-case hex digits of the SHA-256 of the
/// certificate's DER-encoded SubjectPublicKeyInfo. It names the relay's key, so it survives a
/// renewed certificate for the same key.
namespace CertificatePin {
/// Whether `pin` is written exactly as a pin: the prefix, then 64 lower-case hex digits.
bool isWellFormed(QStringView pin);

/// The DER-encoded SubjectPublicKeyInfo inside a DER-encoded X.509 certificate, or an empty
/// array when `certificate` is not one.
QByteArray subjectPublicKeyInfo(const QByteArray& certificate);

/// The pin of `certificate`, or an empty string for a certificate that cannot be read.
QString of(const QSslCertificate& certificate);
} // namespace CertificatePin
