#include "desktop/SystemUrlOpener.h"

#include "core/StartAndWait.h"

#include <QProcess>
#ifndef Q_OS_UNIX
#include <QDesktopServices>
#endif

#include <memory>

namespace {
QCoro::Task<bool> openWithCommand(QUrl url, std::chrono::milliseconds patience) {
#if defined(Q_OS_MACOS)
    const QString command = QStringLiteral("/usr/bin/open");
#elif defined(Q_OS_UNIX)
    const QString command = QStringLiteral("xdg-open");
#else
    co_return QDesktopServices::openUrl(url);
#endif
#ifdef Q_OS_UNIX
    // Owned by nobody once it outlives the wait: it deletes itself when it ends.
    auto* opener = new QProcess;
    opener->setProgram(command);
    opener->setArguments({url.toString(QUrl::FullyEncoded)});
    // What an opener has to say (seven lines of it on a machine without a browser) is not
    // for the user's terminal; its exit status tells.
    opener->setStandardInputFile(QProcess::nullDevice());
    opener->setStandardOutputFile(QProcess::nullDevice());
    opener->setStandardErrorFile(QProcess::nullDevice());
    struct Outcome {
        bool exitedWell = false;
        bool waitedFor = true;
    };
    const auto outcome = std::make_shared<Outcome>();
    QObject::connect(opener, &QProcess::finished, opener,
                     [opener, outcome](int code, QProcess::ExitStatus status) {
                         outcome->exitedWell = status == QProcess::NormalExit && code == 0;
                         if (!outcome->waitedFor)
                             opener->deleteLater();
                     });
    const ProcessWait wait =
        co_await startAndWait(opener, &QProcess::finished, QIODevice::ReadOnly, patience);
    switch (wait) {
    case ProcessWait::Reached:
        opener->deleteLater();
        co_return outcome->exitedWell;
    case ProcessWait::TimedOut:
        outcome->waitedFor = false;
        co_return true;
    case ProcessWait::FailedToStart:
        opener->deleteLater();
        co_return false;
    case ProcessWait::Cancelled:
    case ProcessWait::Gone:
        co_return false;
    }
    co_return false;
#endif
}
} // namespace

UrlOpener systemUrlOpener(std::chrono::milliseconds patience) {
    return UrlOpener(UrlOpener::Open(
        [patience](QUrl url) { return openWithCommand(std::move(url), patience); }));
}
