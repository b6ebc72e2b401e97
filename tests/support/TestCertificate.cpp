/*
 * Runs the openssl command line to make a short-lived self-signed certificate and to work out a
 * digest of its public key. make() leaves PEM files in the given folder and returns just their
 * paths; certificate(), key() and opensslPin() read those files again at each call, so the folder
 * must outlive their use. A failed step shows up as an empty value.
 */
#include "tests/support/TestCertificate.h"

#include <QDir>
#include <QFile>
#include <QProcess>

#include <optional>

namespace {
/// Runs openssl with `arguments` and `input`; its output, or nothing when it failed.
std::optional<QByteArray> openssl(const QStringList& arguments, const QByteArray& input = {}) {
    QProcess process;
    process.start(QStringLiteral("openssl"), arguments);
    if (!process.waitForStarted(10000))
        return std::nullopt;
    process.write(input);
    // Ends openssl's input: pkey and dgst read up to the end of file and would otherwise wait
    // until the timeout.
    process.closeWriteChannel();
    if (!process.waitForFinished(30000) || process.exitStatus() != QProcess::NormalExit ||
        process.exitCode() != 0)
        return std::nullopt;
    return process.readAllStandardOutput();
}

QByteArray readFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}
} // namespace

TestCertificate TestCertificate::make(const QString& folder, const QString& name,
                                      const QString& subjectAltName, const QString& reuseKey) {
    const QDir dir(folder);
    TestCertificate made{dir.filePath(name + QStringLiteral("-cert.pem")),
                         reuseKey.isEmpty() ? dir.filePath(name + QStringLiteral("-key.pem"))
                                            : reuseKey};
    const QString commonName = subjectAltName.section(u':', 1);
    QStringList arguments{QStringLiteral("req"),
                          QStringLiteral("-x509"),
                          QStringLiteral("-nodes"),
                          QStringLiteral("-days"),
                          QStringLiteral("2"),
                          QStringLiteral("-subj"),
                          QStringLiteral("/CN=") + commonName,
                          QStringLiteral("-addext"),
                          QStringLiteral("subjectAltName=") + subjectAltName,
                          QStringLiteral("-out"),
                          made.certificatePath};
    if (reuseKey.isEmpty()) {
        arguments << QStringLiteral("-newkey") << QStringLiteral("ec") << QStringLiteral("-pkeyopt")
                  << QStringLiteral("ec_paramgen_curve:prime256v1") << QStringLiteral("-keyout")
                  << made.keyPath;
    } else {
        // The new certificate carries the old public key, so both have the same pin.
        arguments << QStringLiteral("-key") << reuseKey;
    }
    if (!openssl(arguments) || !QFile::exists(made.certificatePath))
        return {};
    return made;
}

QSslCertificate TestCertificate::certificate() const {
    return QSslCertificate(readFile(certificatePath), QSsl::Pem);
}

QSslKey TestCertificate::key() const {
    // The algorithm is fixed to EC, so a reused key of another kind loads as a null key.
    return QSslKey(readFile(keyPath), QSsl::Ec, QSsl::Pem);
}

QString TestCertificate::opensslPin() const {
    const auto publicKey = openssl({QStringLiteral("x509"), QStringLiteral("-in"), certificatePath,
                                    QStringLiteral("-noout"), QStringLiteral("-pubkey")});
    const auto der = openssl({QStringLiteral("pkey"), QStringLiteral("-pubin"),
                              QStringLiteral("-outform"), QStringLiteral("DER")},
                             publicKey.value_or(QByteArray()));
    const auto digest =
        openssl({QStringLiteral("dgst"), QStringLiteral("-sha256"), QStringLiteral("-r")},
                der.value_or(QByteArray()));
    // dgst also succeeds on empty input, so an empty key has to be caught here. Its -r output
    // starts with the digest, 64 hex digits for 32 bytes, followed by a file name that left(64)
    // cuts off.
    if (!der || der->isEmpty() || !digest || digest->size() < 64)
        return {};
    return QStringLiteral("sha256:") + QString::fromLatin1(digest->left(64));
}
