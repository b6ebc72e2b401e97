#pragma once

#include "relayclient/RelayTunnelSettings.h"

#include <QList>
#include <QNetworkRequest>
#include <QObject>
#include <QTimer>
#include <QWebSocketProtocol>

#include <atomic>

#include <QPointer>

#include <chrono>
#include <deque>
#include <mutex>

class QTcpSocket;
class RelayTunnelConnection;

/// Whether the relay lets the proxy's tunnels in; shared by the proxy's workers on all their
/// threads. Once the relay has turned a tunnel away (it has as many open as it allows), local
/// connections wait, and one tunnel at a time asks again: as soon as one of the proxy's own
/// tunnels has ended, else after a pause that grows, and never before the last one asking was
/// answered. A tunnel that the relay lets in opens the way for all.
class RelayTunnelGate {
public:
    using Clock = std::chrono::steady_clock;
    RelayTunnelGate(std::chrono::milliseconds firstPause, std::chrono::milliseconds longestPause);

    enum class Admission {
        Open,
        /// The relay turns tunnels away; this one may ask again, and then reports letIn(),
        /// refused(true) or askFailed().
        Ask,
        Wait,
    };
    /// Whether a tunnel may be opened now.
    Admission admit();
    bool isRefusing() const;
    /// A tunnel was let in; `asked`: the one that Admission::Ask let through.
    void letIn(bool asked);
    /// A tunnel was refused; `asked`: the one that Admission::Ask let through.
    void refused(bool asked);
    /// The tunnel that asked ended without an answer either way.
    void askFailed();
    /// Connections that wait, across all workers, grew or shrank by `change`.
    void waiting(int change);
    /// One of the proxy's tunnels ended: the relay has room for another.
    void tunnelEnded();

private:
    mutable std::mutex m_lock;
    bool m_refusing = false;
    bool m_asking = false;
    int m_waiting = 0;
    Clock::time_point m_nextAsk;
    const std::chrono::milliseconds m_firstPause;
    const std::chrono::milliseconds m_longestPause;
    std::chrono::milliseconds m_pause;
};

/// The tunnels of a relay local proxy that run on one worker thread. The object lives in that
/// thread; the proxy reaches it only through queued calls, except for the count, which any
/// thread may read.
class RelayTunnelWorker : public QObject {
    Q_OBJECT
public:
    RelayTunnelWorker(QNetworkRequest tunnelRequest, RelayTunnelSettings settings,
                      std::shared_ptr<RelayTunnelGate> gate);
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
    /// Gives `local` a tunnel of its own; `asking`: the one the gate let ask the relay.
    void openTunnel(QTcpSocket* local, bool asking);
    /// Holds `local` until the relay lets tunnels in again, or until its wait has run out.
    void wait(QTcpSocket* local, bool first);
    /// Opens tunnels for the waiting connections as far as the gate lets them, and resets
    /// those whose wait has run out.
    void admitWaiting();
    RelayTunnelConnection* takeSpare();
    /// Opens spares until there are as many as wanted, unless a retry is pending.
    void replenish();
    void spareEnded(const RelayTunnelConnection* spare);
    void countSpares();

    const QNetworkRequest m_tunnelRequest;
    const std::shared_ptr<RelayTunnelGate> m_gate;
    /// Local connections waiting for the relay to let tunnels in, oldest first.
    std::deque<QPointer<QTcpSocket>> m_waiting;
    /// Runs while connections wait.
    QTimer m_waitTimer;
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
