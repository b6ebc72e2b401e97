#include "relayclient/RelayTunnelConnection.h"

#include "relayclient/RelayError.h"
#include "relayclient/RelayPinCheck.h"
#include "relayclient/WebSocketFrame.h"
#include "relayclient/WebSocketGuard.h"
#include "relayclient/WebSocketInternals.h"
#include "relayclient/WebSocketReadGate.h"

#include <QDeadlineTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpSocket>
#include <QWebSocket>

#include <algorithm>

#include <sys/socket.h>

// Everything here runs on the event loop of the thread the pair lives in: the sockets' signals
// are delivered one at a time, so the pair's state needs no lock.

RelayTunnelConnection::RelayTunnelConnection(QTcpSocket* local,
                                             const QNetworkRequest& tunnelRequest,
                                             const RelayTunnelSettings& settings, QObject* parent)
    : QObject(parent)
    , m_settings(settings)
    , m_socket(new QWebSocket(QString(), QWebSocketProtocol::VersionLatest, this)) {
    if (local)
        attach(local);
    else {
        m_spareTimer.setSingleShot(true);
        connect(&m_spareTimer, &QTimer::timeout, this, [this] {
            if (!isSpare())
                return;
            m_livedOut = true;
            end(QWebSocketProtocol::CloseCodeNormal, true);
        });
        m_spareTimer.start(settings.spareMaxIdle);
    }

    m_socket->setMaxAllowedIncomingFrameSize(quint64(settings.maxIncomingMessageSize));
    m_socket->setMaxAllowedIncomingMessageSize(quint64(settings.maxIncomingMessageSize));
    m_socket->setReadBufferSize(
        WebSocketReadGate::readBufferSizeFor(settings.maxIncomingMessageSize));
    m_gate = new WebSocketReadGate(m_socket, settings.heldPollInterval, this);
    m_guard = new WebSocketGuard(m_socket, settings.socketLimits, this);
    connect(m_guard, &WebSocketGuard::tripped, this, [this] {
        // The relay floods or stopped reading: nothing more is sent to it.
        m_socketClosed = true;
        end(QWebSocketProtocol::CloseCodeNormal, true);
    });
    connect(m_socket, &QWebSocket::connected, this, &RelayTunnelConnection::opened);
    connect(m_socket, &QWebSocket::textMessageReceived, this, &RelayTunnelConnection::textReceived);
    connect(m_socket, &QWebSocket::binaryMessageReceived, this,
            &RelayTunnelConnection::binaryReceived);
    connect(m_socket, &QWebSocket::aboutToClose, this, [this] { m_closing = true; });
    connect(m_socket, &QWebSocket::disconnected, this, &RelayTunnelConnection::relayEnded);
    connect(m_socket, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), this,
            &RelayTunnelConnection::socketFailed);
    connect(m_gate, &WebSocketReadGate::heldTick, this, [this] {
        pumpLocal();
        localWritten();
    });
    connect(m_gate, &WebSocketReadGate::transportEnded, this, &RelayTunnelConnection::relayEnded);

    m_waitTimer.setSingleShot(true);
    connect(&m_waitTimer, &QTimer::timeout, this, &RelayTunnelConnection::waitTimedOut);
    // A relay that said it was ready and then reads nothing would hold the client's request
    // for as long as the client waits: its tunnel ends, and the client learns at once.
    m_takeTimer.setSingleShot(true);
    connect(&m_takeTimer, &QTimer::timeout, this, [this] {
        if (m_state != State::Relaying)
            return;
        // Nothing came back in the first half: the answer to a ping shows whether the relay
        // reads at all. Only then, as anything the relay sends after the local client has
        // gone makes the kernel reset the connection, and drop what the relay has not read.
        if (!m_pinged) {
            m_pinged = true;
            m_socket->ping();
            m_takeTimer.start(m_settings.takeTimeout / 2);
            return;
        }
        resetLocalOnEnd();
        m_socketClosed = true;
        m_socket->abort();
        end(QWebSocketProtocol::CloseCodeNormal, true);
    });
    connect(m_socket, &QWebSocket::pong, this, &RelayTunnelConnection::relayAnswered);
    m_waitTimer.start(settings.handshakeTimeout);
    // A relay whose certificate does not match its pin fails the handshake like any other.
    m_pinCheck = RelayPinCheck::watch(*m_socket, tunnelRequest);
    m_socket->open(tunnelRequest);
    if (QAbstractSocket* transport = webSocketTransport(*m_socket))
        connect(transport, &QAbstractSocket::connected, this, [this] { m_relayReached = true; });
}

