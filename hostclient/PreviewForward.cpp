#include "hostclient/PreviewForward.h"

#include "core/LaterPtr.h"
#include "core/SignalLatch.h"
#include "core/SshSharing.h"
#include "core/StartAndWait.h"
#include "core/VekError.h"
#include "hostclient/ForwardRecord.h"
#include "hostclient/LocalPort.h"

#include <QDeadlineTimer>
#include <QNetworkAccessManager>
#include <QNetworkCookieJar>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QProcess>

#include <csignal>
#include <unistd.h>

#ifdef Q_OS_LINUX
#include <sys/prctl.h>
#endif

namespace {
/// How long a killed forward may take to go once it has been killed.
constexpr std::chrono::milliseconds killGrace{500};

/// A cookie jar that forgets everything it is given.
class ForgetfulCookieJar : public QNetworkCookieJar {
public:
    using QNetworkCookieJar::QNetworkCookieJar;
    bool setCookiesFromUrl(const QList<QNetworkCookie>&, const QUrl&) override { return false; }
};

/// An HTTP client that keeps nothing beyond its own life, and on the way out drops its
/// connections and aborts what is still in flight.
class EphemeralHttp {
public:
    EphemeralHttp()
        : m_manager(new QNetworkAccessManager) {
        m_manager->setCookieJar(new ForgetfulCookieJar(m_manager.get()));
        m_manager->setCache(nullptr);
        m_manager->setProxy(QNetworkProxy::NoProxy);
    }
    ~EphemeralHttp() {
        abortCurrent();
        m_manager->clearAccessCache();
        m_manager->clearConnectionCache();
    }

    QNetworkReply* get(const QUrl& url) {
        abortCurrent();
        QNetworkRequest request(url);
        request.setAttribute(QNetworkRequest::CacheLoadControlAttribute,
                             QNetworkRequest::AlwaysNetwork);
        request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
        m_reply.reset(m_manager->get(request));
        return m_reply.get();
    }

    void abortCurrent() {
        if (m_reply && m_reply->isRunning())
            m_reply->abort();
        m_reply.reset();
    }

private:
    LaterPtr<QNetworkAccessManager> m_manager;
    LaterPtr<QNetworkReply> m_reply;
};

std::chrono::milliseconds remaining(const QDeadlineTimer& deadline) {
    return std::chrono::milliseconds(std::max<qint64>(0, deadline.remainingTime()));
}

/// Waits, at most `timeout`, until each of `processes` has exited or gone. Returns false when
/// `cancel` fired first.
QCoro::Task<bool> waitForExit(QList<QPointer<QProcess>> processes,
                              std::chrono::milliseconds timeout,
                              std::shared_ptr<CancelToken> cancel) {
    const QDeadlineTimer deadline(timeout);
    for (const QPointer<QProcess>& process : processes) {
        if (cancel && cancel->isCancelled())
            co_return false;
        if (!process || process->state() == QProcess::NotRunning)
            continue;
        SignalLatch ended;
        QObject::connect(process.get(), &QProcess::finished, &ended, &SignalLatch::release);
        ended.releaseWhenDestroyed(process.get());
        co_await ended.wait(remaining(deadline), cancel);
    }
    co_return !(cancel && cancel->isCancelled());
}

bool isRunning(const QPointer<QProcess>& process) {
    return process && process->state() != QProcess::NotRunning;
}

/// Sends `signal` to a running forward and the rest of its process group: an `sshPath` wrapper
/// that runs ssh as its child, rather than becoming it, would otherwise leave ssh on the port.
void signalForward(QProcess* forward, int signal) {
    if (forward->state() == QProcess::NotRunning)
        return;
    // Not reaped yet, its id still names its group, which it leads (unless it has not made
    // the group yet: then it alone is signalled).
    if (const qint64 group = forward->processId(); group > 0 && ::kill(-pid_t(group), signal) == 0)
        return;
    if (signal == SIGKILL)
        forward->kill();
    else
        forward->terminate();
}
} // namespace

PreviewForward::PreviewForward(VekConfiguration configuration,
                               std::shared_ptr<RelayRoute> relayRoute, PreviewTimings timings,
                               QObject* parent)
    : QObject(parent)
    , m_configuration(std::move(configuration))
    , m_relayRoute(std::move(relayRoute))
    , m_timings(timings)
    , m_lifetime(CancelToken::endingWith(this)) {}

