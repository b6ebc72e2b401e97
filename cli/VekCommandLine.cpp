/*
 * Runs the command line: parses the arguments, then carries out one request inside a Qt event loop
 * and turns its outcome into the exit status. runCommandLine builds the settings, credentials,
 * client and watcher that the coroutines borrow, and starts runAndQuit, which passes the status
 * from perform to the loop. perform picks the action by command name and prints failures thrown by
 * the host client; watch, build and branch links go on to followSession, where a PreviewSession
 * does the work and a SessionFollower reports it.
 */
#include "cli/VekCommandLine.h"

#include "cli/CommandLineRequest.h"
#include "cli/ConsoleOutput.h"
#include "cli/JoinCommand.h"
#include "cli/SessionFollower.h"
#include "cli/TerminalText.h"
#include "core/BranchName.h"
#include "core/SignalLatch.h"
#include "core/TerminationWatcher.h"
#include "core/VekError.h"
#include "core/VekSettings.h"
#include "desktop/SystemUrlOpener.h"
#include "hostclient/HostClient.h"
#include "relayclient/ConfiguredRelayRoute.h"
#include "relayclient/KeychainSecretStore.h"
#include "relayclient/RelayCredentials.h"
#include "session/PreviewSession.h"
#include "session/StatusTexts.h"
#include "session/VekDeepLink.h"
#include "session/VekDeepLinkRouter.h"

#include <QCoreApplication>
#include <QTimer>

#include <cstdio>