void RelayTunnelConnection::attach(QTcpSocket* local) {
    m_attached = true;
    m_spareTimer.stop();
    m_local = local;
    local->setParent(this);
    // What the local client sends before the relay is ready, or while the relay is slow,
    // waits here and then in the kernel, which holds the client back.
    local->setReadBufferSize(maximumMessageSize);
    // Previews answer many small requests; do not hold their bytes back to fill segments.
    local->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    connect(local, &QTcpSocket::readyRead, this, &RelayTunnelConnection::pumpLocal);
    connect(local, &QTcpSocket::bytesWritten, this, &RelayTunnelConnection::localWritten);
    connect(local, &QTcpSocket::disconnected, this, &RelayTunnelConnection::localEnded);
    connect(local, &QTcpSocket::errorOccurred, this, [this](QAbstractSocket::SocketError error) {
        // The client closing its end comes as an error too; disconnected() handles that.
        if (error != QAbstractSocket::RemoteHostClosedError)
            localFailed();
    });
    if (m_state == State::Relaying)
        pumpLocal();
}

QTcpSocket* RelayTunnelConnection::releaseLocal() {
    QTcpSocket* local = m_local;
    if (!local || m_state == State::Relaying)
        return nullptr;
    local->disconnect(this);
    local->setParent(nullptr);
    m_local = nullptr;
    return local;
}

RelayTunnelConnection::~RelayTunnelConnection() {
    // Going away with the proxy: no handler may run on a half-destroyed pair.
    if (m_local)
        m_local->disconnect(this);
    if (m_socket)
        m_socket->disconnect(this);
    m_gate->disconnect(this);
    m_gate->release();
    if (m_socket && !m_socketClosed && m_socket->state() == QAbstractSocket::ConnectedState)
        m_socket->close(QWebSocketProtocol::CloseCodeGoingAway, QString());
    // The sockets go with this object: hand the kernel what is queued (the close frame comes
    // last) rather than drop it, waiting a little for a relay that is reading.
    if (m_socket && !m_socketClosed) {
        if (QAbstractSocket* transport = webSocketTransport(*m_socket)) {
            const QDeadlineTimer deadline(m_settings.drainTimeout);
            transport->flush();
            // A closing transport still writes out what it holds before it lets go.
            while (transport->bytesToWrite() > 0 &&
                   transport->state() != QAbstractSocket::UnconnectedState &&
                   transport->waitForBytesWritten(int(deadline.remainingTime()))) {
            }
        }
    }
    if (m_local)
        m_local->abort();
}

void RelayTunnelConnection::shutdown(QWebSocketProtocol::CloseCode code) {
    if (m_state != State::Ended) {
        end(code, true);
        return;
    }
    // Ended before: make sure nothing lingers.
    if (m_local)
        m_local->abort();
    if (m_socket && !m_socketClosed && m_socket->state() == QAbstractSocket::ConnectedState)
        m_socket->close(code, QString());
}

qint64 RelayTunnelConnection::relayBytesToWrite() const {
    if (m_transport)
        return m_transport->bytesToWrite();
    return m_socket ? m_socket->bytesToWrite() : 0;
}

qint64 RelayTunnelConnection::sentToRelay() const {
    // Frame headers and answers to pings make this a little less than the bytes relayed.
    return m_queuedForRelay - relayBytesToWrite();
}

bool RelayTunnelConnection::sendToRelay(qint64 size) {
    // The client's bytes are read once, into the frame that carries them.
    ClientFrame frame(size, WebSocketOpCode::Binary);
    if (m_local->read(frame.payload(), size) != size)
        return false;
    if (!m_transport) {
        // Without a transport of its own to write to, the WebSocket frames the bytes itself.
        return m_socket->sendBinaryMessage(QByteArray::fromRawData(frame.payload(), size)) ==
               size;
    }
    frame.mask();
    // The WebSocket writes each of its own frames (answers to pings, the close frame) whole
    // and on this thread, so a frame written here never lands inside one of them.
    return m_transport->write(frame.bytes()) == frame.bytes().size();
}

qint64 RelayTunnelConnection::bufferedBytes() const {
    qint64 bytes = m_gate->bufferedBytes();
    if (m_local)
        bytes += m_local->bytesToWrite() + m_local->bytesAvailable();
    return bytes + relayBytesToWrite();
}

void RelayTunnelConnection::opened() {
    m_waitTimer.stop();
    if (m_state != State::Opening)
        return;
    m_state = State::WaitingForReady;
    m_gate->attach();
    m_transport = webSocketTransport(*m_socket);
    if (m_transport) {
        // The relay's side carries the same small requests and answers as the local one.
        m_transport->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        connect(m_transport, &QAbstractSocket::bytesWritten, this,
                &RelayTunnelConnection::pumpLocal);
    } else {
        connect(m_socket, &QWebSocket::bytesWritten, this, &RelayTunnelConnection::pumpLocal);
    }
    m_waitTimer.start(m_settings.readyTimeout);
}