PreviewForward::~PreviewForward() {
    close();
    // A forward still on its way out goes with this object, and is reaped first: Qt would
    // otherwise kill it without its group, and say so on standard error. An owner that
    // awaited settle() finds nothing left here.
    for (QProcess* process : findChildren<QProcess*>(Qt::FindDirectChildrenOnly)) {
        if (process->state() == QProcess::NotRunning)
            continue;
        if (!process->waitForFinished(int(killGrace.count()))) {
            signalForward(process, SIGKILL);
            process->waitForFinished(int(killGrace.count()));
        }
    }
}

void PreviewForward::setConfiguration(VekConfiguration configuration) {
    const bool portMoved = configuration.localPort != m_configuration.localPort;
    // A relay proxy does not go through the host's SSH: only the port concerns it.
    const bool sshMoved = configuration.host != m_configuration.host ||
                          configuration.sshPath != m_configuration.sshPath;
    m_configuration = std::move(configuration);
    if (portMoved) {
        close();
    } else if (sshMoved && m_tunnel) {
        ++m_generation;
        endTunnel();
    }
}

QUrl PreviewForward::localAddress() const {
    return QUrl(QStringLiteral("http://127.0.0.1:") + QString::number(m_configuration.localPort));
}

bool PreviewForward::hasRunningTunnel() const {
    return isRunning(m_tunnel);
}

QCoro::Task<> PreviewForward::start(qint64 remotePort, std::optional<RelayEndpoint> relay,
                                    std::shared_ptr<CancelToken> cancel) {
    const QPointer<PreviewForward> self(this);
    const auto token = CancelToken::either(cancel, m_lifetime);
    if (token->isCancelled())
        throw CancelledError();
    if (const QString problem = m_configuration.localPortProblem(); !problem.isEmpty())
        throw VekError::configuration(problem);

    // Both kinds share the local port: whatever holds it goes first.
    close();
    const quint64 generation = m_generation;
    const QList<QPointer<QProcess>> ending = endingTunnels();
    if (!ending.isEmpty()) {
        const PreviewTimings timings = m_timings;
        if (!co_await waitForExit(ending, timings.releaseTimeout, token) || !self)
            throw CancelledError();
        for (const QPointer<QProcess>& process : ending)
            if (isRunning(process))
                signalForward(process, SIGKILL);
        if (!co_await waitForExit(ending, killGrace, token) || !self)
            throw CancelledError();
    }
    // A forward that a killed program of ours left behind would hold the port for good.
    co_await ForwardRecord::endLeftover(m_configuration.localPort, token);
    if (!self || token->isCancelled())
        throw CancelledError();
    if (generation != m_generation)
        co_return; // a later start() or close() took over meanwhile
    if (co_await shareOrAwaitHolder(remotePort, relay, token) || !self)
        co_return;
    if (generation != m_generation)
        co_return;

    if (relay) {
        if (!m_relayRoute)
            throw VekError::configuration(QStringLiteral("No relay is set up on this computer."));
        try {
            m_relayProxy = m_relayRoute->startProxy(*relay, remotePort, m_configuration.localPort);
            m_proxyPort = m_configuration.localPort;
            // The proxy goes before this object does; a proxy replaced meanwhile tells nothing.
            PreviewProxy* proxy = m_relayProxy.get();
            proxy->whenTurnedAway([this, proxy] {
                if (m_relayProxy.get() == proxy)
                    Q_EMIT relayTurnedAway(proxy->failure());
            });
            ForwardRecord::write(m_proxyPort, ::getpid(), {relay->url.toString(), remotePort});
        } catch (const PlatformError&) {
            if (isTakenOnLoopback(m_configuration.localPort))
                throw VekError::connection(localPortInUseMessage(m_configuration.localPort));
            throw;
        }
        co_return;
    }
    co_await startTunnel(remotePort, token);
}

