/*
 * Sends the user's cancel, stop, keep and log requests to the build host and tells how they went.
 * A public call starts a coroutine unless the shared token is already cancelled, and its host
 * command passes through the shared counter. Cancel, stop and keep take one path that ends in a
 * status load, whether or not the command succeeded; the log answers by signal alone.
 */
#include "session/PreviewCommands.h"

#include "core/CancelToken.h"
#include "core/CommandCount.h"
#include "core/Launch.h"
#include "hostclient/HostClient.h"

#include <QPointer>

PreviewCommands::PreviewCommands(HostClient& client, CommandCount& commands,
                                 std::shared_ptr<CancelToken> ending,
                                 std::function<QCoro::Task<>()> loadStatus, QObject* parent)
    : QObject(parent)
    , m_client(client)
    , m_commands(commands)
    , m_ending(std::move(ending))
    , m_loadStatus(std::move(loadStatus)) {}

void PreviewCommands::cancel() {
    if (!m_ending->isCancelled())
        launch(loadStatusAfter(m_client.cancel(m_ending)), this);
}

void PreviewCommands::stop() {
    if (!m_ending->isCancelled())
        launch(loadStatusAfter(m_client.stop(m_ending)), this);
}

void PreviewCommands::keep(bool reportFailure) {
    // The status load that follows shows the new expiry.
    if (!m_ending->isCancelled())
        launch(loadStatusAfter(m_client.keep(m_ending), reportFailure), this);
}

QCoro::Task<> PreviewCommands::loadStatusAfter(QCoro::Task<> hostCommand, bool reportFailure) {
    QPointer<PreviewCommands> self(this);
    const auto outcome = co_await m_commands.track(std::move(hostCommand));
    // The wait may outlive this object, so the guarded pointer is tested before any member is
    // read. A cancelled token ends the matter quietly, even when the command itself failed.
    if (!self || m_ending->isCancelled())
        co_return;
    // The phase follows the status load, which shows what the host holds now; the failure
    // itself is told apart.
    if (!outcome.succeeded() && reportFailure)
        Q_EMIT failed(outcome.failure);
    co_await m_loadStatus();
}

void PreviewCommands::loadLog() {
    if (!m_ending->isCancelled())
        launch(runLoadLog(), this);
}

QCoro::Task<> PreviewCommands::runLoadLog() {
    QPointer<PreviewCommands> self(this);
    const auto log = co_await m_commands.track(m_client.log(m_ending));
    if (!self || m_ending->isCancelled())
        co_return;
    if (log.succeeded())
        Q_EMIT logLoaded(*log.value);
    else
        Q_EMIT logFailed(log.failure);
}
