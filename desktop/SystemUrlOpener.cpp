#include "SystemUrlOpener.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QProcess>

UrlOpener systemUrlOpener() {
    return [](const QUrl& url) {
        if (qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
            QDesktopServices::openUrl(url);
            return;
        }
        // Without a GUI application (the command line on a headless machine) there is no
        // desktop session to ask; the platform's opener command does the same job.
#ifdef Q_OS_MACOS
        const QString command = QStringLiteral("/usr/bin/open");
#else
        const QString command = QStringLiteral("xdg-open");
#endif
        QProcess::startDetached(command, {url.toString(QUrl::FullyEncoded)});
    };
}
