#pragma once

#include <QScopeGuard>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QString>

/// A key and a self-signed certificate made by the openssl command line in a folder of the
/// test's, the way a relay's owner makes one.
struct TestCertificate {
    QString certificatePath;
    QString keyPath;

    /// Makes `name`-cert.pem and `name`-key.pem in `folder`: an EC P-256 key (the one in
    /// `reuseKey`, when given) and a certificate for `subjectAltName` ("IP:127.0.0.1",
    /// "DNS:relay.example.com"). Empty paths when openssl failed.
    static TestCertificate make(const QString& folder, const QString& name,
                                const QString& subjectAltName = QStringLiteral("IP:127.0.0.1"),
                                const QString& reuseKey = QString());

    bool isValid() const { return !certificatePath.isEmpty(); }
    QSslCertificate certificate() const;
    QSslKey key() const;
    /// The pin of the certificate's key as the openssl command line works it out, apart from
    /// the app's own code.
    QString opensslPin() const;
};

/// Makes the process trust `certificate` as if the system's store held it (besides what that
/// store holds), until the guard goes.
inline auto trustAsTheSystemWould(const QSslCertificate& certificate) {
    const QSslConfiguration original = QSslConfiguration::defaultConfiguration();
    QSslConfiguration trusting = original;
    trusting.addCaCertificate(certificate);
    QSslConfiguration::setDefaultConfiguration(trusting);
    return qScopeGuard([original] { QSslConfiguration::setDefaultConfiguration(original); });
}