namespace {
/// The host's jobs as a table under the live count, columns padded to their widest cell.
QStringList jobTable(const QList<HostJob>& jobs, std::optional<qint64> slots) {
    // The headings are an ordinary first row, so they count towards the column widths too.
    QList<QStringList> rows{{QStringLiteral("TEAMMATE"), QStringLiteral("BRANCH"),
                             QStringLiteral("STATE"), QStringLiteral("QUEUE")}};
    for (const HostJob& job : jobs) {
        const StatusTexts::JobRow row = StatusTexts::jobRow(job);
        // Cells are cleaned before they are measured, so the widths belong to the text that is
        // printed.
        rows << QStringList{terminalText(row.teammate), terminalText(row.branch),
                            terminalText(job.state.text()), row.position.value_or(QString())};
    }
    QList<qsizetype> widths(rows.first().size(), 0);
    for (const QStringList& row : rows)
        for (qsizetype column = 0; column < row.size(); ++column)
            widths[column] = std::max(widths[column], row.at(column).size());
    QStringList lines{StatusTexts::liveCount(jobs, slots)};
    // Without jobs the count stands alone, with no headings below it.
    if (jobs.isEmpty())
        return lines;
    for (const QStringList& row : rows) {
        QString line;
        // Two spaces separate the columns: if the longest branch has 7 characters, each cell of
        // that column is padded to 9. The trim then drops the padding after the last filled cell.
        for (qsizetype column = 0; column < row.size(); ++column)
            line += row.at(column).leftJustified(widths[column] + 2);
        lines << line.trimmed();
    }
    return lines;
}

/// Runs a session for `watch`, `build` and `link` and follows it until its end.
QCoro::Task<int> followSession(const CommandLineRequest& request, HostClient& client,
                               RelayCredentials& credentials, TerminationWatcher& watcher) {
    PreviewSession session(client, credentials, credentials.settings());
    // The router has to point at this session before the link is delivered below.
    VekDeepLinkRouter::shared().routeTo(session);
    const bool watching = request.command == QLatin1String("watch");
    // Created before the session starts, so that its connections hear the first changes. Declared
    // after the session it refers to, it is also destroyed first.
    SessionFollower follower(session, client, watcher,
                             watching ? SessionFollower::Mode::Watch : SessionFollower::Mode::Build,
                             request.keep ? SessionFollower::OnInterrupt::Keep
                                          : SessionFollower::OnInterrupt::Stop);
    std::optional<QString> branch;
    if (request.command == QLatin1String("build")) {
        branch = request.operands.at(0);
        if (!BranchName::isValid(*branch)) {
            printFailure(VekError::invalidBranch().description());
            co_return 1;
        }
    } else if (request.command == QLatin1String("link")) {
        branch = VekDeepLink::branch(QUrl(request.operands.at(0)));
    }
    if (branch) {
        // The port is checked before the build is asked for, not after it.
        try {
            co_await client.checkLocalPort();
        } catch (const VekFailure& failure) {
            printFailure(failure.description());
            co_return 1;
        }
    }
    if (request.command == QLatin1String("build")) {
        // The branch has to be set before follower.run(), which reads it once and treats a job of
        // another branch as a replacement.
        session.setBranch(*branch);
        session.start();
    } else if (request.command == QLatin1String("link")) {
        // As the app receives links from the system: through the router to the session.
        VekDeepLinkRouter::shared().deliver(QUrl(request.operands.at(0)));
    }
    // The status is kept while the session ends: the session is a local of this coroutine and has
    // to be finished before it is destroyed.
    const int status = co_await follower.run();
    // Whatever host command is still under way ends here, with its ssh child.
    co_await session.end(SessionEnd::KeepPreview);
    co_return status;
}

/// Runs one request; returns the exit status. Failures print their description and give 1.
/// SIGINT or SIGTERM cancels the command, which ends its ssh child too.
QCoro::Task<int> perform(CommandLineRequest request, HostClient& client,
                         RelayCredentials& credentials, TerminationWatcher& watcher) {
    // The handlers below only set these flags, because C++ does not allow co_await inside a catch
    // block; the awaited cleanup follows after them.
    bool interrupted = false;
    bool failed = false;
    const VekSettings& settings = credentials.settings();
    const StatusTexts::Naming naming =
        StatusTexts::namingFrom(settings.appName(), settings.hostLabel());
    // Only the calls that are given this token are cancelled by it. The join and session paths
    // listen to the watcher themselves.
    auto cancel = CancelToken::create();
    QObject::connect(&watcher, &TerminationWatcher::terminationRequested, cancel.get(),
                     &CancelToken::cancel);
    try {
        const QString& command = request.command;
        if (command == QLatin1String("status")) {
            const HostResponse reply = co_await client.status(cancel);
            // The reply is printed whether or not its ok is set, and the status is 0 in both
            // cases; a script has to look into the JSON for the host's verdict.
            if (request.json) {
                printLine(stdout, QString::fromUtf8(reply.toCompactJson()));
                co_return 0;
            }
            if (!reply.ok) {
                printFailure(reply.message.value_or(
                    QStringLiteral("The %1 could not report its status.").arg(naming.hostLabel)));
                co_return 1;
            }
            for (const QString& line : jobTable(reply.jobs.value_or(QList<HostJob>{}), reply.slots))
                printLine(stdout, line);
        } else if (command == QLatin1String("link") &&
                   VekDeepLink::isJoinLink(QUrl(request.operands.at(0)))) {
            // Tested before the general link case, which would otherwise treat the invitation as a
            // branch to follow. Awaiting inside the try lets a failed join reach the handlers
            // below.
            co_return co_await runJoinLink(request.operands.at(0), request.yes, credentials, client,
                                           watcher);
        } else if (command == QLatin1String("watch") || command == QLatin1String("build") ||
                   command == QLatin1String("link")) {
            co_return co_await followSession(request, client, credentials, watcher);
        } else if (command == QLatin1String("branches")) {
            for (const QString& branch : co_await client.branches(cancel))
                printData(branch);
        } else if (command == QLatin1String("submit")) {
            co_await client.submit(request.operands.at(0), cancel);
        } else if (command == QLatin1String("log")) {
            // Line breaks stay because a log spans lines; other control characters are still
            // replaced.
            const QString log = co_await client.log(cancel);
            if (!log.isEmpty())
                printLine(stdout, terminalText(log, true));
        } else if (command == QLatin1String("cancel")) {
            co_await client.cancel(cancel);
        } else if (command == QLatin1String("stop")) {
            co_await client.stop(cancel);
            // A stop can return normally although it was cancelled meanwhile; that counts as
            // interrupted, not as the 0 below.
            if (cancel->isCancelled())
                co_return 130;
        } else if (command == QLatin1String("connect")) {
            // The operands come as relay, then code, while joinRelay takes the code first.
            co_await joinRelay(request.operands.at(1), request.operands.at(0),
                               request.pin.value_or(QString()), credentials, client, watcher);
        } else if (command == QLatin1String("open")) {
            const qint64 port = request.operands.at(0).toLongLong();
            const bool shown = co_await client.open(port, cancel);
            printOpened(client.localAddress(), shown);
            // Keep the local end up until asked to end, until the forward dies by itself, or
            // until the relay turns it away (this computer's access was revoked, say).
            SignalLatch ended;
            // Three events release the same latch, and the two variables below tell them apart. If
            // neither is set, the user ended the preview, which is a normal end with status 0.
            QObject::connect(&watcher, &TerminationWatcher::terminationRequested, &ended,
                             &SignalLatch::release);
            bool dropped = false;
            // With the latch as context the connection ends with it, so the lambda cannot run on
            // captured locals after this block is left.
            QObject::connect(&client, &HostClient::tunnelEnded, &ended, [&] {
                dropped = true;
                ended.release();
            });
            std::exception_ptr turnedAway;
            QObject::connect(&client, &HostClient::relayTurnedAway, &ended,
                             [&](std::exception_ptr failure) {
                                 turnedAway = failure;
                                 ended.release();
                             });
            co_await ended.wait();
            // Looked at before dropped: if the tunnel ended as well, the relay's refusal is the
            // reason that gets reported.
            if (turnedAway)
                std::rethrow_exception(turnedAway); // the end below closes and settles
            client.closeLocalEnd();
            co_await client.settle();
            if (dropped) {
                printLine(stderr,
                          QStringLiteral("The private preview connection closed unexpectedly."));
                co_return 1;
            }
        }
        co_return 0;
    } catch (const CancelledError&) {
        // Nothing is printed for an interruption; it only becomes status 130 below.
        interrupted = true;
    } catch (const VekFailure&) {
        // The exception is passed on whole, so that the text can depend on its type and use the
        // configured names.
        printFailure(StatusTexts::failureText(std::current_exception(), naming));
        failed = true;
    } catch (const std::exception& other) {
        printFailure(QString::fromUtf8(other.what()));
        failed = true;
    }
    // Interrupted or failed (an open whose preview never answered, say): end the local end
    // only, as on a normal exit, and wait for its forward to go before the program does.
    client.closeLocalEnd();
    co_await client.settle();
    co_return failed ? 1 : interrupted ? 130 : 0;
}

// The request is held by value, but the pointers refer to locals of runCommandLine, which stay
// alive until its event loop returns.
QCoro::Task<> runAndQuit(CommandLineRequest request, HostClient* client,
                         RelayCredentials* credentials, TerminationWatcher* watcher) {
    const int status = co_await perform(std::move(request), *client, *credentials, *watcher);
    QCoreApplication::exit(status);
}
} // namespace

