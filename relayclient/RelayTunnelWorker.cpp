#include "relayclient/RelayTunnelWorker.h"

#include "relayclient/RelayTunnelConnection.h"

#include <QDeadlineTimer>
#include <QTcpSocket>

#include <algorithm>
#include <utility>

#include <unistd.h>

namespace {
/// How often waiting connections look whether the relay lets them in.
constexpr std::chrono::milliseconds kWaitPoll{20};
/// The property of a waiting connection that holds when its wait runs out.
constexpr char kWaitDeadline[] = "relayWaitDeadline";

/// `request` asking the relay to connect to the preview only once bytes arrive.
QNetworkRequest connectingLate(QNetworkRequest request) {
    QUrl url = request.url();
    url.setQuery(url.query(QUrl::FullyEncoded) + u'&' + QLatin1String(kLateConnectQuery),
                 QUrl::StrictMode);
    request.setUrl(url);
    return request;
}
} // namespace

RelayTunnelGate::RelayTunnelGate(std::chrono::milliseconds firstPause,
                                 std::chrono::milliseconds longestPause)
    : m_firstPause(firstPause)
    , m_longestPause(longestPause)
    , m_pause(firstPause) {}

RelayTunnelGate::Admission RelayTunnelGate::admit() {
    const std::lock_guard guard(m_lock);
    if (!m_refusing)
        return Admission::Open;
    if (m_asking || Clock::now() < m_nextAsk)
        return Admission::Wait;
    m_asking = true;
    return Admission::Ask;
}

bool RelayTunnelGate::isRefusing() const {
    const std::lock_guard guard(m_lock);
    return m_refusing;
}

void RelayTunnelGate::letIn(bool asked) {
    const std::lock_guard guard(m_lock);
    if (!asked)
        return; // opened before a refusal, or the gate is open anyway
    // The next one asks at once; all go freely once nobody waits any more.
    m_asking = false;
    m_pause = m_firstPause;
    m_nextAsk = Clock::now();
    m_refusing = m_waiting > 0;
}

void RelayTunnelGate::refused(bool asked) {
    const std::lock_guard guard(m_lock);
    if (m_refusing && !asked)
        return; // one opened before the first refusal came back: it tells nothing new
    if (m_refusing)
        m_pause = std::min(m_pause * 2, m_longestPause);
    m_refusing = true;
    m_asking = false;
    m_nextAsk = Clock::now() + m_pause;
}

void RelayTunnelGate::askFailed() {
    const std::lock_guard guard(m_lock);
    if (!m_asking)
        return;
    m_asking = false;
    m_nextAsk = Clock::now() + m_pause;
}

void RelayTunnelGate::waiting(int change) {
    const std::lock_guard guard(m_lock);
    m_waiting += change;
}

void RelayTunnelGate::tunnelEnded() {
    const std::lock_guard guard(m_lock);
    if (m_refusing)
        m_nextAsk = Clock::now();
}

RelayTunnelWorker::RelayTunnelWorker(QNetworkRequest tunnelRequest, RelayTunnelSettings settings,
                                     std::shared_ptr<RelayTunnelGate> gate)
    : m_tunnelRequest(std::move(tunnelRequest))
    , m_gate(std::move(gate))
    , m_waitTimer(this)
    , m_spareRequest(connectingLate(m_tunnelRequest))
    , m_settings(settings)
    , m_retryDelay(settings.spareRetryDelay)
    , m_retryTimer(this) {
    m_retryTimer.setSingleShot(true);
    connect(&m_retryTimer, &QTimer::timeout, this, &RelayTunnelWorker::replenish);
    m_waitTimer.setInterval(kWaitPoll);
    connect(&m_waitTimer, &QTimer::timeout, this, &RelayTunnelWorker::admitWaiting);
}

RelayTunnelWorker::~RelayTunnelWorker() {
    endAll(QWebSocketProtocol::CloseCodeGoingAway);
}

void RelayTunnelWorker::adopt(qintptr descriptor) {
    auto* local = new QTcpSocket;
    if (!local->setSocketDescriptor(descriptor)) {
        // The connection went before it could be taken over; the descriptor is still ours.
        delete local;
        ::close(int(descriptor));
        --m_count;
        return;
    }
    if (RelayTunnelConnection* spare = takeSpare()) {
        spare->attach(local);
        countSpares();
        replenish();
        return;
    }
    // From now on it may wait for a tunnel, should the relay turn them away.
    local->setProperty(kWaitDeadline, QDeadlineTimer(m_settings.queueTimeout).deadline());
    const RelayTunnelGate::Admission admission =
        m_waiting.empty() ? m_gate->admit() : RelayTunnelGate::Admission::Wait;
    if (admission == RelayTunnelGate::Admission::Wait)
        wait(local, true);
    else
        openTunnel(local, admission == RelayTunnelGate::Admission::Ask);
}

void RelayTunnelWorker::openTunnel(QTcpSocket* local, bool asking) {
    auto* connection = new RelayTunnelConnection(local, m_tunnelRequest, m_settings, this);
    m_connections.append(connection);
    connect(connection, &RelayTunnelConnection::ready, this,
            [this, asking] { m_gate->letIn(asking); });
    // Turned away, the connection waits again, first in line, for as long as it had left.
    connect(connection, &RelayTunnelConnection::refusedAsFull, this, [this, connection, asking] {
        m_gate->refused(asking);
        if (QTcpSocket* back = connection->releaseLocal()) {
            ++m_count; // the pair is counted out when it goes
            wait(back, false);
        }
    });
    // A pair that has closed both ways is dropped rather than kept until the proxy stops.
    connect(connection, &RelayTunnelConnection::finished, this, [this, connection, asking] {
        if (connection->wasReady())
            m_gate->tunnelEnded();
        else if (asking)
            m_gate->askFailed();
        remove(connection);
    });
}

