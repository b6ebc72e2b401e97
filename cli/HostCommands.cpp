/*
 * Carries out the commands that need the build host or the relay, each as a coroutine that gives
 * the exit status. The short ones await one client call with the context's cancel token and print
 * the result. Build, watch and preview links share a session with a follower, while open holds a
 * connection until a signal ends it. Operands are read by index, so their count must have been
 * checked before. Failures that are not caught here go to the caller as exceptions.
 */
#include "cli/HostCommands.h"

#include "cli/CommandLineRequest.h"
#include "cli/CommandTable.h"
#include "cli/ConsoleOutput.h"
#include "cli/JoinCommand.h"
#include "cli/SessionFollower.h"
#include "cli/TerminalText.h"
#include "core/BranchName.h"
#include "core/CancelToken.h"
#include "core/SignalLatch.h"
#include "core/TerminationWatcher.h"
#include "core/VekError.h"
#include "hostclient/HostClient.h"
#include "relayclient/RelayCredentials.h"
#include "session/PreviewSession.h"
#include "session/StatusTexts.h"
#include "session/VekDeepLink.h"
#include "session/VekDeepLinkRouter.h"

#include <cstdio>

namespace {
/// The host's jobs as a table under the live count, columns padded to their widest cell.
QStringList jobTable(const QList<HostJob>& jobs, std::optional<qint64> slots) {
    // The titles are a row like the others, so a column is never narrower than its title.
    QList<QStringList> rows{{QStringLiteral("TEAMMATE"), QStringLiteral("BRANCH"),
                             QStringLiteral("STATE"), QStringLiteral("QUEUE")}};
    for (const HostJob& job : jobs) {
        const StatusTexts::JobRow row = StatusTexts::jobRow(job);
        // Cells are converted before they are measured, so the widths fit the text that is
        // printed. A job without a queue position gets an empty cell, which keeps four cells in
        // each row.
        rows << QStringList{terminalText(row.teammate), terminalText(row.branch),
                            terminalText(job.state.text()), row.position.value_or(QString())};
    }
    QList<qsizetype> widths(rows.first().size(), 0);
    for (const QStringList& row : rows)
        for (qsizetype column = 0; column < row.size(); ++column)
            widths[column] = std::max(widths[column], row.at(column).size());
    QStringList lines{StatusTexts::liveCount(jobs, slots)};
    // Without jobs the live count stands alone, with no titles under it.
    if (jobs.isEmpty())
        return lines;
    for (const QStringList& row : rows) {
        QString line;
        // Two spaces separate the columns: TEAMMATE has 8 letters, so BRANCH starts at least 10
        // characters in. The padding after the last cell is trimmed off below.
        for (qsizetype column = 0; column < row.size(); ++column)
            line += row.at(column).leftJustified(widths[column] + 2);
        lines << line.trimmed();
    }
    return lines;
}
} // namespace

