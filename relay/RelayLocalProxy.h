#pragma once

#include "RelayRoute.h"
#include "RelayTunnelSettings.h"

#include <QList>
#include <QNetworkRequest>
#include <QObject>
#include <QPointer>

class QTcpServer;
class RelayTunnelConnection;

/// The local end of a preview reached through the relay: a listener on this computer's
/// loopback interface whose every connection is carried to the build host over its own
/// tunnel WebSocket.
class RelayLocalProxy : public QObject, public PreviewProxy {
    Q_OBJECT
public:
    /// `tunnelRequest` is the authorized "/v1/tunnel?port=N" request each connection opens.
    explicit RelayLocalProxy(QNetworkRequest tunnelRequest, RelayTunnelSettings settings = {},
                             QObject* parent = nullptr);
    ~RelayLocalProxy() override;

    /// Listens on 127.0.0.1:`localPort` (0: any free port). Throws VekError::invalidResponse()
    /// for a port outside 0 to 65535, and PlatformError when it cannot listen.
    void start(qint64 localPort);
    /// Closes the listener, ends every local connection and closes every tunnel with 1001.
    void stop() override;

    /// The port listened on, or 0.
    quint16 serverPort() const;
    /// Connections accepted and not yet finished.
    int connectionCount() const;
    /// Bytes held in the sockets of all connections.
    qint64 bufferedBytes() const;

private:
    void accept();

    const QNetworkRequest m_tunnelRequest;
    const RelayTunnelSettings m_settings;
    QPointer<QTcpServer> m_listener;
    QList<QPointer<RelayTunnelConnection>> m_connections;
};
