#include "VekCommandLine.h"

#include "CommandLineRequest.h"
#include "ConfiguredRelayRoute.h"
#include "HostClient.h"
#include "KeychainSecretStore.h"
#include "RelayCredentials.h"
#include "SignalLatch.h"
#include "SystemUrlOpener.h"
#include "TerminalText.h"
#include "VekError.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimer>

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace {
/// Prints `text` as it is: it must be our own, or made safe with terminalText().
void printLine(FILE* stream, const QString& text) {
    const QByteArray bytes = text.toUtf8();
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stream);
    std::fputc('\n', stream);
    std::fflush(stream);
}

/// One line of data on standard output, such as a branch name.
void printData(const QString& text) {
    printLine(stdout, terminalText(text));
}

/// A failure on standard error; its text may come from the host or the relay.
void printFailure(const QString& text) {
    printLine(stderr, terminalText(text, true));
}

/// Turns SIGINT and SIGTERM into a Qt signal, through a pipe the handler may write to.
class TerminationWatcher : public QObject {
    Q_OBJECT
public:
    TerminationWatcher() {
        if (::pipe(s_pipe) != 0)
            return;
        ::fcntl(s_pipe[1], F_SETFL, O_NONBLOCK);
        m_notifier = new QSocketNotifier(s_pipe[0], QSocketNotifier::Read, this);
        connect(m_notifier, &QSocketNotifier::activated, this, [this] {
            char byte;
            [[maybe_unused]] const auto got = ::read(s_pipe[0], &byte, 1);
            Q_EMIT terminationRequested();
        });
        struct sigaction action = {};
        action.sa_handler = [](int) {
            const char byte = 1;
            [[maybe_unused]] const auto put = ::write(s_pipe[1], &byte, 1);
        };
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        ::sigaction(SIGINT, &action, nullptr);
        ::sigaction(SIGTERM, &action, nullptr);
    }

Q_SIGNALS:
    void terminationRequested();

private:
    static inline int s_pipe[2] = {-1, -1};
    QSocketNotifier* m_notifier = nullptr;
};

/// The job's fields, each made safe to print, separated by tabs.
QString jobLine(const HostJob& job) {
    QStringList fields{terminalText(job.teammate), terminalText(job.branch),
                       terminalText(job.state)};
    if (job.position)
        fields << QStringLiteral("#%1").arg(*job.position);
    return fields.join(u'\t');
}

/// Runs one request; returns the exit status. Failures print their description and give 1.
/// SIGINT or SIGTERM cancels the command, which ends its ssh child too.
QCoro::Task<int> perform(CommandLineRequest request, HostClient& client,
                         RelayCredentials& credentials, TerminationWatcher& watcher) {
    bool interrupted = false;
    auto cancel = CancelToken::create();
    QObject::connect(&watcher, &TerminationWatcher::terminationRequested, cancel.get(),
                     &CancelToken::cancel);
    try {
        const QString& command = request.command;
        if (command == QLatin1String("status")) {
            const HostResponse reply = co_await client.status(cancel);
            if (request.json) {
                printLine(stdout, QString::fromUtf8(reply.toCompactJson()));
                co_return 0;
            }
            if (!reply.ok) {
                printFailure(reply.message.value_or(
                    QStringLiteral("The Mac mini could not report its status.")));
                co_return 1;
            }
            for (const HostJob& job : reply.jobs.value_or(QList<HostJob>{}))
                printLine(stdout, jobLine(job));
        } else if (command == QLatin1String("branches")) {
            for (const QString& branch : co_await client.branches(cancel))
                printData(branch);
        } else if (command == QLatin1String("submit")) {
            co_await client.submit(request.operands.at(0), cancel);
        } else if (command == QLatin1String("cancel")) {
            co_await client.cancel(cancel);
        } else if (command == QLatin1String("stop")) {
            co_await client.stop(cancel);
            if (cancel->isCancelled())
                co_return 130;
        } else if (command == QLatin1String("connect")) {
            // Redeeming has no ssh child to end: an interruption simply ends the program.
            QObject::connect(&watcher, &TerminationWatcher::terminationRequested,
                             QCoreApplication::instance(), [] { QCoreApplication::exit(130); });
            co_await credentials.redeem(request.operands.at(1), request.operands.at(0));
            printData(QStringLiteral("Connected to the relay as %1.")
                          .arg(client.configuration().teammate()));
        } else if (command == QLatin1String("open")) {
            const qint64 port = request.operands.at(0).toLongLong();
            co_await client.open(port, cancel);
            printLine(stdout, QStringLiteral("Preview open at %1. Press Ctrl+C to close it.")
                                  .arg(client.localAddress().toString()));
            // Keep the local end up until asked to end, or until the forward dies by itself.
            SignalLatch ended;
            QObject::connect(&watcher, &TerminationWatcher::terminationRequested, &ended,
                             &SignalLatch::release);
            bool dropped = false;
            QObject::connect(&client, &HostClient::tunnelEnded, &ended, [&] {
                dropped = true;
                ended.release();
            });
            co_await ended.wait();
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
        interrupted = true;
    } catch (const VekFailure& failure) {
        printFailure(failure.description());
        co_return 1;
    } catch (const std::exception& other) {
        printFailure(QString::fromUtf8(other.what()));
        co_return 1;
    }
    // Interrupted: end the local end only, as on a normal exit.
    client.closeLocalEnd();
    co_await client.settle();
    co_return interrupted ? 130 : 0;
}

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

    KeychainSecretStore keychain;
    RelayCredentials credentials(keychain);
    VekConfiguration configuration = VekConfiguration::fromSettings();
    if (request.host)
        configuration.host = *request.host;
    if (request.hostCommand)
        configuration.hostCommand = *request.hostCommand;
    if (request.sshPath)
        configuration.sshPath = *request.sshPath;
    HostClient client(configuration, std::make_shared<ConfiguredRelayRoute>(credentials),
                      systemUrlOpener());
    TerminationWatcher watcher;

    QCoro::Task<> task;
    QTimer::singleShot(0, &app,
                       [&] { task = runAndQuit(request, &client, &credentials, &watcher); });
    return app.exec();
}

#include "VekCommandLine.moc"
