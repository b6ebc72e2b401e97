#pragma once

#include "core/RelayRoute.h"
#include "relayclient/RelayTunnelSettings.h"

#include <QNetworkRequest>
#include <QObject>
#include <QPointer>

#include <functional>
#include <memory>
#include <vector>

class QTcpServer;
class QThread;
class RelayTunnelWorker;

/// The local end of a preview reached through the relay: a listener on this computer's
/// loopback interface whose every connection is carried to the build host over its own
/// tunnel WebSocket.
///
/// The listener runs on the thread that owns the proxy; the tunnels run on a few worker
/// threads of the proxy's own (RelayTunnelSettings::workerThreads), so that bulk transfers
/// neither hold up that thread nor share one core. Each accepted connection goes to the least
/// busy worker and stays there. Call the proxy's functions from the thread that owns it.
///
/// While it listens, the proxy keeps RelayTunnelSettings::spareTunnels tunnels open ahead of
/// time and gives one that the relay has declared ready to each new connection, which then
/// starts without waiting for a WebSocket; without one, a connection opens its own tunnel.
/// The spare that replaces a taken one is opened by another worker than the one the
/// connection goes to, when there is another, so that setting it up does not hold up the
/// connection's first bytes. stop() ends the spares too.
class RelayLocalProxy : public QObject, public PreviewProxy {
    Q_OBJECT
public:
    /// `tunnelRequest` is the authorized "/v1/tunnel?port=N" request each connection opens.
    explicit RelayLocalProxy(QNetworkRequest tunnelRequest, RelayTunnelSettings settings = {},
                             QObject* parent = nullptr);
    ~RelayLocalProxy() override;

    /// Listens on 127.0.0.1:`localPort` (0: any free port). Throws VekError::configuration()
    /// for a port outside 0 to 65535, and PlatformError when it cannot listen.
    void start(qint64 localPort);
    /// Closes the listener, ends every local connection and closes every tunnel with 1001.
    /// Returns once every tunnel and its sockets are gone.
    void stop() override;
    std::exception_ptr failure() const override;
    void whenTurnedAway(std::function<void()> handler) override;

    /// The port listened on, or 0.
    quint16 serverPort() const;
    /// Connections accepted and not yet finished.
    int connectionCount() const;
    /// Spare tunnels ready to take the next connections.
    int readySpareCount() const;
    /// Bytes held in the sockets of all connections.
    qint64 bufferedBytes() const;

    /// The number of worker threads the tunnels run on.
    int workerCount() const { return int(m_workers.size()); }
    /// How many spares each worker keeps open, in the order of the workers.
    const std::vector<int>& spareTargets() const { return m_spareTargets; }

private:
    void accept(qintptr descriptor);
    void reportTurnedAway();
    /// Asks worker number `worker` to keep `spares` spares from now on.
    void setSpareTarget(size_t worker, int spares);

    const QNetworkRequest m_tunnelRequest;
    const RelayTunnelSettings m_settings;
    QPointer<QTcpServer> m_listener;
    std::vector<std::unique_ptr<QThread>> m_threads;
    /// One per thread, living there.
    std::vector<RelayTunnelWorker*> m_workers;
    /// The spares each worker is asked to keep; they move to the worker that opens a
    /// replacement.
    std::vector<int> m_spareTargets;
    std::function<void()> m_turnedAwayHandler;
    bool m_turnedAwayReported = false;
};