QCoro::Task<> PreviewForward::checkLocalPort(std::shared_ptr<CancelToken> cancel) {
    const QPointer<PreviewForward> self(this);
    const auto token = CancelToken::either(cancel, m_lifetime);
    if (const QString problem = m_configuration.localPortProblem(); !problem.isEmpty())
        throw VekError::configuration(problem);
    co_await ForwardRecord::endLeftover(m_configuration.localPort, token);
    if (!self || token->isCancelled())
        throw CancelledError();
    // What this object holds, or is letting go of, is no other program's.
    if (hasRunningTunnel() || hasRelayProxy() || !endingTunnels().isEmpty())
        co_return;
    // Nor is the local end of another program of ours: it lets go when its preview ends.
    if (ForwardRecord::heldByOurs(m_configuration.localPort))
        co_return;
    if (isTakenOnLoopback(m_configuration.localPort))
        throw VekError::connection(localPortInUseMessage(m_configuration.localPort));
}

QCoro::Task<bool> PreviewForward::shareOrAwaitHolder(qint64 remotePort,
                                                     std::optional<RelayEndpoint> relay,
                                                     std::shared_ptr<CancelToken> cancel) {
    const QPointer<PreviewForward> self(this);
    const qint64 localPort = m_configuration.localPort;
    const ForwardRecord::Target target{relay ? relay->url.toString() : m_configuration.host,
                                       remotePort};
    std::optional<ForwardRecord::Target> held = ForwardRecord::heldByOurs(localPort);
    if (held && *held == target) {
        m_sharing = true;
        co_return true;
    }
    const QDeadlineTimer deadline(m_timings.holderTimeout);
    while (held) {
        if (deadline.hasExpired())
            throw VekError::connection(localPortInUseMessage(localPort));
        SignalLatch pause;
        co_await pause.wait(std::chrono::milliseconds{100}, cancel);
        if (!self || cancel->isCancelled())
            throw CancelledError();
        held = ForwardRecord::heldByOurs(localPort);
    }
    // A program that ended may have left its forward going for a moment.
    co_await ForwardRecord::endLeftover(localPort, cancel);
    if (!self || cancel->isCancelled())
        throw CancelledError();
    co_return false;
}

bool PreviewForward::isSharingLocalEnd() const {
    return m_sharing && ForwardRecord::heldByOurs(m_configuration.localPort).has_value();
}

QCoro::Task<> PreviewForward::startTunnel(qint64 remotePort, std::shared_ptr<CancelToken> cancel) {
    if (const QString problem = m_configuration.sshRouteProblem(); !problem.isEmpty())
        throw VekError::configuration(problem);

    const QPointer<PreviewForward> self(this);
    auto* tunnel = new QProcess(this);
    tunnel->setProgram(m_configuration.sshPath);
    // The forward must be this process's own: handed to a shared connection, ssh would exit
    // at once and leave the port with a connection that outlives the app.
    tunnel->setArguments(QStringList{QStringLiteral("-N"), QStringLiteral("-o"),
                                     QStringLiteral("BatchMode=yes"), QStringLiteral("-o"),
                                     QStringLiteral("ExitOnForwardFailure=yes")}
                         << SshSharing::forwardOptions() << QStringLiteral("-L")
                         << QStringLiteral("127.0.0.1:%1:127.0.0.1:%2")
                                .arg(m_configuration.localPort)
                                .arg(remotePort)
                         << m_configuration.host);
    // ssh's own complaints go where the app's go; it reads nothing.
    tunnel->setProcessChannelMode(QProcess::ForwardedChannels);
    tunnel->setStandardInputFile(QProcess::nullDevice());
    tunnel->setChildProcessModifier([parent = ::getpid()] {
        // A group of its own, which ends as one: with a wrapper around ssh, and kept out of the
        // terminal's signals, which are this program's to handle (it ends the forward itself).
        ::setpgid(0, 0);
#ifdef Q_OS_LINUX
        // The forward ends with this program, however it ends. Only the direct child hears
        // it: what a wrapper leaves behind, the next program that wants the port ends.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent)
            ::_exit(1); // the program died before the signal was set up
#else
        Q_UNUSED(parent);
#endif
    });
    // A tunnel cleans itself up once ssh has gone; one that goes on its own is reported.
    const qint64 localPort = m_configuration.localPort;
    const ForwardRecord::Target target{m_configuration.host, remotePort};
    const auto pid = std::make_shared<qint64>(0);
    connect(tunnel, &QProcess::started, this, [tunnel, localPort, target, pid] {
        *pid = tunnel->processId();
        ForwardRecord::write(localPort, *pid, target, *pid);
    });
    connect(tunnel, &QProcess::finished, this, [this, tunnel, localPort, pid] {
        ForwardRecord::remove(localPort, *pid);
        if (m_tunnel == tunnel)
            Q_EMIT tunnelEnded();
        tunnel->deleteLater();
    });
    // Owned from the start, so a close() while it starts ends it too.
    m_tunnel = tunnel;

    const ProcessWait wait = co_await startAndWait(tunnel, &QProcess::started, QIODevice::ReadOnly,
                                                   std::chrono::milliseconds{-1}, cancel);
    if (!self)
        throw CancelledError();
    switch (wait) {
    case ProcessWait::Reached:
        co_return;
    case ProcessWait::FailedToStart: {
        const QString text = tunnel->errorString();
        if (m_tunnel == tunnel)
            m_tunnel = nullptr;
        tunnel->deleteLater();
        throw PlatformError(text);
    }
    case ProcessWait::TimedOut:
    case ProcessWait::Cancelled:
    case ProcessWait::Gone:
        // A cancelled open leaves the forward up, as it does during the reachability wait.
        throw CancelledError();
    }
}

