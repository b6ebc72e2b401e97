#pragma once

#include <QAbstractSocket>
#include <QObject>
#include <QPointer>
#include <QTimer>

#include <chrono>

class QWebSocket;

/// Flow control for what a QWebSocket receives.
///
/// QtWebSockets 6.4 drains its transport socket as fast as data arrives and has no way to
/// pause, so a slow consumer of its messages would make it buffer without limit. The gate
/// bounds the transport's read buffer and, while held, keeps the WebSocket from draining it:
/// the buffer fills, the transport stops reading, and the peer's TCP window holds the peer
/// back. While held, the transport's signals (and so the WebSocket's bytesWritten and
/// disconnected) are held as well: the gate ticks while held so that its user can look at
/// bytesToWrite() itself, and after a release it reports a transport that ended meanwhile.
class WebSocketReadGate : public QObject {
    Q_OBJECT
public:
    /// Controls `socket`. For a client socket the transport is found once it is connected
    /// (attach()); a server-side socket's transport is passed here.
    WebSocketReadGate(QWebSocket* socket, std::chrono::milliseconds pollInterval,
                      QObject* parent = nullptr);

    /// Finds the client socket's transport, or takes `transport`. Returns whether there is
    /// one; without it the gate never holds.
    bool attach(QAbstractSocket* transport = nullptr);

    /// Stops the WebSocket from reading more messages. Messages already being delivered
    /// finish, so at most one read buffer more arrives.
    void hold();
    /// Lets the WebSocket read again and delivers what the transport buffered meanwhile.
    void release();
    /// Lets the WebSocket read once what the transport has buffered, then holds again.
    void releaseOnce();
    bool isHeld() const { return m_held; }

    /// Bytes the transport has read but the WebSocket has not yet taken.
    qint64 bufferedBytes() const;

    /// Sizes the transport's read buffer for frames up to `maxFrameSize`: a frame must fit
    /// whole, or the WebSocket would wait for it forever.
    static qint64 readBufferSizeFor(qint64 maxFrameSize) { return maxFrameSize + 14; }

Q_SIGNALS:
    /// While held, every poll interval: bytesWritten is held too, so look at bytesToWrite().
    void heldTick();
    /// After a release: the transport ended while it was held, which the WebSocket did not
    /// see. Every message it had received has been delivered.
    void transportEnded();

private:
    void stopIdleTimers();

    QPointer<QWebSocket> m_socket;
    QPointer<QAbstractSocket> m_transport;
    QTimer m_poll;
    bool m_held = false;
};
