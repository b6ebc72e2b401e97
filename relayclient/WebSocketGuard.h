#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QPointer>

class QWebSocket;

/// What a relay may make one of our WebSockets do before it is dropped.
struct WebSocketLimits {
    /// Bytes the socket may have queued to send. The socket answers every ping by itself; a
    /// peer that pings without reading piles the answers up here, ahead of any close frame.
    qint64 maxQueuedBytes = 4 * 1024 * 1024;
    /// Pings the peer may send in one second. Keep-alive pings come seconds apart; a peer
    /// that sends more is flooding the connection.
    int maxPingsPerSecond = 20;
};

/// Drops a WebSocket whose peer floods it with pings or leaves its answers unread: past a
/// limit the socket is aborted (a close frame would only queue behind the answers) and
/// tripped() is emitted.
class WebSocketGuard : public QObject {
    Q_OBJECT
public:
    WebSocketGuard(QWebSocket* socket, WebSocketLimits limits, QObject* parent = nullptr);

    /// Whether the guard sees the socket's incoming pings, and what the socket refuses; without
    /// them it can limit nothing.
    bool watchesPings() const { return m_watching; }
    bool hasTripped() const { return m_tripped; }
    /// Whether the socket itself refused what the peer sent (a frame it cannot read, text that
    /// is not UTF-8, a message past its limit) and is closing because of it. The close code and
    /// reason are then the socket's own, not the peer's.
    bool refusedInput() const { return m_refusedInput; }

Q_SIGNALS:
    /// The socket went past a limit and has been aborted.
    void tripped();

private Q_SLOTS:
    void pinged();
    void inputRefused();

private:
    void trip();

    QPointer<QWebSocket> m_socket;
    const WebSocketLimits m_limits;
    QElapsedTimer m_window;
    int m_pingsInWindow = 0;
    bool m_watching = false;
    bool m_tripped = false;
    bool m_refusedInput = false;
};
