/*
 * Opens an address by starting the platform's opener as a detached process, without waiting for it
 * to finish.
 */
#include "UrlOpener.h"

#include <QProcess>

UrlOpener systemUrlOpener() {
    return [](const QUrl& url) {
#ifdef Q_OS_MACOS
        const QString command = QStringLiteral("/usr/bin/open");
#else
        const QString command = QStringLiteral("xdg-open");
#endif
        QProcess::startDetached(command, {url.toString(QUrl::FullyEncoded)});
    };
}
