#pragma once

#include "RelayTunnelSettings.h"

#include <QList>
#include <QNetworkRequest>
#include <QObject>
#include <QTimer>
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

    /// Takes over an accepted local connection and gives it a spare tunnel, or opens one of
    /// its own (on the worker's thread). The caller has counted it in already (expect()).
    void adopt(qintptr descriptor);
    /// Keeps `count` spare tunnels open from now on (on the worker's thread).
    void keepSpares(int count);
    /// Ends every tunnel, spares included, and keeps no more spares: the local connections,
    /// then each WebSocket with `code`. When it returns the tunnels and their sockets are gone
    /// (on the worker's thread).
    void endAll(QWebSocketProtocol::CloseCode code);
    /// Bytes held in the sockets of this worker's tunnels (on the worker's thread).
    qint64 bufferedBytes() const;

    /// Counts a connection that has been handed to adopt() but may not have arrived yet.
    void expect() { ++m_count; }
    /// Tunnels handed to this worker and not yet finished; readable from any thread.
    int connectionCount() const { return m_count.load(); }
    /// Spare tunnels that are ready to take a connection; readable from any thread.
    int spareCount() const { return m_spares.load(); }

private:
    void remove(RelayTunnelConnection* connection);
    RelayTunnelConnection* takeSpare();
    /// Opens spares until there are as many as wanted, unless a retry is pending.
    void replenish();
    void spareEnded(const RelayTunnelConnection* spare);
    void countSpares();

    const QNetworkRequest m_tunnelRequest;
    /// What spares open: the same, asking the relay to connect late.
    const QNetworkRequest m_spareRequest;
    const RelayTunnelSettings m_settings;
    QList<RelayTunnelConnection*> m_connections;
    std::atomic<int> m_count{0};
    std::atomic<int> m_spares{0};
    int m_spareTarget = 0;
    std::chrono::milliseconds m_retryDelay;
    /// Runs while spares wait to be opened again after failures.
    QTimer m_retryTimer;
};
