#pragma once

#include "RelayTunnelSettings.h"

#include <QList>
#include <QNetworkRequest>
#include <QObject>
#include <QWebSocketProtocol>

#include <atomic>

class RelayTunnelConnection;

/// The tunnels of a relay local proxy that run on one worker thread. The object lives in that
/// thread; the proxy reaches it only through queued calls, except for the count, which any
/// thread may read.
class RelayTunnelWorker : public QObject {
    Q_OBJECT
public:
    RelayTunnelWorker(QNetworkRequest tunnelRequest, RelayTunnelSettings settings);
    ~RelayTunnelWorker() override;

    /// Takes over an accepted local connection and opens its tunnel (on the worker's thread).
    /// The caller has counted it in already (expect()).
    void adopt(qintptr descriptor);
    /// Ends every tunnel: the local connections, then each WebSocket with `code`. When it
    /// returns the tunnels and their sockets are gone (on the worker's thread).
    void endAll(QWebSocketProtocol::CloseCode code);
    /// Bytes held in the sockets of this worker's tunnels (on the worker's thread).
    qint64 bufferedBytes() const;

    /// Counts a connection that has been handed to adopt() but may not have arrived yet.
    void expect() { ++m_count; }
    /// Tunnels handed to this worker and not yet finished; readable from any thread.
    int connectionCount() const { return m_count.load(); }

private:
    void remove(RelayTunnelConnection* connection);

    const QNetworkRequest m_tunnelRequest;
    const RelayTunnelSettings m_settings;
    QList<RelayTunnelConnection*> m_connections;
    std::atomic<int> m_count{0};
};