int runCommandLine(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("tessik-vek"));
    QCoreApplication::setApplicationVersion(QStringLiteral(TESSIK_VEK_VERSION));

    const CommandLineRequest request = CommandLineRequest::parse(app.arguments().mid(1));
    // Help, version and usage errors are answered before the settings or keychain are touched and
    // without an event loop.
    switch (request.action) {
    case CommandLineRequest::Action::Help:
        std::fputs(request.text.toUtf8().constData(), stdout);
        return 0;
    case CommandLineRequest::Action::Version:
        printLine(stdout,
                  QStringLiteral("tessik-vek %1").arg(QCoreApplication::applicationVersion()));
        return 0;
    case CommandLineRequest::Action::UsageError:
        printLine(stderr, request.text + QStringLiteral(" Try “tessik-vek --help”."));
        return 2;
    case CommandLineRequest::Action::Run:
        break;
    }

    // Each object here may refer to the ones above it, so the order of declaration matters:
    // destruction runs in reverse.
    VekSettings settings;
    KeychainSecretStore keychain(settings);
    RelayCredentials credentials(keychain, settings);
    VekConfiguration configuration = settings.configuration();
    // Options override the stored configuration in this local copy, for this run only.
    if (request.host)
        configuration.host = *request.host;
    if (request.hostCommand)
        configuration.hostCommand = *request.hostCommand;
    if (request.sshPath)
        configuration.sshPath = *request.sshPath;
    HostClient client(configuration, std::make_shared<ConfiguredRelayRoute>(credentials),
                      systemUrlOpener());
    TerminationWatcher watcher;

    // Declared last, so it is destroyed before the objects its coroutine uses, and outside the
    // lambda, so it outlasts the call that starts it.
    QCoro::Task<> task;
    // Started from the running loop, because QCoreApplication::exit does nothing before exec: a
    // command that finished without suspending would otherwise leave exec waiting forever.
    QTimer::singleShot(0, &app,
                       [&] { task = runAndQuit(request, &client, &credentials, &watcher); });
    return app.exec();
}
