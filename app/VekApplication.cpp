#include "VekApplication.h"

#include "TessikVekApp.h"
#include "VekInstanceChannel.h"

#include <QApplication>
#include <QUrl>

#include <cstdio>
#include <cstring>

bool startsTrayApp(int argc, char** argv) {
    if (argc <= 1)
        return true;
    return argc == 2 && strncasecmp(argv[1], "tessik-vek:", 11) == 0;
}

int runTrayApp(int argc, char** argv) {
    // Qt would take options such as "-platform" from the arguments; a link is kept aside first.
    const QByteArray link = argc == 2 ? QByteArray(argv[1]) : QByteArray();
    int qtArgc = 1;
    QApplication app(qtArgc, argv);
    QApplication::setApplicationName(QStringLiteral("tessik-vek"));
    QApplication::setApplicationDisplayName(QStringLiteral("Tessik Vek"));
    QApplication::setApplicationVersion(QStringLiteral(TESSIK_VEK_VERSION));
    QApplication::setDesktopFileName(QStringLiteral("tessik-vek"));
    QApplication::setQuitOnLastWindowClosed(false);

    const QUrl url = QUrl::fromEncoded(link);
    const InstanceMessage request =
        link.isEmpty() ? InstanceMessage::show() : InstanceMessage::open(url);
    VekInstanceChannel channel;
    if (channel.sendToRunning(request))
        return 0;
    if (!channel.listen()) {
        std::fprintf(stderr, "tessik-vek: cannot listen on %s; later starts will not find "
                             "this one.\n",
                     qPrintable(channel.socketPath()));
    }

    TessikVekApp tray;
    QObject::connect(&channel, &VekInstanceChannel::showRequested, &tray,
                     &TessikVekApp::showPanel);
    QObject::connect(&channel, &VekInstanceChannel::linkReceived, &tray,
                     &TessikVekApp::deliverLink);
    tray.start();
    if (!link.isEmpty())
        TessikVekApp::deliverLink(url);
    return app.exec();
}