void RelayTunnelConnection::socketFailed() {
    // A refused handshake reports only this and leaves the socket connecting.
    if (m_socket && m_socket->state() != QAbstractSocket::ConnectedState) {
        const RelayError failure = RelayError::openingFailed(*m_socket, m_relayReached);
        bool turnedAway = false;
        if (failure.category() == RelayError::Category::CredentialRefused &&
            m_settings.credentialRefused) {
            m_settings.credentialRefused->store(true);
            turnedAway = true;
        }
        if (m_pinCheck && m_pinCheck->certificateChanged() && m_settings.certificateChanged) {
            m_settings.certificateChanged->store(true);
            turnedAway = true;
        }
        if (turnedAway && m_settings.turnedAway)
            m_settings.turnedAway();
        if (failure.category() == RelayError::Category::Refused &&
            failure.detail() == QLatin1String("429"))
            Q_EMIT refusedAsFull();
        m_socketClosed = true;
        m_socket->abort();
        end(QWebSocketProtocol::CloseCodeNormal, false);
    }
}

void RelayTunnelConnection::waitTimedOut() {
    if (m_state == State::Opening && m_socket) {
        m_socketClosed = true;
        m_socket->abort();
        end(QWebSocketProtocol::CloseCodeNormal, false);
    } else if (m_state == State::WaitingForReady) {
        // The far end never came up; the client has had nothing and gets nothing.
        end(QWebSocketProtocol::CloseCodeNormal, true);
    } else if (m_state == State::Relaying && m_socket && relayBytesToWrite() > 0) {
        if (sentToRelay() > m_sentMark) {
            m_sentMark = sentToRelay();
            m_waitTimer.start(m_settings.stallTimeout);
            return;
        }
        // The relay has taken nothing for a whole time-out: it is stuck, and whatever would
        // close the WebSocket would be stuck behind the unsent bytes.
        m_socketClosed = true;
        m_socket->abort();
        end(QWebSocketProtocol::CloseCodeNormal, true);
    } else if (m_state == State::Ended) {
        // A relay that never answers the close frame must not keep the WebSocket open. The
        // local client still takes what was written to it, at its own pace.
        m_socketClosed = true;
        if (m_socket)
            m_socket->abort();
        checkFinished();
    }
}

void RelayTunnelConnection::textReceived(const QString& text) {
    if (m_state == State::WaitingForReady) {
        if (text.contains(QLatin1String("\"ready\""))) {
            m_connectsLate = QJsonDocument::fromJson(text.toUtf8())
                                 .object()
                                 .value(QLatin1String("connect"))
                                 .toString() == QLatin1String("late");
            startRelaying();
        } else {
            discardBeforeReady(text.size());
        }
        return;
    }
    if (m_state == State::Relaying) {
        relayAnswered();
        writeLocal(text.toUtf8());
    }
}

void RelayTunnelConnection::binaryReceived(const QByteArray& data) {
    // Before ready, binary messages are dropped like any text that is not ready.
    if (m_state == State::WaitingForReady)
        discardBeforeReady(data.size());
    else if (m_state == State::Relaying) {
        relayAnswered();
        writeLocal(data);
    }
}

void RelayTunnelConnection::relayAnswered() {
    m_relayAnswered = true;
    m_takeTimer.stop();
}

void RelayTunnelConnection::discardBeforeReady(qint64 bytes) {
    m_discardedBeforeReady += bytes;
    if (m_discardedBeforeReady <= m_settings.maxBytesBeforeReady)
        return;
    // Reading on would cost the whole wait for ready, and a spare its whole idle age, for
    // bytes nobody can use. Nothing more is sent to a relay that floods; its socket is
    // dropped once the frame reader has returned.
    m_socketClosed = true;
    end(QWebSocketProtocol::CloseCodeNormal, true);
    QMetaObject::invokeMethod(
        this,
        [this] {
            if (m_socket)
                m_socket->abort();
        },
        Qt::QueuedConnection);
}

void RelayTunnelConnection::relayEnded() {
    m_socketClosed = true;
    // The relay is gone: the local client still gets what was already written to it. A relay
    // that could not reach the preview says so with its close code: the client's request
    // went nowhere, and a reset tells it so rather than an empty answer.
    const bool unreached = m_socket && m_socket->closeCode() == kLateConnectFailedCode;
    if (unreached)
        resetLocalOnEnd();
    end(QWebSocketProtocol::CloseCodeNormal, unreached);
}

