#include "hostclient/PreviewForward.h"

#include "core/LaterPtr.h"
#include "core/SignalLatch.h"
#include "core/VekError.h"
#include "hostclient/ForwardRecord.h"
#include "hostclient/LocalPort.h"
#include "hostclient/SshTunnel.h"

#include <QDeadlineTimer>
#include <QNetworkAccessManager>
#include <QNetworkCookieJar>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QProcess>

#include <unistd.h>

namespace {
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

/// Throws CancelledError once `cancel` has fired: the forward is gone, or its caller gave up.
void throwIfCancelled(const CancelToken& cancel) {
    if (cancel.isCancelled())
        throw CancelledError();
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
    // A forward still on its way out goes with this object. An owner that awaited settle()
    // finds nothing left here.
    SshTunnel::reapAll(*this);
}

void PreviewForward::setConfiguration(VekConfiguration configuration) {
    const bool portMoved = configuration.localPort != m_configuration.localPort;
    m_configuration = std::move(configuration);
    if (portMoved) {
        close();
    } else if (m_sshTunnel && !m_sshTunnel->goesThrough(m_configuration)) {
        ++m_generation;
        endLocalEnd();
    }
}

QUrl PreviewForward::localAddress() const {
    return QUrl(QStringLiteral("http://127.0.0.1:") + QString::number(m_configuration.localPort));
}

bool PreviewForward::hasRunningTunnel() const {
    // A relay proxy does not go through the host's SSH.
    return m_sshTunnel && m_sshTunnel->isRunning();
}

QCoro::Task<> PreviewForward::start(qint64 remotePort, std::optional<RelayEndpoint> relay,
                                    std::shared_ptr<CancelToken> cancel) {
    const auto token = CancelToken::either(cancel, m_lifetime); // fires when this object goes
    throwIfCancelled(*token);
    if (const QString problem = m_configuration.localPortProblem(); !problem.isEmpty())
        throw VekError::configuration(problem);

    // Both kinds share the local port: whatever holds it goes first.
    close();
    const quint64 generation = m_generation;
    co_await freeLocalPort(token);
    // A later start() or close() that came meanwhile has taken over.
    if (generation != m_generation)
        co_return;
    if (co_await shareOrAwaitHolder(remotePort, relay, token) || generation != m_generation)
        co_return;
    if (relay)
        startRelayProxy(*relay, remotePort);
    else
        co_await startSshTunnel(remotePort, token);
}

QCoro::Task<> PreviewForward::freeLocalPort(std::shared_ptr<CancelToken> cancel) {
    const qint64 localPort = m_configuration.localPort;
    if (const QList<QPointer<QProcess>> ending = SshTunnel::ending(*this); !ending.isEmpty()) {
        co_await SshTunnel::endWithin(ending, m_timings.releaseTimeout, cancel);
        throwIfCancelled(*cancel);
    }
    // A forward that a killed program of ours left behind would hold the port for good.
    co_await ForwardRecord::endLeftover(localPort, cancel);
    throwIfCancelled(*cancel);
}

void PreviewForward::startRelayProxy(const RelayEndpoint& relay, qint64 remotePort) {
    if (!m_relayRoute)
        throw VekError::configuration(QStringLiteral("No relay is set up on this computer."));
    try {
        adopt(m_relayRoute->startProxy(relay, remotePort, m_configuration.localPort), nullptr);
    } catch (const PlatformError&) {
        if (isTakenOnLoopback(m_configuration.localPort))
            throw VekError::connection(localPortInUseMessage(m_configuration.localPort));
        throw;
    }
    m_proxyPort = m_configuration.localPort;
    ForwardRecord::write(m_proxyPort, ::getpid(), {relay.url.toString(), remotePort});
}

QCoro::Task<> PreviewForward::startSshTunnel(qint64 remotePort,
                                             std::shared_ptr<CancelToken> cancel) {
    if (const QString problem = m_configuration.sshRouteProblem(); !problem.isEmpty())
        throw VekError::configuration(problem);
    auto owned = std::make_unique<SshTunnel>(m_configuration, remotePort, *this);
    SshTunnel* tunnel = owned.get();
    // Owned from the start, so a close() while it starts ends it too.
    adopt(std::move(owned), tunnel);
    try {
        co_await tunnel->start(cancel);
    } catch (const PlatformError&) {
        if (m_sshTunnel == tunnel) // still ours: this object is there
            endLocalEnd();
        throw;
    }
}

void PreviewForward::adopt(std::unique_ptr<PreviewProxy> localEnd, SshTunnel* sshTunnel) {
    m_localEnd = std::move(localEnd);
    m_sshTunnel = sshTunnel;
    // The local end goes before this object does; one replaced meanwhile tells nothing.
    PreviewProxy* end = m_localEnd.get();
    end->whenTurnedAway([this, end] {
        if (m_localEnd.get() != end)
            return;
        if (m_sshTunnel)
            Q_EMIT tunnelEnded();
        else
            Q_EMIT relayTurnedAway(end->failure());
    });
}

QCoro::Task<> PreviewForward::checkLocalPort(std::shared_ptr<CancelToken> cancel) {
    const auto token = CancelToken::either(cancel, m_lifetime);
    if (const QString problem = m_configuration.localPortProblem(); !problem.isEmpty())
        throw VekError::configuration(problem);
    co_await ForwardRecord::endLeftover(m_configuration.localPort, token);
    throwIfCancelled(*token);
    // What this object holds, or is letting go of, is no other program's.
    if (hasRunningTunnel() || hasRelayProxy() || !SshTunnel::ending(*this).isEmpty())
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
        throwIfCancelled(*cancel);
        held = ForwardRecord::heldByOurs(localPort);
    }
    // A program that ended may have left its forward going for a moment.
    co_await ForwardRecord::endLeftover(localPort, cancel);
    throwIfCancelled(*cancel);
    co_return false;
}

