#include "core/SshSharing.h"

#include "core/RuntimeDirectory.h"

#include <QCryptographicHash>
#include <QDir>
#include <QStandardPaths>

#include <sys/un.h>
#include <unistd.h>

namespace {
/// ssh first binds its socket at the path followed by "." and 16 random characters.
constexpr qsizetype temporarySuffix = 17;

/// ssh reads `%` as the start of a token and splits an option at blanks and quotes.
bool fitsAnOption(const QString& path) {
    for (const QChar c : path)
        if (c.isSpace() || c == u'"' || c == u'\'' || c == u'%' || c == u'\\')
            return false;
    return true;
}
} // namespace

namespace SshSharing {

QString defaultDirectory() {
#ifndef Q_OS_MACOS
    // Without a session's runtime directory Qt would complain on standard error, on every
    // command of the command line; a folder of this user's in the temporary folder serves,
    // and isPrivateFolder() refuses one that somebody else made first.
    if (qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR"))
        return QDir(QDir::tempPath())
            .filePath(QStringLiteral("tessik-vek-ssh-%1").arg(::geteuid()));
#endif
    const QString runtime = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (runtime.isEmpty())
        return {};
    return QDir(runtime).filePath(QStringLiteral("tessik-vek-ssh"));
}

QString socketPath(const QString& directory, const QString& host, const QString& sshPath) {
    // The client is part of the name: another ssh, or the same one with a configuration of
    // its own, may reach another server under the same destination.
    const QByteArray digest =
        QCryptographicHash::hash((sshPath + u'\n' + host).toUtf8(), QCryptographicHash::Sha256)
            .toHex()
            .left(12);
    return QDir(directory).filePath(QStringLiteral("m-") + QString::fromLatin1(digest));
}

QStringList hostCommandOptions(const QString& directory, const QString& host,
                               const QString& sshPath) {
    QStringList options;
    if (!directory.isEmpty() && QDir::isAbsolutePath(directory)) {
        const QString socket = socketPath(directory, host, sshPath);
        const bool fits = QFile::encodeName(socket).size() + temporarySuffix <
                          qsizetype(sizeof(sockaddr_un::sun_path));
        if (fits && fitsAnOption(socket) && isPrivateFolder(directory))
            options << QStringLiteral("-o") << QStringLiteral("ControlMaster=auto")
                    << QStringLiteral("-o") << QStringLiteral("ControlPath=") + socket
                    << QStringLiteral("-o") << QStringLiteral("ControlPersist=60");
    }
    return options;
}

bool leavesSharingToUs(QStringView settings) {
    // One "keyword value" per line, the keyword in lower case; a ControlPath of none is left
    // out (or printed as "none", by some versions).
    for (const QStringView line : settings.split(u'\n')) {
        const qsizetype blank = line.indexOf(u' ');
        const QStringView keyword = line.left(blank);
        const QStringView value = blank < 0 ? QStringView() : line.mid(blank + 1).trimmed();
        if (keyword == u"controlmaster" && value != u"false" && value != u"no")
            return false;
        if (keyword == u"controlpath" && !value.isEmpty() && value != u"none")
            return false;
    }
    return true;
}

QStringList forwardOptions() {
    return {QStringLiteral("-o"), QStringLiteral("ControlMaster=no"), QStringLiteral("-o"),
            QStringLiteral("ControlPath=none")};
}

} // namespace SshSharing
