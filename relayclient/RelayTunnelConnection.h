#pragma once

#include "relayclient/RelayTunnelSettings.h"

#include <QNetworkRequest>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QWebSocketProtocol>

class QAbstractSocket;
class QTcpSocket;
class RelayPinCheck;
class QWebSocket;
class WebSocketGuard;
class WebSocketReadGate;

/// One local connection of the relay local proxy and the tunnel WebSocket that carries it.
///
/// The WebSocket opens with the tunnel request; the relay's first text message containing
/// "ready" (with the quotation marks) starts the relaying, and whatever it sent before is
/// dropped. Nothing is taken from the local connection before that. Then every local read of
/// at most maximumMessageSize bytes goes out as one binary message, and the bytes of the
/// relay's messages are written to the local connection. The WebSocket opens, reads and closes
/// the connection and answers pings; the data frames to the relay are built here and written
/// straight onto its transport, masked a word at a time. Each side is held back while the
/// other has more than maxPendingBytes unsent. A pair whose relay is not ready in time, or
/// whose local client leaves before that, or whose relay sends more than
/// RelayTunnelSettings::maxBytesBeforeReady before it, is ended, and so is one whose relay
/// stops taking bytes.
///
/// A spare is a pair opened without a local connection: it waits, ready, until attach() gives
/// it one, and ends when anything comes from the relay before that, or after
/// RelayTunnelSettings::spareMaxIdle.
class RelayTunnelConnection : public QObject {
    Q_OBJECT
public:
    /// Takes `local` over and opens the WebSocket for `tunnelRequest`; without `local`, a
    /// spare.
    RelayTunnelConnection(QTcpSocket* local, const QNetworkRequest& tunnelRequest,
                          const RelayTunnelSettings& settings, QObject* parent = nullptr);
    ~RelayTunnelConnection() override;

    /// The most bytes one message to the relay carries.
    static constexpr qint64 maximumMessageSize = 65536;

    /// Ends the local connection, then closes the WebSocket with `code`.
    void shutdown(QWebSocketProtocol::CloseCode code);
    bool isEnded() const { return m_state == State::Ended; }
    /// A spare that can still take a local connection.
    bool isSpare() const { return !m_attached && m_state != State::Ended; }
    /// A spare that the relay has declared ready.
    bool isReadySpare() const { return isSpare() && m_wasReady; }
    /// The relay said it was ready.
    bool wasReady() const { return m_wasReady; }
    /// The relay said, when it was ready, that it connects to the preview only once bytes
    /// arrive.
    bool connectsLate() const { return m_connectsLate; }
    /// A spare that was ended because no connection took it in time.
    bool livedOut() const { return m_livedOut; }
    /// A local connection was given to this pair.
    bool isAttached() const { return m_attached; }
    /// Gives a spare its local connection; relaying starts at once when the relay was ready.
    void attach(QTcpSocket* local);
    /// Bytes held in this tunnel's sockets, both ways.
    qint64 bufferedBytes() const;
    /// Makes closing `socket` reset the connection.
    static void resetOnClose(QTcpSocket& socket);
    /// Takes the local connection back, as it is, from a pair that was turned away: nothing
    /// of it has been read, and another tunnel can carry it.
    QTcpSocket* releaseLocal();

Q_SIGNALS:
    /// Both sockets are closed; the object is no longer needed.
    void finished();
    /// The relay declared this pair ready.
    void ready();
    /// The relay turned the tunnel away for now, as it has as many open as it allows (429).
    /// The pair ends next; releaseLocal() keeps its local connection from going with it.
    void refusedAsFull();

private:
    enum class State { Opening, WaitingForReady, Relaying, Ended };

    void opened();
    void socketFailed();
    void waitTimedOut();
    void textReceived(const QString& text);
    void binaryReceived(const QByteArray& data);
    void relayEnded();
    /// Counts what the relay sent before it was ready, and ends a pair it floods.
    void discardBeforeReady(qint64 bytes);
    /// The relay has read what was sent to it: anything from it after the local client's
    /// first bytes went out.
    void relayAnswered();
    /// Makes the end of the local connection a reset, so that its client learns that its
    /// request went nowhere rather than read an answer that ended early.
    void resetLocalOnEnd();

    void startRelaying();
    void pumpLocal();
    void writeLocal(const QByteArray& data);
    void localWritten();
    void localEnded();
    void localFailed();

    /// Ends the pair: the local connection by `abortLocal` or after its last bytes, and the
    /// WebSocket with `code`.
    void end(QWebSocketProtocol::CloseCode code, bool abortLocal);
    /// Reads `size` bytes of the local client and sends them as one binary message.
    bool sendToRelay(qint64 size);
    /// Bytes queued for the relay and not yet handed to the kernel, frame headers included.
    qint64 relayBytesToWrite() const;
    /// Bytes of the local client that have left for the relay, give or take frame headers.
    qint64 sentToRelay() const;
    void checkFinished();

    const RelayTunnelSettings m_settings;
    QPointer<QTcpSocket> m_local;
    QPointer<QWebSocket> m_socket;
    /// The WebSocket's TCP (or TLS) socket, once it is open; the data frames go onto it.
    QPointer<QAbstractSocket> m_transport;
    /// The WebSocket has begun its closing handshake: no data frame may follow its close.
    bool m_closing = false;
    WebSocketReadGate* m_gate = nullptr;
    WebSocketGuard* m_guard = nullptr;
    /// Runs while the WebSocket opens, while the relay is not yet ready, while bytes wait for
    /// the relay, and while an ended pair's sockets close.
    QTimer m_waitTimer;
    State m_state = State::Opening;
    qint64 m_queuedForRelay = 0;
    qint64 m_discardedBeforeReady = 0;
    /// sentToRelay() when the wait for the relay to take bytes began.
    qint64 m_sentMark = 0;
    bool m_localEnded = false;
    bool m_socketClosed = false;
    bool m_finished = false;
    /// Whether the connection to the relay stood, so a refused upgrade can be told apart.
    bool m_relayReached = false;
    /// Watches the handshake against the relay's pin; none without a pin.
    QPointer<RelayPinCheck> m_pinCheck;
    bool m_attached = false;
    bool m_wasReady = false;
    bool m_connectsLate = false;
    /// The relay answered after the local client's first bytes; until then m_takeTimer runs.
    bool m_relayAnswered = false;
    QTimer m_takeTimer;
    /// A ping went out to see whether the relay reads; its answer comes once it has read up
    /// to there.
    bool m_pinged = false;
    bool m_livedOut = false;
    /// Ends a spare that no connection took in time.
    QTimer m_spareTimer;
};
