#include "RelayTunnelWorker.h"

#include "RelayTunnelConnection.h"

#include <QTcpSocket>

#include <algorithm>
#include <utility>

#include <unistd.h>

namespace {
/// `request` asking the relay to connect to the preview only once bytes arrive.
QNetworkRequest connectingLate(QNetworkRequest request) {
    QUrl url = request.url();
    url.setQuery(url.query(QUrl::FullyEncoded) + u'&' + QLatin1String(kLateConnectQuery),
                 QUrl::StrictMode);
    request.setUrl(url);
    return request;
}
} // namespace

RelayTunnelWorker::RelayTunnelWorker(QNetworkRequest tunnelRequest, RelayTunnelSettings settings)
    : m_tunnelRequest(std::move(tunnelRequest))
    , m_spareRequest(connectingLate(m_tunnelRequest))
    , m_settings(settings)
    , m_retryDelay(settings.spareRetryDelay)
    , m_retryTimer(this) {
    m_retryTimer.setSingleShot(true);
    connect(&m_retryTimer, &QTimer::timeout, this, &RelayTunnelWorker::replenish);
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
    auto* connection = new RelayTunnelConnection(local, m_tunnelRequest, m_settings, this);
    m_connections.append(connection);
    // A pair that has closed both ways is dropped rather than kept until the proxy stops.
    connect(connection, &RelayTunnelConnection::finished, this,
            [this, connection] { remove(connection); });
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
