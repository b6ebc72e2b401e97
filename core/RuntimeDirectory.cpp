#include "core/RuntimeDirectory.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QStringList>

#include <cerrno>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
QString loginName() {
    const passwd* user = ::getpwuid(::geteuid());
    return user ? QString::fromLocal8Bit(user->pw_name) : QString::number(::geteuid());
}

/// The system's runtime folders for this user, in order of preference.
QStringList systemFolders() {
#ifdef Q_OS_MACOS
    return {QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation)};
#else
    // Asked directly rather than through Qt, which complains on standard error at every run of
    // the command line when the variable is missing.
    return {qEnvironmentVariable("XDG_RUNTIME_DIR"),
            QDir(QDir::tempPath()).filePath(QStringLiteral("runtime-") + loginName())};
#endif
}

/// "~/.cache/tessik-vek/run", with the folders above it made when missing; empty without a home.
QString folderInHome() {
    const QString home = QDir::homePath();
    if (home.isEmpty() || !QDir(home).mkpath(QStringLiteral(".cache/tessik-vek")))
        return {};
    return QDir(home).filePath(QStringLiteral(".cache/tessik-vek/run"));
}
} // namespace

bool isPrivateFolder(const QString& directory) {
    if (directory.isEmpty())
        return false;
    const QByteArray path = QFile::encodeName(directory);
    if (::mkdir(path.constData(), 0700) != 0 && errno != EEXIST)
        return false;
    struct stat info {};
    if (::lstat(path.constData(), &info) != 0)
        return false;
    return S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() && (info.st_mode & 077) == 0;
}

QString runtimeDirectory() {
    for (const QString& folder : systemFolders()) {
        if (isPrivateFolder(folder))
            return folder;
    }
    // Rather one of our own than one that somebody else may have made first.
    const QString own = folderInHome();
    return isPrivateFolder(own) ? own : QString();
}
