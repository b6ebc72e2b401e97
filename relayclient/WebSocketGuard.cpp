#include "relayclient/WebSocketGuard.h"

#include "relayclient/WebSocketInternals.h"

#include <QWebSocket>

WebSocketGuard::WebSocketGuard(QWebSocket* socket, WebSocketLimits limits, QObject* parent)
    : QObject(parent)
    , m_socket(socket)
    , m_limits(limits) {
    // The frame reader answers a ping before this sees it, so the answer is already queued.
    if (QObject* reader = webSocketFrameReader(*socket)) {
        m_watching =
            connect(reader, SIGNAL(pingReceived(QByteArray)), this, SLOT(pinged())) &&
            connect(reader, SIGNAL(errorEncountered(QWebSocketProtocol::CloseCode, QString)), this,
                    SLOT(inputRefused()));
    }
}

void WebSocketGuard::inputRefused() {
    m_refusedInput = true;
}

void WebSocketGuard::pinged() {
    if (m_tripped)
        return;
    if (!m_window.isValid() || m_window.elapsed() >= 1000) {
        m_window.start();
        m_pingsInWindow = 0;
    }
    if (++m_pingsInWindow > m_limits.maxPingsPerSecond ||
        (m_socket && m_socket->bytesToWrite() > m_limits.maxQueuedBytes))
        trip();
}

void WebSocketGuard::trip() {
    m_tripped = true;
    // The frame reader is still working through what arrived; abort once it has returned.
    QMetaObject::invokeMethod(
        this,
        [this] {
            // Whoever waits on the socket may go, and this guard with it, as soon as it is
            // aborted.
            const QPointer<WebSocketGuard> self(this);
            if (m_socket)
                m_socket->abort();
            if (self)
                Q_EMIT tripped();
        },
        Qt::QueuedConnection);
}
