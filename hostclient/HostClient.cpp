/*
 * Sends preview commands to the build host and opens the running preview through a local end. The
 * command methods build a word list and hand it to remote, which uses the relay when one is
 * configured and SSH otherwise. Opening and closing the local end is left to m_forward. The client
 * may be deleted while a coroutine waits, so the coroutines that use members after a wait hold a
 * QPointer to check first, and take local copies of what must outlast the client.
 */
#include "hostclient/HostClient.h"

#include "core/BranchName.h"
#include "core/SshSharing.h"
#include "core/VekError.h"
#include "hostclient/ProcessRunner.h"
#include "hostclient/ShellWord.h"

#include <QFileInfo>
#include <QPointer>

namespace {
const QString kStop = QStringLiteral("stop");
} // namespace

// The parameters are moved from by the time m_forward is made, so it is built from the members;
// m_configuration and m_relayRoute must therefore be declared ahead of it in the class.
HostClient::HostClient(VekConfiguration configuration, std::shared_ptr<RelayRoute> relayRoute,
                       UrlOpener opener, PreviewTimings timings, QObject* parent)
    : QObject(parent)
    , m_configuration(std::move(configuration))
    , m_relayRoute(std::move(relayRoute))
    , m_opener(std::move(opener))
    , m_lifetime(CancelToken::endingWith(this))
    , m_forward(new PreviewForward(m_configuration, m_relayRoute, timings, this)) {
    connect(m_forward, &PreviewForward::tunnelEnded, this, &HostClient::tunnelEnded);
    connect(m_forward, &PreviewForward::relayTurnedAway, this, &HostClient::relayTurnedAway);
}

HostClient::~HostClient() = default;

// The forward has to be told as well, or it would go on with the configuration it was given
// before.
void HostClient::setConfiguration(VekConfiguration configuration) {
    m_configuration = std::move(configuration);
    m_forward->setConfiguration(m_configuration);
}

// Hands back the reply even when its ok is false, so the caller must check it; branches and submit
// throw in that case.
QCoro::Task<HostResponse> HostClient::status(std::shared_ptr<CancelToken> cancel) {
    // gcc 12 miscompiles a braced list inside a co_await expression: name it first.
    const QStringList arguments{QStringLiteral("status")};
    co_return co_await remote(arguments, cancel);
}

QCoro::Task<QStringList> HostClient::branches(std::shared_ptr<CancelToken> cancel) {
    const QStringList arguments{QStringLiteral("branches")};
    const HostResponse reply = co_await remote(arguments, cancel);
    if (!reply.ok)
        throw VekError::host(reply.message.value_or(QStringLiteral("Could not load branches.")));
    // An accepted reply that carries no list counts as having no branches.
    co_return reply.branches.value_or(QStringList{});
}

QCoro::Task<> HostClient::submit(QString branch, std::shared_ptr<CancelToken> cancel) {
    // Checked before anything is sent, so an invalid name costs no round trip.
    if (!BranchName::isValid(branch))
        throw VekError::invalidBranch();
    const QStringList arguments{QStringLiteral("submit"), m_configuration.teammate(), branch};
    const HostResponse reply = co_await remote(arguments, cancel);
    if (!reply.ok)
        throw VekError::host(
            reply.message.value_or(QStringLiteral("The host rejected the preview.")));
}

// The token ends the wait for this command, not the build. The reply is not examined, so a refusal
// by the host passes silently, while a failed exchange still throws.
QCoro::Task<> HostClient::cancel(std::shared_ptr<CancelToken> cancel) {
    const QStringList arguments{QStringLiteral("cancel"), m_configuration.teammate()};
    co_await remote(arguments, cancel);
}

QCoro::Task<QString> HostClient::log(std::shared_ptr<CancelToken> cancel) {
    const QStringList arguments{QStringLiteral("log"), m_configuration.teammate()};
    const HostResponse reply = co_await remote(arguments, cancel);
    if (!reply.ok)
        throw VekError::host(
            reply.message.value_or(QStringLiteral("The build host keeps no log of your build.")));
    co_return reply.log.value_or(QString());
}