void PreviewForward::endTunnel() {
    if (!m_tunnel)
        return;
    QProcess* tunnel = m_tunnel;
    m_tunnel = nullptr;
    if (tunnel->state() == QProcess::NotRunning)
        tunnel->deleteLater();
    else
        signalForward(tunnel, SIGTERM); // it deletes itself once ssh has gone
}

void PreviewForward::stopProxy() {
    if (!m_relayProxy)
        return;
    m_relayProxy->stop();
    m_relayProxy.reset();
    ForwardRecord::remove(m_proxyPort, ::getpid());
}

void PreviewForward::close() {
    ++m_generation;
    m_sharing = false;
    endTunnel();
    stopProxy();
}

QList<QPointer<QProcess>> PreviewForward::endingTunnels() const {
    QList<QPointer<QProcess>> ending;
    for (QProcess* process : findChildren<QProcess*>(Qt::FindDirectChildrenOnly))
        if (process != m_tunnel && process->state() != QProcess::NotRunning)
            ending << process;
    return ending;
}

QCoro::Task<> PreviewForward::settle(std::chrono::milliseconds timeout,
                                     std::shared_ptr<CancelToken> cancel) {
    co_await waitForExit(endingTunnels(), timeout, cancel);
}

QCoro::Task<> PreviewForward::waitUntilReachable(std::shared_ptr<CancelToken> cancel) {
    const QPointer<PreviewForward> self(this);
    const auto token = CancelToken::either(cancel, m_lifetime);
    const PreviewTimings timings = m_timings;
    const QUrl url = localAddress();
    EphemeralHttp http;
    for (int attempt = 0;;) {
        if (token->isCancelled() || !self)
            throw CancelledError();
        // A forward that has ended can never answer. A relay proxy has no process to watch.
        if (!hasRelayProxy() && !hasRunningTunnel() && !isSharingLocalEnd()) {
            // Most often ssh could not bind the local port: say whose it is.
            if (isTakenOnLoopback(m_configuration.localPort))
                throw VekError::connection(localPortInUseMessage(m_configuration.localPort));
            throw VekError::connection(
                QStringLiteral("The private preview connection closed unexpectedly."));
        }

        const QPointer<QNetworkReply> reply = http.get(url);
        SignalLatch answered;
        connect(reply.get(), &QNetworkReply::finished, &answered, &SignalLatch::release);
        answered.releaseWhenDestroyed(reply.get());
        const bool finished = co_await answered.wait(timings.requestTimeout, token);
        if (token->isCancelled() || !self)
            throw CancelledError();
        if (finished && reply &&
            reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() == 200)
            co_return;
        http.abortCurrent();
        // A relay that turned the tunnels away for good says why; waiting on cannot help.
        if (m_relayProxy)
            if (const std::exception_ptr failure = m_relayProxy->failure())
                std::rethrow_exception(failure);

        SignalLatch pause;
        pause.setTimerType(Qt::PreciseTimer);
        co_await pause.wait(timings.pause, token);
        if (token->isCancelled() || !self)
            throw CancelledError();

        if (++attempt >= timings.attempts)
            throw VekError::connection(
                QStringLiteral("The preview did not become reachable on this Mac."));
    }
}
