#include "relayclient/RelayLocalProxy.h"

#include "core/VekError.h"
#include "relayclient/RelayError.h"
#include "relayclient/RelayTunnelWorker.h"

#include <QSslConfiguration>
#include <QTcpServer>
#include <QThread>

#include <algorithm>
#include <functional>
#include <utility>

namespace {
/// A listener that hands each accepted connection on as its bare descriptor, so that the
/// socket for it can be made on the thread that will run it.
class DescriptorListener : public QTcpServer {
public:
    DescriptorListener(std::function<void(qintptr)> accept, QObject* parent)
        : QTcpServer(parent)
        , m_accept(std::move(accept)) {}

protected:
    void incomingConnection(qintptr descriptor) override { m_accept(descriptor); }

private:
    std::function<void(qintptr)> m_accept;
};

/// `settings` with the refusal flags that all the proxy's tunnels share, and `notice` called
/// (on whatever thread) when a tunnel sets one.
RelayTunnelSettings sharingRefusal(RelayTunnelSettings settings, std::function<void()> notice) {
    if (!settings.credentialRefused)
        settings.credentialRefused = std::make_shared<std::atomic<bool>>(false);
    if (!settings.certificateChanged)
        settings.certificateChanged = std::make_shared<std::atomic<bool>>(false);
    if (!settings.relayConnectsEarly)
        settings.relayConnectsEarly = std::make_shared<std::atomic<bool>>(false);
    settings.turnedAway = std::move(notice);
    return settings;
}

int workerThreadCount(int configured) {
    if (configured > 0)
        return configured;
    return std::clamp(QThread::idealThreadCount(), 1, 4);
}
} // namespace

// The listener delivers on the owner's thread; each worker's tunnels deliver their signals on
// that worker's own event loop, one at a time, so no tunnel needs a lock. The proxy talks to
// a worker only through calls queued to its thread; stop() and bufferedBytes() wait for them.

RelayLocalProxy::RelayLocalProxy(QNetworkRequest tunnelRequest, RelayTunnelSettings settings,
                                 QObject* parent)
    : QObject(parent)
    , m_tunnelRequest(std::move(tunnelRequest))
    // A notice posted to this object is dropped with it, should it come as the proxy goes.
    , m_settings(sharingRefusal(settings, [this] {
        QMetaObject::invokeMethod(this, &RelayLocalProxy::reportTurnedAway, Qt::QueuedConnection);
    })) {
    // Every WebSocket asks for the default TLS configuration, which sets the TLS library up on
    // first use. Done first on a worker thread, that setup leaves state behind with the thread
    // that is never freed; done here, on the long-lived owner's thread, the workers only copy it.
    QSslConfiguration::defaultConfiguration();
    const int count = workerThreadCount(settings.workerThreads);
    const auto gate = std::make_shared<RelayTunnelGate>(settings.refusalPause,
                                                        settings.longestRefusalPause);
    for (int i = 0; i < count; ++i) {
        auto thread = std::make_unique<QThread>();
        thread->setObjectName(QStringLiteral("relay tunnels %1").arg(i + 1));
        auto* worker = new RelayTunnelWorker(m_tunnelRequest, m_settings, gate);
        worker->moveToThread(thread.get());
        thread->start();
        m_workers.push_back(worker);
        m_threads.push_back(std::move(thread));
    }
}

RelayLocalProxy::~RelayLocalProxy() {
    stop();
    for (size_t i = 0; i < m_threads.size(); ++i) {
        RelayTunnelWorker* worker = m_workers[i];
        // The worker goes on its own thread, which then ends. The call waits for it: a call
        // merely queued ahead of quit() can be dropped by a loop that is already on its way out,
        // leaving the worker and its sockets behind.
        QMetaObject::invokeMethod(
            worker, [worker] { delete worker; }, Qt::BlockingQueuedConnection);
        m_threads[i]->quit();
        m_threads[i]->wait();
    }
}

void RelayLocalProxy::start(qint64 localPort) {
    if (localPort < 0 || localPort > 65535)
        throw VekError::configuration(QStringLiteral(
            "The setting “localPort” must be a port number from 1 to 65535, in plain digits."));
    auto* listener =
        new DescriptorListener([this](qintptr descriptor) { accept(descriptor); }, this);
    if (!listener->listen(QHostAddress::LocalHost, quint16(localPort))) {
        const QString failure = listener->errorString();
        delete listener;
        throw PlatformError(failure);
    }
    if (m_listener)
        m_listener->close();
    m_listener = listener;
    // The spares are spread over the workers, the first ones taking any left over.
    const int count = int(m_workers.size());
    m_spareTargets.assign(size_t(count), 0);
    for (int i = 0; i < count; ++i)
        setSpareTarget(size_t(i),
                       m_settings.spareTunnels / count + (i < m_settings.spareTunnels % count));
}

