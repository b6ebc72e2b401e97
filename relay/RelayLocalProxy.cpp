#include "RelayLocalProxy.h"

#include "RelayTunnelConnection.h"
#include "VekError.h"

#include <QTcpServer>
#include <QTcpSocket>

#include <utility>

// The listener, the connections and their WebSockets all deliver their signals on the main
// thread's event loop, so the list of connections needs no lock. Handlers are connected with
// this proxy as their context: once it is gone, none of them runs.

RelayLocalProxy::RelayLocalProxy(QNetworkRequest tunnelRequest, RelayTunnelSettings settings,
                                 QObject* parent)
    : QObject(parent)
    , m_tunnelRequest(std::move(tunnelRequest))
    , m_settings(settings) {}

RelayLocalProxy::~RelayLocalProxy() {
    stop();
}

void RelayLocalProxy::start(qint64 localPort) {
    if (localPort < 0 || localPort > 65535)
        throw VekError::invalidResponse();
    auto* listener = new QTcpServer(this);
    if (!listener->listen(QHostAddress::LocalHost, quint16(localPort))) {
        const QString failure = listener->errorString();
        delete listener;
        throw PlatformError(failure);
    }
    if (m_listener)
        m_listener->close();
    m_listener = listener;
    connect(listener, &QTcpServer::newConnection, this, &RelayLocalProxy::accept);
}

void RelayLocalProxy::stop() {
    if (m_listener)
        m_listener->close();
    const auto connections = std::exchange(m_connections, {});
    for (const auto& connection : connections) {
        if (!connection)
            continue;
        connection->disconnect(this);
        connection->shutdown(QWebSocketProtocol::CloseCodeGoingAway);
        connection->deleteLater();
    }
}

quint16 RelayLocalProxy::serverPort() const {
    return m_listener && m_listener->isListening() ? m_listener->serverPort() : 0;
}

int RelayLocalProxy::connectionCount() const {
    return int(m_connections.size());
}

qint64 RelayLocalProxy::bufferedBytes() const {
    qint64 bytes = 0;
    for (const auto& connection : m_connections)
        if (connection)
            bytes += connection->bufferedBytes();
    return bytes;
}

void RelayLocalProxy::accept() {
    if (!m_listener)
        return;
    while (QTcpSocket* local = m_listener->nextPendingConnection()) {
        auto* connection = new RelayTunnelConnection(local, m_tunnelRequest, m_settings, this);
        m_connections.append(connection);
        // A pair that has closed both ways is dropped rather than kept until stop().
        connect(connection, &RelayTunnelConnection::finished, this, [this, connection] {
            m_connections.removeOne(connection);
            connection->deleteLater();
        });
    }
}