void RelayTunnelWorker::wait(QTcpSocket* local, bool first) {
    local->setParent(this);
    if (first) {
        local->setReadBufferSize(RelayTunnelConnection::maximumMessageSize);
        m_waiting.emplace_back(local);
    } else {
        m_waiting.emplace_front(local);
    }
    m_gate->waiting(1);
    if (!m_waitTimer.isActive())
        m_waitTimer.start();
}

void RelayTunnelWorker::admitWaiting() {
    while (!m_waiting.empty()) {
        QTcpSocket* local = m_waiting.front();
        if (local) {
            QDeadlineTimer deadline;
            deadline.setDeadline(local->property(kWaitDeadline).toLongLong());
            const bool expired = deadline.hasExpired();
            if (!expired && local->state() == QAbstractSocket::ConnectedState) {
                const RelayTunnelGate::Admission admission = m_gate->admit();
                if (admission == RelayTunnelGate::Admission::Wait)
                    break;
                m_waiting.pop_front();
                m_gate->waiting(-1);
                openTunnel(local, admission == RelayTunnelGate::Admission::Ask);
                continue;
            }
            // Waited too long, or the client gave up: the client learns that nothing came of
            // it.
            if (expired)
                RelayTunnelConnection::resetOnClose(*local);
            local->abort();
            local->deleteLater();
        }
        m_waiting.pop_front();
        m_gate->waiting(-1);
        --m_count;
    }
    if (m_waiting.empty())
        m_waitTimer.stop();
}

RelayTunnelConnection* RelayTunnelWorker::takeSpare() {
    // Only one the relay has declared ready: one still on its way may yet fail, and would
    // take the connection down with it.
    for (RelayTunnelConnection* connection : std::as_const(m_connections))
        if (connection->isReadySpare())
            return connection;
    return nullptr;
}

void RelayTunnelWorker::keepSpares(int count) {
    m_spareTarget = count;
    replenish();
}

void RelayTunnelWorker::replenish() {
    if (m_retryTimer.isActive())
        return;
    // A relay that turns tunnels away would turn spares away too.
    if (m_gate->isRefusing() && m_spareTarget > 0) {
        m_retryTimer.start(m_settings.spareRetryDelay);
        return;
    }
    if (m_settings.relayConnectsEarly && m_settings.relayConnectsEarly->load())
        m_spareTarget = 0;
    int spares = 0;
    for (const RelayTunnelConnection* connection : std::as_const(m_connections))
        spares += connection->isSpare() ? 1 : 0;
    for (; spares < m_spareTarget; ++spares) {
        auto* spare = new RelayTunnelConnection(nullptr, m_spareRequest, m_settings, this);
        m_connections.append(spare);
        connect(spare, &RelayTunnelConnection::ready, this, [this, spare] {
            if (!spare->connectsLate()) {
                // The relay holds a connection to the preview for this spare, which a preview
                // that serves one connection at a time would give to nobody else: it goes at
                // once, and so do the proxy's other spares as they come up.
                if (m_settings.relayConnectsEarly)
                    m_settings.relayConnectsEarly->store(true);
                m_spareTarget = 0;
                spare->shutdown(QWebSocketProtocol::CloseCodeNormal);
            }
            countSpares();
        });
        connect(spare, &RelayTunnelConnection::finished, this, [this, spare] {
            const bool unused = !spare->isAttached();
            if (unused)
                spareEnded(spare);
            remove(spare);
            if (unused)
                replenish();
        });
    }
    countSpares();
}

void RelayTunnelWorker::spareEnded(const RelayTunnelConnection* spare) {
    // A spare that lived out its time is replaced at once. One that failed, or that the far
    // end closed early, is replaced after a pause that grows while that goes on, so that a
    // relay or preview that turns spares away is not asked again and again.
    if (spare->livedOut()) {
        m_retryDelay = m_settings.spareRetryDelay;
        return;
    }
    m_retryTimer.start(m_retryDelay);
    m_retryDelay = std::min(m_retryDelay * 2, m_settings.spareMaxIdle);
}

void RelayTunnelWorker::countSpares() {
    int spares = 0;
    for (const RelayTunnelConnection* connection : std::as_const(m_connections))
        spares += connection->isReadySpare() ? 1 : 0;
    m_spares = spares;
}

void RelayTunnelWorker::remove(RelayTunnelConnection* connection) {
    if (!m_connections.removeOne(connection))
        return;
    // A spare was never counted as a connection.
    if (connection->isAttached())
        --m_count;
    countSpares();
    connection->deleteLater();
}

void RelayTunnelWorker::endAll(QWebSocketProtocol::CloseCode code) {
    m_spareTarget = 0;
    m_retryTimer.stop();
    m_waitTimer.stop();
    for (const QPointer<QTcpSocket>& local : std::exchange(m_waiting, {})) {
        if (local) {
            local->abort();
            delete local;
        }
        m_gate->waiting(-1);
        --m_count;
    }
    const auto connections = std::exchange(m_connections, {});
    for (RelayTunnelConnection* connection : connections) {
        connection->disconnect(this);
        connection->shutdown(code);
        if (connection->isAttached())
            --m_count;
        // Deleting the pair closes its sockets now; what they still had queued (the close
        // frame) is pushed out first.
        delete connection;
    }
    m_spares = 0;
}

qint64 RelayTunnelWorker::bufferedBytes() const {
    qint64 bytes = 0;
    for (const RelayTunnelConnection* connection : m_connections)
        bytes += connection->bufferedBytes();
    return bytes;
}
