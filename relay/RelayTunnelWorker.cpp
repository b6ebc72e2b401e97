#include "RelayTunnelWorker.h"

#include "RelayTunnelConnection.h"

#include <QTcpSocket>

#include <utility>

#include <unistd.h>

RelayTunnelWorker::RelayTunnelWorker(QNetworkRequest tunnelRequest, RelayTunnelSettings settings)
    : m_tunnelRequest(std::move(tunnelRequest))
    , m_settings(settings) {}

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
    auto* connection = new RelayTunnelConnection(local, m_tunnelRequest, m_settings, this);
    m_connections.append(connection);
    // A pair that has closed both ways is dropped rather than kept until the proxy stops.
    connect(connection, &RelayTunnelConnection::finished, this,
            [this, connection] { remove(connection); });
}

void RelayTunnelWorker::remove(RelayTunnelConnection* connection) {
    if (!m_connections.removeOne(connection))
        return;
    --m_count;
    connection->deleteLater();
}

void RelayTunnelWorker::endAll(QWebSocketProtocol::CloseCode code) {
    const auto connections = std::exchange(m_connections, {});
    for (RelayTunnelConnection* connection : connections) {
        connection->disconnect(this);
        connection->shutdown(code);
        // Deleting the pair closes its sockets now; what they still had queued (the close
        // frame) is pushed out first.
        delete connection;
        --m_count;
    }
}

qint64 RelayTunnelWorker::bufferedBytes() const {
    qint64 bytes = 0;
    for (const RelayTunnelConnection* connection : m_connections)
        bytes += connection->bufferedBytes();
    return bytes;
}
