#include "cli/VekCommandLine.h"

#include "cli/CommandHelp.h"
#include "cli/CommandLineRequest.h"
#include "cli/CommandTable.h"
#include "cli/ConsoleOutput.h"
#include "core/CancelToken.h"
#include "core/TerminationWatcher.h"
#include "core/VekError.h"
#include "core/VekSettings.h"
#include "desktop/SystemUrlOpener.h"
#include "hostclient/HostClient.h"
#include "relayclient/ConfiguredRelayRoute.h"
#include "relayclient/KeychainSecretStore.h"
#include "relayclient/RelayCredentials.h"
#include "session/StatusTexts.h"

#include <QCoreApplication>
#include <QTimer>

#include <cstdio>

namespace {
/// Runs one request; returns the exit status. Failures print their description and give 1.
/// SIGINT or SIGTERM cancels the command, which ends its ssh child too.
QCoro::Task<int> perform(CommandLineRequest request, HostClient& client,
                         RelayCredentials& credentials, VekSettings& settings,
                         TerminationWatcher& watcher) {
    bool interrupted = false;
    bool failed = false;
    CommandContext context{client,
                           credentials,
                           settings,
                           watcher,
                           CancelToken::create(),
                           StatusTexts::namingFrom(settings.appName(), settings.hostLabel())};
    QObject::connect(&watcher, &TerminationWatcher::terminationRequested, context.cancel.get(),
                     &CancelToken::cancel);
    try {
        co_return co_await findCommand(request.command)->run(request, context);
    } catch (const CancelledError&) {
        interrupted = true;
    } catch (const VekFailure&) {
        printFailure(StatusTexts::failureText(std::current_exception(), context.naming));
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

QCoro::Task<> runAndQuit(CommandLineRequest request, HostClient* client,
                         RelayCredentials* credentials, VekSettings* settings,
                         TerminationWatcher* watcher) {
    const int status =
        co_await perform(std::move(request), *client, *credentials, *settings, *watcher);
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
        std::fputs(CommandHelp::helpText().toUtf8().constData(), stdout);
        return 0;
    case CommandLineRequest::Action::Completion:
        std::fputs(CommandHelp::bashCompletion().toUtf8().constData(), stdout);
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

    VekSettings settings;
    KeychainSecretStore keychain(settings);
    RelayCredentials credentials(keychain, settings);
    VekConfiguration configuration = settings.configuration();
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
    QTimer::singleShot(
        0, &app, [&] { task = runAndQuit(request, &client, &credentials, &settings, &watcher); });
    return app.exec();
}