QCoro::Task<> HostClient::keep(std::shared_ptr<CancelToken> cancel) {
    const QStringList arguments{QStringLiteral("keep"), m_configuration.teammate()};
    const HostResponse reply = co_await remote(arguments, cancel);
    if (!reply.ok)
        throw VekError::host(
            reply.message.value_or(QStringLiteral("The build host could not keep your preview.")));
}

// Asked again for each command and each opening rather than remembered here.
QCoro::Task<std::optional<RelayEndpoint>> HostClient::relay() {
    if (!m_relayRoute)
        co_return std::nullopt;
    // The route outlives this client's frames: the client holds only a share of it.
    const std::shared_ptr<RelayRoute> route = m_relayRoute;
    co_return co_await route->configured();
}

QCoro::Task<HostResponse> HostClient::remote(QStringList arguments,
                                             std::shared_ptr<CancelToken> cancel) {
    const QPointer<HostClient> self(this);
    // Joins the caller's token with the client's own, so either one ends the call.
    const auto token = CancelToken::either(cancel, m_lifetime);
    if (token->isCancelled())
        throw CancelledError();
    // This copy keeps the route alive until its reply is in, even if the client is deleted
    // meanwhile.
    const std::shared_ptr<RelayRoute> route = m_relayRoute;
    const std::optional<RelayEndpoint> endpoint = co_await relay();
    if (!self || token->isCancelled())
        throw CancelledError();
    if (endpoint)
        co_return co_await route->remote(*endpoint, arguments, token);
    co_return co_await remoteOverSsh(arguments, token);
}

QCoro::Task<HostResponse> HostClient::remoteOverSsh(QStringList arguments,
                                                    std::shared_ptr<CancelToken> cancel) {
    // A destination that ssh could read as an option must never reach it, nor a client
    // that would be looked up in PATH.
    if (const QString problem = m_configuration.sshRouteProblem(); !problem.isEmpty())
        throw VekError::configuration(problem);

    const QPointer<HostClient> self(this);
    // Copied before the wait, so that a setConfiguration during it cannot pair the sharing options
    // of one host with the address of another.
    const VekConfiguration configuration = m_configuration;
    const QStringList sharing = co_await sharingOptions(cancel);
    if (!self || cancel->isCancelled())
        throw CancelledError();
    // BatchMode makes ssh fail instead of asking for a password, which nobody could answer here.
    // ConnectTimeout limits only the connecting; the deadline below covers the whole command.
    QStringList sshArguments{QStringLiteral("-o"), QStringLiteral("BatchMode=yes"),
                             QStringLiteral("-o"), QStringLiteral("ConnectTimeout=5")};
    // Options must stand before the destination, since ssh takes what follows it as the remote
    // command. With teammate Lab Mac, a submit of main ends in: submit 'Lab Mac' main.
    sshArguments << sharing << configuration.host << configuration.hostCommand;
    // ssh joins the words after the destination into one line for the remote login shell.
    for (const QString& argument : arguments)
        sshArguments << shellWord(argument);

    ProcessRunner::Limits limits;
    limits.deadline = configuration.commandTimeout;
    ProcessRunner runner;
    ProcessRunner::Result result;
    // Only the deadline is translated; a cancellation or a failure to start passes through to the
    // caller unchanged.
    try {
        result = co_await runner.run(configuration.sshPath, sshArguments, limits, cancel);
    } catch (const DeadlineError&) {
        throw VekError::timedOut();
    }
    // Output past the cap is cut off, so it cannot be one reply.
    if (result.outputOverflowed)
        throw VekError::invalidResponse();
    // ssh passes on the remote command's exit status and uses 255 for its own errors, and both end
    // here. A refusal with a message is therefore seen only if the host tool exits with 0.
    if (result.exitStatus != 0)
        throw VekError::connection(result.errorOutput.trimmed());
    auto reply = HostResponse::decode(result.output.toUtf8());
    if (!reply)
        throw VekError::invalidResponse();
    co_return *reply;
}

