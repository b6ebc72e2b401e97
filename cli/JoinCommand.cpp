/*
 * Asks for consent to a relay invitation on the terminal and then redeems it. runJoinLink decodes
 * the link, puts the question unless the yes was given beforehand, and hands the invitation to
 * joinRelay, which can also be called directly with a code. The typed line is awaited inside the
 * event loop, so a termination signal can end the wait. A refusal gives status 1, an interruption
 * 130, and failures of the redeeming pass through as exceptions.
 */
#include "cli/JoinCommand.h"

#include "cli/ConsoleOutput.h"
#include "cli/TerminalText.h"
#include "core/SignalLatch.h"
#include "core/TerminationWatcher.h"
#include "core/VekError.h"
#include "hostclient/HostClient.h"
#include "relayclient/RelayCredentials.h"
#include "session/VekDeepLink.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <optional>
#include <unistd.h>
#include <utility>

namespace {
constexpr qsizetype maximumAnswerLength = 256;

/// One line typed on standard input, read from the event loop; nothing when the input ended
/// first or the user asked to end the program.
QCoro::Task<std::optional<QString>> readAnswer(TerminationWatcher& watcher) {
    // A blocking read would stall the event loop, and with it the watcher, whose signals also
    // arrive through a socket notifier.
    QSocketNotifier readable(STDIN_FILENO, QSocketNotifier::Read);
    SignalLatch done;
    QByteArray line;
    bool ended = false;
    QObject::connect(&readable, &QSocketNotifier::activated, &done, [&] {
        char byte = 0;
        const auto got = ::read(STDIN_FILENO, &byte, 1);
        // One byte per activation leaves whatever follows the newline unread. After 256 bytes the
        // line is full: the next byte is dropped and ends the answer.
        if (got <= 0 || byte == '\n' || line.size() >= maximumAnswerLength) {
            ended = got <= 0;
            // Ended input stays readable, so an enabled notifier would keep firing until the
            // coroutine resumed.
            readable.setEnabled(false);
            done.release();
            return;
        }
        line += byte;
    });
    QObject::connect(&watcher, &TerminationWatcher::terminationRequested, &done, [&] {
        ended = true;
        done.release();
    });
    co_await done.wait();
    if (ended && line.isEmpty())
        co_return std::nullopt;
    co_return QString::fromUtf8(line).trimmed();
}
} // namespace

QCoro::Task<int> runJoinLink(QString link, bool answeredYes, RelayCredentials& credentials,
                             const HostClient& client, TerminationWatcher& watcher) {
    const std::optional<JoinInvitation> invitation = VekDeepLink::join(QUrl(link));
    if (!invitation) {
        printFailure(QStringLiteral("Tessik Vek received an invalid join link."));
        co_return 1;
    }
    const QString teammate =
        invitation->teammate.isEmpty() ? client.configuration().teammate() : invitation->teammate;
    if (!answeredYes) {
        if (!::isatty(STDIN_FILENO)) {
            printFailure(QStringLiteral(
                "Joining a relay needs your answer: run this on a terminal, or add --yes."));
            co_return 1;
        }
        // Both names can come from the link, so control characters are replaced before they reach
        // the terminal.
        const QString question = QStringLiteral("Join the relay at %1 as %2? [y/N] ")
                                     .arg(terminalText(invitation->relay), terminalText(teammate));
        std::fputs(question.toUtf8().constData(), stderr);
        std::fflush(stderr);
        const std::optional<QString> answer = co_await readAnswer(watcher);
        if (!answer) {
            std::fputc('\n', stderr);
            co_return 130;
        }
        // Case and surrounding spaces do not matter: " YES " joins, an empty line does not.
        if (answer->compare(QLatin1String("y"), Qt::CaseInsensitive) != 0 &&
            answer->compare(QLatin1String("yes"), Qt::CaseInsensitive) != 0) {
            printLine(stderr, QStringLiteral("Not joined."));
            co_return 1;
        }
    }
    co_await joinRelay(invitation->code, invitation->relay, invitation->certificatePin,
                       credentials, client, watcher);
    co_return 0;
}

QCoro::Task<> joinRelay(QString code, QString relay, QString certificatePin,
                        RelayCredentials& credentials, const HostClient& client,
                        TerminationWatcher& watcher) {
    // Redeeming has no child process to end: an interruption simply ends the program.
    QObject::connect(&watcher, &TerminationWatcher::terminationRequested,
                     QCoreApplication::instance(), [] { QCoreApplication::exit(130); });
    co_await credentials.redeem(std::move(code), std::move(relay), std::move(certificatePin));
    // Reached only when redeem returned; a failure thrown there skips the message.
    printData(
        QStringLiteral("Connected to the relay as %1.").arg(client.configuration().teammate()));
}