bool PreviewForward::isSharingLocalEnd() const {
    return m_sharing && ForwardRecord::heldByOurs(m_configuration.localPort).has_value();
}

void PreviewForward::endLocalEnd() {
    if (!m_localEnd)
        return;
    m_localEnd->stop();
    if (!m_sshTunnel)
        ForwardRecord::remove(m_proxyPort, ::getpid());
    m_sshTunnel = nullptr;
    m_localEnd.reset();
}

void PreviewForward::close() {
    ++m_generation;
    m_sharing = false;
    endLocalEnd();
}

QCoro::Task<> PreviewForward::settle(std::chrono::milliseconds timeout,
                                     std::shared_ptr<CancelToken> cancel) {
    co_await SshTunnel::waitForExit(SshTunnel::ending(*this), timeout, cancel);
}

QCoro::Task<> PreviewForward::waitUntilReachable(std::shared_ptr<CancelToken> cancel) {
    const auto token = CancelToken::either(cancel, m_lifetime);
    const PreviewTimings timings = m_timings;
    const QUrl url = localAddress();
    EphemeralHttp http;
    for (int attempt = 0;;) {
        throwIfCancelled(*token);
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
        throwIfCancelled(*token);
        if (finished && reply &&
            reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() == 200)
            co_return;
        http.abortCurrent();
        // A relay that turned the tunnels away for good says why; waiting on cannot help.
        if (m_localEnd)
            if (const std::exception_ptr failure = m_localEnd->failure())
                std::rethrow_exception(failure);

        SignalLatch pause;
        pause.setTimerType(Qt::PreciseTimer);
        co_await pause.wait(timings.pause, token);
        throwIfCancelled(*token);

        if (++attempt >= timings.attempts)
            throw VekError::connection(
                QStringLiteral("The preview did not become reachable on %1.").arg(thisComputer()));
    }
}