void RelayLocalProxy::setSpareTarget(size_t worker, int spares) {
    m_spareTargets[worker] = spares;
    RelayTunnelWorker* target = m_workers[worker];
    QMetaObject::invokeMethod(
        target, [target, spares] { target->keepSpares(spares); }, Qt::QueuedConnection);
}

void RelayLocalProxy::stop() {
    if (m_listener)
        m_listener->close();
    // Connections handed over before this point reach their worker first: its calls run in
    // order.
    for (RelayTunnelWorker* worker : m_workers)
        QMetaObject::invokeMethod(
            worker, [worker] { worker->endAll(QWebSocketProtocol::CloseCodeGoingAway); },
            Qt::BlockingQueuedConnection);
}

std::exception_ptr RelayLocalProxy::failure() const {
    // Nothing, the credential included, went to a relay whose certificate changed.
    if (m_settings.certificateChanged->load())
        return std::make_exception_ptr(RelayError(RelayError::Category::CertificateChanged));
    if (m_settings.credentialRefused->load())
        return std::make_exception_ptr(RelayError(RelayError::Category::CredentialRefused));
    return nullptr;
}

void RelayLocalProxy::whenTurnedAway(std::function<void()> handler) {
    m_turnedAwayHandler = std::move(handler);
}

void RelayLocalProxy::reportTurnedAway() {
    if (m_turnedAwayReported || !m_turnedAwayHandler)
        return;
    m_turnedAwayReported = true;
    m_turnedAwayHandler();
}

quint16 RelayLocalProxy::serverPort() const {
    return m_listener && m_listener->isListening() ? m_listener->serverPort() : 0;
}

int RelayLocalProxy::connectionCount() const {
    int count = 0;
    for (const RelayTunnelWorker* worker : m_workers)
        count += worker->connectionCount();
    return count;
}

int RelayLocalProxy::readySpareCount() const {
    int count = 0;
    for (const RelayTunnelWorker* worker : m_workers)
        count += worker->spareCount();
    return count;
}

qint64 RelayLocalProxy::bufferedBytes() const {
    qint64 bytes = 0;
    for (RelayTunnelWorker* worker : m_workers) {
        qint64 held = 0;
        QMetaObject::invokeMethod(
            worker, [worker, &held] { held = worker->bufferedBytes(); },
            Qt::BlockingQueuedConnection);
        bytes += held;
    }
    return bytes;
}

void RelayLocalProxy::accept(qintptr descriptor) {
    // The least busy worker takes it: one of them that has a spare, else the first. A spare on
    // a busier worker is left for later, or streams that start together pile onto one thread.
    const auto chosen =
        std::min_element(m_workers.begin(), m_workers.end(), [](const auto* a, const auto* b) {
            if (a->connectionCount() != b->connectionCount())
                return a->connectionCount() < b->connectionCount();
            return a->spareCount() > 0 && b->spareCount() == 0;
        });
    RelayTunnelWorker* worker = *chosen;
    const size_t index = size_t(chosen - m_workers.begin());
    // The replacement for the spare it takes is opened by the least busy of the others (on a
    // tie, the one with the fewest spares), which keeps one spare more from now on. The worker
    // learns of its smaller share before the connection arrives, so that it does not open the
    // replacement itself.
    if (worker->spareCount() > 0 && m_spareTargets[index] > 0 && m_workers.size() > 1) {
        const auto busier = [this](size_t a, size_t b) {
            const int aCount = m_workers[a]->connectionCount();
            const int bCount = m_workers[b]->connectionCount();
            return aCount != bCount ? aCount > bCount : m_spareTargets[a] > m_spareTargets[b];
        };
        size_t other = index == 0 ? 1 : 0;
        for (size_t i = 0; i < m_workers.size(); ++i)
            if (i != index && busier(other, i))
                other = i;
        setSpareTarget(index, m_spareTargets[index] - 1);
        setSpareTarget(other, m_spareTargets[other] + 1);
    }
    worker->expect();
    QMetaObject::invokeMethod(
        worker, [worker, descriptor] { worker->adopt(descriptor); }, Qt::QueuedConnection);
}
