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

namespace {
void nameApplication() {
    QCoreApplication::setApplicationName(QStringLiteral("tessik-vek"));
    QCoreApplication::setApplicationVersion(QStringLiteral(TESSIK_VEK_VERSION));
}
} // namespace

int runTrayApp(int argc, char** argv) {
    // Qt would take options such as "-platform" from the arguments; a link is kept aside first.
    const QByteArray link = argc == 2 ? QByteArray(argv[1]) : QByteArray();
    const QUrl url = QUrl::fromEncoded(link);
    const InstanceMessage request =
        link.isEmpty() ? InstanceMessage::show() : InstanceMessage::open(url);
    int qtArgc = 1;
    {
        // Handing over to the running app needs no display, so it works from any terminal.
        QCoreApplication handOver(qtArgc, argv);
        nameApplication();
        if (VekInstanceChannel().sendToRunning(request))
            return 0;
    }

    QApplication app(qtArgc, argv);
    nameApplication();
    QApplication::setApplicationDisplayName(QStringLiteral("Tessik Vek"));
    QApplication::setDesktopFileName(QStringLiteral("tessik-vek"));
    QApplication::setQuitOnLastWindowClosed(false);

    VekInstanceChannel channel;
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
        tray.deliverLink(url);
    return app.exec();
}
