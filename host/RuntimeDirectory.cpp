/*
 * Uses the session's runtime folder when XDG_RUNTIME_DIR is set, else a per-user one in the
 * temporary directory that must first pass an ownership check.
 */
#include "RuntimeDirectory.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>

#include <cerrno>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

bool isPrivateFolder(const QString& directory) {
    const QByteArray path = QFile::encodeName(directory);
    // An entry that already exists is no failure yet; the checks below decide.
    if (::mkdir(path.constData(), 0700) != 0 && errno != EEXIST)
        return false;
    struct stat info {};
    // lstat does not follow links, so a link fails S_ISDIR even when its target would pass.
    if (::lstat(path.constData(), &info) != 0)
        return false;
    return S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() && (info.st_mode & 077) == 0;
}

QString runtimeDirectory() {
#ifndef Q_OS_MACOS
    if (qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR")) {
        const passwd* user = ::getpwuid(::geteuid());
        const QString name =
            user ? QString::fromLocal8Bit(user->pw_name) : QString::number(::geteuid());
        const QString folder = QDir(QDir::tempPath()).filePath(QStringLiteral("runtime-") + name);
        return isPrivateFolder(folder) ? folder : QString();
    }
#endif
    return QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
}