namespace HostCommands {
QCoro::Task<int> status(const CommandLineRequest& request, CommandContext& context) {
    const HostResponse reply = co_await context.client.status(context.cancel);
    // This comes before the check of reply.ok, so a reply that reports a failure is printed as
    // JSON too, with exit status 0.
    if (request.json) {
        printLine(stdout, QString::fromUtf8(reply.toCompactJson()));
        co_return 0;
    }
    if (!reply.ok) {
        printFailure(reply.message.value_or(
            QStringLiteral("The %1 could not report its status.").arg(context.naming.hostLabel)));
        co_return 1;
    }
    // A reply without a job list is shown like one with an empty list.
    for (const QString& line : jobTable(reply.jobs.value_or(QList<HostJob>{}), reply.slots))
        printLine(stdout, line);
    co_return 0;
}

// Serves watch, build and link. The session is made the router's target before a link is
// delivered, and the follower exists before a build is started. Watch starts nothing and goes
// straight to following.
QCoro::Task<int> follow(const CommandLineRequest& request, CommandContext& context) {
    HostClient& client = context.client;
    PreviewSession session(client, context.credentials, context.settings);
    VekDeepLinkRouter::shared().routeTo(session);
    const bool watching = request.command == QLatin1String("watch");
    SessionFollower follower(session, client, context.watcher,
                             watching ? SessionFollower::Mode::Watch : SessionFollower::Mode::Build,
                             request.keep ? SessionFollower::OnInterrupt::Keep
                                          : SessionFollower::OnInterrupt::Stop);
    std::optional<QString> branch;
    if (request.command == QLatin1String("build")) {
        branch = request.operands.at(0);
        // A bad name ends the command with status 1 before the port is checked or a build is asked
        // for.
        if (!BranchName::isValid(*branch)) {
            printFailure(VekError::invalidBranch().description());
            co_return 1;
        }
    } else if (request.command == QLatin1String("link")) {
        // Read here only to decide on the port check. A link that names no branch skips that check
        // and is still delivered to the router below.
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
        session.setBranch(*branch);
        session.start();
    } else if (request.command == QLatin1String("link")) {
        // As the app receives links from the system: through the router to the session.
        VekDeepLinkRouter::shared().deliver(QUrl(request.operands.at(0)));
    }
    // The status is kept while the session is wound down: session and follower are locals of this
    // coroutine and must last until that is done.
    const int status = co_await follower.run();
    // Whatever host command is still under way ends here, with its ssh child.
    co_await session.end(SessionEnd::KeepPreview);
    co_return status;
}

QCoro::Task<int> link(const CommandLineRequest& request, CommandContext& context) {
    // Join links are sorted out first because follow() would treat the URL as a preview link. The
    // --yes answer is passed on only for them.
    if (VekDeepLink::isJoinLink(QUrl(request.operands.at(0))))
        co_return co_await runJoinLink(request.operands.at(0), request.yes, context.credentials,
                                       context.client, context.watcher);
    co_return co_await follow(request, context);
}

QCoro::Task<int> branches(const CommandLineRequest&, CommandContext& context) {
    // One name per line, which is the form the bash completion reads when it runs this command.
    for (const QString& branch : co_await context.client.branches(context.cancel))
        printData(branch);
    co_return 0;
}

// Only queues the build: nothing is printed or followed, and the status is 0 unless the call
// throws.
QCoro::Task<int> submit(const CommandLineRequest& request, CommandContext& context) {
    co_await context.client.submit(request.operands.at(0), context.cancel);
    co_return 0;
}

QCoro::Task<int> log(const CommandLineRequest&, CommandContext& context) {
    const QString log = co_await context.client.log(context.cancel);
    // An empty log prints nothing instead of a blank line.
    if (!log.isEmpty())
        printLine(stdout, terminalText(log, true));
    co_return 0;
}

QCoro::Task<int> cancel(const CommandLineRequest&, CommandContext& context) {
    co_await context.client.cancel(context.cancel);
    co_return 0;
}

QCoro::Task<int> stop(const CommandLineRequest&, CommandContext& context) {
    co_await context.client.stop(context.cancel);
    // An interruption can leave the call to return normally, so the token is asked: 130 sets that
    // ending apart from a plain success.
    co_return context.cancel->isCancelled() ? 130 : 0;
}

QCoro::Task<int> connect(const CommandLineRequest& request, CommandContext& context) {
    // The order is turned round: the command line has the relay's URL first and the code second,
    // while joinRelay() takes the code first.
    co_await joinRelay(request.operands.at(1), request.operands.at(0),
                       request.pin.value_or(QString()), context.credentials, context.client,
                       context.watcher);
    co_return 0;
}

QCoro::Task<int> open(const CommandLineRequest& request, CommandContext& context) {
    HostClient& client = context.client;
    // The parser has already refused anything but a port from 1 to 65535, so the conversion is not
    // checked again.
    const qint64 port = request.operands.at(0).toLongLong();
    const bool shown = co_await client.open(port, context.cancel);
    printOpened(client.localAddress(), shown);
    // Keep the local end up until asked to end, until the forward dies by itself, or until the
    // relay turns it away (this computer's access was revoked, say).
    SignalLatch ended;
    // Three events release the same latch: a request to end, the end of the tunnel and a refusal
    // by the relay. The last two also note what happened, for use after the wait. With the latch
    // as their context, the connections go when it does, so the lambdas are not called once the
    // locals they capture are gone.
    QObject::connect(&context.watcher, &TerminationWatcher::terminationRequested, &ended,
                     &SignalLatch::release);
    bool dropped = false;
    QObject::connect(&client, &HostClient::tunnelEnded, &ended, [&] {
        dropped = true;
        ended.release();
    });
    std::exception_ptr turnedAway;
    // The exception is stored, not thrown, because this runs inside the signal's emission; it is
    // thrown again after the wait, where it can reach the caller.
    QObject::connect(&client, &HostClient::relayTurnedAway, &ended,
                     [&](std::exception_ptr failure) {
                         turnedAway = failure;
                         ended.release();
                     });
    co_await ended.wait();
    // Checked before the dropped flag, so the relay's own reason wins when both events have come.
    if (turnedAway)
        std::rethrow_exception(turnedAway); // the caller's end closes and settles
    client.closeLocalEnd();
    co_await client.settle();
    // Looked at after the local end is closed, so a requested end (status 0) and a lost tunnel
    // (status 1) go through the same closing steps.
    if (dropped) {
        printLine(stderr, QStringLiteral("The private preview connection closed unexpectedly."));
        co_return 1;
    }
    co_return 0;
}
} // namespace HostCommands
