#include "app/VekApplication.h"

#include "app/FocusRingStyle.h"
#include "app/LinkArgument.h"
#include "app/TessikVekApp.h"
#include "app/VekInstanceChannel.h"
#include "core/TerminationWatcher.h"

#include <QApplication>
#include <QLockFile>
#include <QUrl>

#include <cstdio>
#include <cstring>
#include <memory>

namespace {
constexpr int failed = 1;
constexpr int usageError = 2;

void nameApplication() {
    QCoreApplication::setApplicationName(QStringLiteral("tessik-vek"));
    QCoreApplication::setApplicationVersion(QStringLiteral(TESSIK_VEK_VERSION));
}

/// Whether the windowing system can be reached: an X or Wayland display, or a platform named
/// outright (offscreen, for tests and screenshots). Without one Qt would abort.
bool hasDesktopSession() {
#if defined(Q_OS_UNIX) && !defined(Q_OS_MACOS)
    return !qEnvironmentVariableIsEmpty("DISPLAY") ||
           !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") ||
           !qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM");
#else
    return true;
#endif
}

void complain(const QString& text) {
    std::fprintf(stderr, "tessik-vek: %s\n", qPrintable(text));
}

/// Takes the instance lock, looks for a running instance and hands it `request`. Returns the
/// exit status when this start ends here, or nullopt (with the lock held) when no instance
/// runs and this one is to become it.
std::optional<int> handOver(const VekInstanceChannel& channel, QLockFile& lock,
                            const InstanceMessage& request) {
    lock.setStaleLockTime(std::chrono::seconds(30));
    if (!lock.tryLock(std::chrono::seconds(10))) {
        complain(lock.error() == QLockFile::LockFailedError
                     ? QStringLiteral("Another start of Tessik Vek did not finish in time (%1 is "
                                      "locked).")
                           .arg(lock.fileName())
                     : QStringLiteral("Cannot create %1.").arg(lock.fileName()));
        return failed;
    }
    switch (channel.sendToRunning(request)) {
    case VekInstanceChannel::HandOver::Delivered:
        return 0;
    case VekInstanceChannel::HandOver::NobodyListens:
        return std::nullopt;
    case VekInstanceChannel::HandOver::Refused:
        complain(request.kind == InstanceMessage::Kind::OpenLink
                     ? QStringLiteral("Tessik Vek is running and could not read the link.")
                     : QStringLiteral("Tessik Vek is running and refused the request."));
        return failed;
    case VekInstanceChannel::HandOver::NoAnswer:
        complain(QStringLiteral("Tessik Vek is running but did not answer within 3 seconds."));
        return failed;
    case VekInstanceChannel::HandOver::NotPrivate:
        complain(QStringLiteral("The folder of %1 is not yours alone, so nothing was handed "
                                "over: it must be a folder of yours with mode 0700.")
                     .arg(channel.socketPath()));
        return failed;
    }
    return failed;
}
} // namespace

int runTrayApp(int argc, char** argv) {
    // Qt would take options such as "-platform" from the arguments; the first link is kept
    // aside first, and any later ones are dropped.
    const QByteArray argument = argc >= 2 ? QByteArray(argv[1]) : QByteArray();
    const QUrl url = linkFromArgument(argument);
    const InstanceMessage request =
        argument.isEmpty() ? InstanceMessage::show() : InstanceMessage::open(url);
    if (request.encode().size() > InstanceMessage::maximumSize) {
        complain(
            QStringLiteral("The link is too long: a link may take at most %1 bytes.")
                .arg(InstanceMessage::maximumSize - InstanceMessage::open({}).encode().size()));
        return usageError;
    }
    int qtArgc = 1;
    std::unique_ptr<QLockFile> lock;
    {
        // Handing over to the running app needs no display, so it works from any terminal.
        QCoreApplication handOverApp(qtArgc, argv);
        nameApplication();
        const VekInstanceChannel probe;
        if (probe.socketPath().isEmpty()) {
            complain(QStringLiteral(
                "There is no private folder for Tessik Vek's instance socket: the runtime folder "
                "is not yours alone and ~/.cache/tessik-vek/run cannot be made. Set "
                "XDG_RUNTIME_DIR to a folder of yours with mode 0700."));
            return failed;
        }
        lock = std::make_unique<QLockFile>(probe.lockPath());
        if (const std::optional<int> status = handOver(probe, *lock, request))
            return *status;
    }

    // Only becoming the running app needs the desktop.
    if (!hasDesktopSession()) {
        std::fputs("Tessik Vek needs a desktop session; for the command line, see `tessik-vek "
                   "--help`.\n",
                   stderr);
        return failed;
    }
    QApplication app(qtArgc, argv);
    nameApplication();
    QApplication::setStyle(new FocusRingStyle); // over the desktop's own style
    QApplication::setApplicationDisplayName(QStringLiteral("Tessik Vek"));
    QApplication::setDesktopFileName(QStringLiteral("tessik-vek"));
    QApplication::setQuitOnLastWindowClosed(false);

    VekInstanceChannel channel;
    if (!channel.listen()) {
        complain(QStringLiteral("Cannot listen on %1, so later starts could not find this one.")
                     .arg(channel.socketPath()));
        return failed;
    }
    lock->unlock();

    TessikVekApp tray;
    QObject::connect(&channel, &VekInstanceChannel::showRequested, &tray, &TessikVekApp::showPanel);
    QObject::connect(&channel, &VekInstanceChannel::linkReceived, &tray,
                     &TessikVekApp::deliverLink);
    // A logout ends the app with SIGTERM: it quits as its menu does, saving what was typed.
    TerminationWatcher quitSignals({SIGTERM, SIGHUP, SIGINT});
    QObject::connect(&quitSignals, &TerminationWatcher::terminationRequested, &tray,
                     &TessikVekApp::quit);
    tray.start();
    if (!argument.isEmpty())
        tray.deliverLink(url);
    return app.exec();
}
