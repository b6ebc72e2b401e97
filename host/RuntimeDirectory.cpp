/*
 * Picks the runtime folder: Qt's own answer on macOS or when XDG_RUNTIME_DIR is set, otherwise a
 * per-user folder under the temporary path, created if missing and then checked.
 */
#include "RuntimeDirectory.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

QString runtimeDirectory() {
#ifndef Q_OS_MACOS
    if (qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR")) {
        const passwd* user = ::getpwuid(::geteuid());
        const QString name =
            user ? QString::fromLocal8Bit(user->pw_name) : QString::number(::geteuid());
        const QString folder = QDir(QDir::tempPath()).filePath(QStringLiteral("runtime-") + name);
        const QByteArray path = QFile::encodeName(folder);
        if (::mkdir(path.constData(), 0700) != 0 && errno != EEXIST)
            return {};
        struct stat info {};
        // lstat() does not follow a symbolic link, so a link under this name fails the folder
        // test. Mode 0750 fails too: 0750 & 077 is 050.
        if (::lstat(path.constData(), &info) != 0 || !S_ISDIR(info.st_mode) ||
            info.st_uid != ::geteuid() || (info.st_mode & 077) != 0)
            return {};
        return folder;
    }
#endif
    return QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
}
