#include "relayclient/WebSocketReadGate.h"

#include "relayclient/WebSocketInternals.h"

#include <QWebSocket>

WebSocketReadGate::WebSocketReadGate(QWebSocket* socket, std::chrono::milliseconds pollInterval,
                                     QObject* parent)
    : QObject(parent)
    , m_socket(socket) {
    m_poll.setInterval(pollInterval);
    connect(&m_poll, &QTimer::timeout, this, &WebSocketReadGate::heldTick);
}

bool WebSocketReadGate::attach(QAbstractSocket* transport) {
    if (!transport && m_socket)
        transport = webSocketTransport(*m_socket);
    m_transport = transport;
    return m_transport != nullptr;
}

void WebSocketReadGate::hold() {
    if (m_held || !m_transport || m_transport->state() != QAbstractSocket::ConnectedState)
        return;
    m_held = true;
    // The WebSocket drains its transport from readyRead; with that signal held back the
    // transport fills its bounded buffer and then stops reading from the kernel.
    m_transport->blockSignals(true);
    m_poll.start();
    // Whatever the WebSocket is delivering right now may leave a frame half read; that
    // happens after this call returns.
    QMetaObject::invokeMethod(this, &WebSocketReadGate::stopIdleTimers, Qt::QueuedConnection);
}

void WebSocketReadGate::release() {
    if (!m_held)
        return;
    m_held = false;
    m_poll.stop();
    if (!m_transport)
        return;
    m_transport->blockSignals(false);
    // Nothing new may arrive to trigger it, so hand the WebSocket what is buffered now.
    if (m_transport->bytesAvailable() > 0)
        Q_EMIT m_transport->readyRead();
    if (!m_transport)
        return;
    if (m_transport->state() == QAbstractSocket::ConnectedState) {
        // A transport whose buffer was full has stopped watching the kernel, and reading
        // through the WebSocket does not always wake it; setting the size again does.
        const qint64 size = m_transport->readBufferSize();
        m_transport->setReadBufferSize(0);
        m_transport->setReadBufferSize(size);
    } else {
        Q_EMIT transportEnded();
    }
}

void WebSocketReadGate::releaseOnce() {
    if (!m_held)
        return;
    release();
    hold();
}

qint64 WebSocketReadGate::bufferedBytes() const {
    return m_transport ? m_transport->bytesAvailable() : 0;
}

void WebSocketReadGate::stopIdleTimers() {
    if (!m_held || !m_socket)
        return;
    // The WebSocket gives up on a frame that stays incomplete for a few seconds and closes
    // the connection; while the gate holds, an incomplete frame is expected.
    const auto timers = webSocketIdleTimers(*m_socket);
    for (QTimer* timer : timers)
        timer->stop();
}