// Gives the connection sharing options for a host command, or an empty list when the user's own
// ssh configuration is to decide. The cheap answers come first: no options at all, a socket
// already there, an answer remembered from before; only then is ssh asked.
QCoro::Task<QStringList> HostClient::sharingOptions(std::shared_ptr<CancelToken> cancel) {
    const QPointer<HostClient> self(this);
    const VekConfiguration configuration = m_configuration;
    const QStringList options = SshSharing::hostCommandOptions(
        configuration.sshControlDirectory, configuration.host, configuration.sshPath);
    if (options.isEmpty())
        co_return options;
    // A connection of ours that is up was opened on an answer already had, by this program or
    // an earlier one (each command of the command line is a program of its own): no need to
    // ask again while it lasts.
    if (QFileInfo::exists(SshSharing::socketPath(configuration.sshControlDirectory,
                                                 configuration.host, configuration.sshPath)))
        co_return options;
    // Another client or host may read another configuration, so the answer is kept per pair and
    // stays right after setConfiguration.
    const QString key = configuration.sshPath + u'\n' + configuration.host;
    // A remembered false counts as known too, so ssh is not asked again for a host whose user has
    // settings of their own.
    if (const auto known = m_leavesSharingToUs.constFind(key);
        known != m_leavesSharingToUs.constEnd())
        co_return *known ? options : QStringList();

    // The client's own reading of the user's configuration for that host: it only reads
    // files, and answers in a few milliseconds.
    ProcessRunner::Limits limits;
    limits.deadline = std::chrono::seconds(5);
    limits.maxOutputBytes = 256 * 1024;
    const QStringList arguments{QStringLiteral("-G"), configuration.host};
    ProcessRunner runner;
    ProcessRunner::Result result;
    try {
        result = co_await runner.run(configuration.sshPath, arguments, limits, cancel);
    } catch (const DeadlineError&) {
        // Not remembered, so the next command asks again; this one runs without sharing.
        co_return QStringList();
    }
    // A configuration that cannot be read is not overridden; the command says what is wrong.
    if (result.exitStatus != 0 || result.outputOverflowed)
        co_return QStringList();
    const bool ours = SshSharing::leavesSharingToUs(result.output);
    // The cache is the only thing here that needs the client; the answer itself stays good without
    // it.
    if (self)
        m_leavesSharingToUs.insert(key, ours);
    co_return ours ? options : QStringList();
}

QUrl HostClient::localAddress() const {
    return m_forward->localAddress();
}

bool HostClient::hasRunningTunnel() const {
    return m_forward->hasRunningTunnel();
}

bool HostClient::hasRelayProxy() const {
    return m_forward->hasRelayProxy();
}

// The order matters: the local end is started, then awaited until it answers, and only then is its
// address shown, so the browser does not meet a closed port. The result is what the opener
// reports.
QCoro::Task<bool> HostClient::open(qint64 port, std::shared_ptr<CancelToken> cancel) {
    const QPointer<HostClient> self(this);
    const auto token = CancelToken::either(cancel, m_lifetime);
    if (token->isCancelled())
        throw CancelledError();
    const std::optional<RelayEndpoint> endpoint = co_await relay();
    if (!self || token->isCancelled())
        throw CancelledError();
    const QPointer<PreviewForward> forward(m_forward);
    co_await forward->start(port, endpoint, token);
    if (!self || !forward)
        throw CancelledError();
    co_await forward->waitUntilReachable(token);
    if (!self)
        throw CancelledError();
    // The copy keeps the function and what it captured alive while its coroutine runs, even if the
    // client is deleted meanwhile.
    const UrlOpener opener = m_opener;
    co_return co_await opener(forward->localAddress());
}

QCoro::Task<> HostClient::checkLocalPort(std::shared_ptr<CancelToken> cancel) {
    const QPointer<PreviewForward> forward(m_forward);
    co_await forward->checkLocalPort(CancelToken::either(cancel, m_lifetime));
}

// Tells the host nothing, so the preview there is left as it is; stop does both.
void HostClient::closeLocalEnd() {
    m_forward->close();
}

// Takes no token from the caller: the timeout or the end of the client limits the wait.
QCoro::Task<> HostClient::settle(std::chrono::milliseconds timeout) {
    const QPointer<PreviewForward> forward(m_forward);
    co_await forward->settle(timeout, m_lifetime);
}

QCoro::Task<> HostClient::stop(std::shared_ptr<CancelToken> cancel) {
    // The local end goes first and stays down whatever the host says.
    closeLocalEnd();
    // If this command throws, the caller gets the error with the local end already closed.
    const QStringList arguments{kStop, m_configuration.teammate()};
    co_await remote(arguments, cancel);
}