void RelayTunnelConnection::resetLocalOnEnd() {
    if (m_local)
        resetOnClose(*m_local);
}

void RelayTunnelConnection::resetOnClose(QTcpSocket& socket) {
    if (socket.socketDescriptor() == -1)
        return;
    const linger immediately{1, 0};
    ::setsockopt(int(socket.socketDescriptor()), SOL_SOCKET, SO_LINGER, &immediately,
                 sizeof immediately);
}

void RelayTunnelConnection::startRelaying() {
    m_waitTimer.stop();
    m_wasReady = true;
    m_state = State::Relaying;
    pumpLocal();
    Q_EMIT ready();
}

void RelayTunnelConnection::pumpLocal() {
    // Once the WebSocket closes, what the client still sends waits for the pair to end.
    if (m_state != State::Relaying || !m_local || !m_socket || m_closing)
        return;
    while (m_local->bytesAvailable() > 0 && relayBytesToWrite() <= m_settings.maxPendingBytes) {
        // The local socket holds what it has read, so this much can be read whole.
        const qint64 size = std::min(m_local->bytesAvailable(), maximumMessageSize);
        if (!sendToRelay(size)) {
            end(QWebSocketProtocol::CloseCodeNormal, false);
            return;
        }
        m_queuedForRelay += size;
        if (!m_relayAnswered && !m_takeTimer.isActive() && !m_pinged)
            m_takeTimer.start(m_settings.takeTimeout / 2);
    }
    // Bytes are waiting for the relay: watch that it keeps taking them.
    if (relayBytesToWrite() > 0 && !m_waitTimer.isActive()) {
        m_sentMark = sentToRelay();
        m_waitTimer.start(m_settings.stallTimeout);
    }
    // The client's last bytes have gone out after its end of stream.
    if (m_localEnded && m_local->bytesAvailable() == 0)
        end(QWebSocketProtocol::CloseCodeNormal, false);
}

void RelayTunnelConnection::writeLocal(const QByteArray& data) {
    // A spare has nobody to give an early word of the far end to: it is of no use.
    // A client that has ended its stream reads nothing more; its last bytes may still be on
    // their way to the relay.
    if (m_localEnded)
        return;
    if (!m_local || m_local->write(data) != data.size()) {
        end(QWebSocketProtocol::CloseCodeNormal, true);
        return;
    }
    if (m_local->bytesToWrite() > m_settings.maxPendingBytes)
        m_gate->hold();
}

void RelayTunnelConnection::localWritten() {
    if (m_gate->isHeld() && m_local && m_local->bytesToWrite() <= m_settings.maxPendingBytes) {
        m_gate->release();
        // Progress of the WebSocket's writes was not reported while it was held.
        pumpLocal();
    }
}

void RelayTunnelConnection::localEnded() {
    m_localEnded = true;
    // Before the relay is ready there is nobody to hand the client's last bytes to, and the
    // client can no longer take an answer: the pair ends now rather than wait for a relay
    // that may never be ready.
    if (m_state == State::Relaying)
        pumpLocal();
    else
        end(QWebSocketProtocol::CloseCodeNormal, false);
}

void RelayTunnelConnection::localFailed() {
    end(QWebSocketProtocol::CloseCodeGoingAway, true);
}

void RelayTunnelConnection::end(QWebSocketProtocol::CloseCode code, bool abortLocal) {
    if (m_state == State::Ended) {
        // Already ended; one of the sockets may just have finished closing.
        checkFinished();
        return;
    }
    m_state = State::Ended;
    m_waitTimer.start(m_settings.closeTimeout);
    // Let the WebSocket see its transport again so that it can finish closing; what it still
    // delivers is dropped.
    m_gate->release();
    if (m_socket && !m_socketClosed) {
        if (m_socket->state() == QAbstractSocket::ConnectedState)
            m_socket->close(code, QString());
        else if (m_socket->state() != QAbstractSocket::UnconnectedState)
            m_socket->abort();
    }
    if (m_local) {
        if (abortLocal)
            m_local->abort();
        else
            m_local->disconnectFromHost();
    }
    checkFinished();
}

void RelayTunnelConnection::checkFinished() {
    if (m_finished || m_state != State::Ended)
        return;
    const bool localClosed = !m_local || m_local->state() == QAbstractSocket::UnconnectedState;
    const bool socketClosed =
        m_socketClosed || !m_socket || m_socket->state() == QAbstractSocket::UnconnectedState;
    if (localClosed && socketClosed) {
        m_finished = true;
        m_waitTimer.stop();
        Q_EMIT finished();
    }
}
