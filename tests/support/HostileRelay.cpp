/*
 * Plays the server's side of HTTP and WebSocket by hand over plain sockets. serve collects the
 * request head and passes it to headRead, which either answers a POST or completes the WebSocket
 * handshake and starts what the mode asks for. Two modes wait for further client bytes and go on
 * in answer. The endless streams, apart from the timed trickle, go through flood, which refills a
 * socket as it drains.
 */
#include "tests/support/HostileRelay.h"

#include <QCryptographicHash>
#include <QTcpSocket>
#include <QTimer>
#include <QtEndian>

namespace {
constexpr qint64 kMaxHead = 64 * 1024;
constexpr qint64 kFloodBacklog = 256 * 1024;

// Names are compared in lower case, so the caller passes the name that way. The first match wins,
// trimming takes off the carriage return left by the split, and a missing header gives an empty
// value.
QByteArray headerValue(const QByteArray& head, const QByteArray& name) {
    for (const QByteArray& line : head.split('\n')) {
        const qsizetype colon = line.indexOf(':');
        if (colon > 0 && line.left(colon).trimmed().toLower() == name)
            return line.mid(colon + 1).trimmed();
    }
    return {};
}
} // namespace

HostileRelay::HostileRelay(QObject* parent)
    : QObject(parent) {
    m_server.listen(QHostAddress::LocalHost, 0);
    connect(&m_server, &QTcpServer::newConnection, this, [this] {
        while (QTcpSocket* socket = m_server.nextPendingConnection())
            serve(socket);
    });
}

QUrl HostileRelay::url() const {
    return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(m_server.serverPort()));
}

QByteArray HostileRelay::frame(int opcode, const QByteArray& payload, bool final,
                               std::optional<quint64> declaredSize) {
    // The header can promise more or less than the payload that follows, which makes a cut-off
    // frame possible.
    const quint64 size = declaredSize.value_or(quint64(payload.size()));
    QByteArray out;
    out += char((final ? 0x80 : 0) | opcode);
    if (size < 126) {
        out += char(size);
    } else if (size < 65536) {
        // 126 announces a two-byte length, high byte first: 300 is sent as 126, 1, 44.
        out += char(126);
        out += char(size >> 8);
        out += char(size & 0xff);
    } else {
        // 127 announces an eight-byte length, also high byte first: 65536 is sent as 127 and then
        // 0, 0, 0, 0, 0, 1, 0, 0.
        out += char(127);
        for (int shift = 56; shift >= 0; shift -= 8)
            out += char((size >> shift) & 0xff);
    }
    return out + payload;
}

void HostileRelay::serve(QTcpSocket* socket) {
    ++m_accepted;
    ++m_open;
    // A pending connection starts as a child of the server. As a child of the relay it is deleted
    // in the relay's QObject destructor, after the handlers have been disconnected.
    socket->setParent(this);
    const Mode mode = this->mode;
    connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
        --m_open;
        socket->deleteLater();
    });
    struct State {
        QByteArray head;
        bool headDone = false;
        bool answered = false;
    };
    // The handler below holds this by shared pointer, so the state lives as long as the connection
    // to the signal does.
    auto state = std::make_shared<State>();
    connect(socket, &QTcpSocket::readyRead, this, [this, socket, state, mode] {
        // Reading by lines stops exactly at the blank line, so bytes that follow the head stay in
        // the socket and count as the client's first data. The size is tested after each whole
        // line, and a head that grows too long is handled like a complete one.
        while (!state->headDone && socket->canReadLine()) {
            state->head += socket->readLine();
            state->headDone = state->head.endsWith("\r\n\r\n") || state->head.size() > kMaxHead;
            if (state->headDone)
                headRead(socket, state->head, mode);
        }
        if (!state->headDone || socket->bytesAvailable() == 0)
            return;
        socket->readAll(); // what the client sends is dropped
        // Answers once the request has come, as a relay would.
        if ((mode == Mode::Reply || mode == Mode::EndlessMessage) && !state->answered) {
            state->answered = true;
            answer(socket, mode);
        }
    });
}

void HostileRelay::headRead(QTcpSocket* socket, const QByteArray& head, Mode mode) {
    if (head.startsWith("POST")) {
        if (mode == Mode::EndlessBody) {
            // There is no Content-Length, so the client can take the body as ended only when the
            // connection closes.
            socket->write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n{\"x\":\"");
            flood(socket, QByteArray(64 * 1024, 'a'));
        } else if (mode == Mode::TrickleBody) {
            socket->write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n{\"x\":\"");
            // As a child of the socket, the timer stops with it and cannot write to a deleted one.
            auto* timer = new QTimer(socket);
            connect(timer, &QTimer::timeout, socket,
                    [this, socket] { m_sent += socket->write("a"); });
            timer->start(20);
        }
        return; // Silent, or any other mode: no answer
    }

    const QByteArray key = headerValue(head, "sec-websocket-key");
    // The client compares this value with the key it sent and would refuse the handshake over a
    // wrong one, before the mode could show its behaviour.
    const QByteArray accept = QCryptographicHash::hash(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11",
                                                       QCryptographicHash::Sha1)
                                  .toBase64();
    socket->write("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                  "Connection: Upgrade\r\nSec-WebSocket-Accept: " +
                  accept + "\r\n\r\n");

    // 125 bytes is the largest payload a ping may have. With its header each takes 127 bytes, so
    // one batch is 25,400 bytes.
    QByteArray pings;
    for (int i = 0; i < 200; ++i)
        pings += frame(0x9, QByteArray(125, 'p'));

    switch (mode) {
    case Mode::PingFlood:
        stopReading(socket);
        flood(socket, pings);
        break;
    case Mode::PingFloodReading:
        flood(socket, pings);
        break;
    case Mode::ReadyThenMute:
        stopReading(socket);
        socket->write(frame(0x1, readyMessage));
        break;
    case Mode::ReadyThenPingFlood:
        stopReading(socket);
        socket->write(frame(0x1, readyMessage));
        flood(socket, pings);
        break;
    case Mode::FloodBeforeReady:
        flood(socket, frame(0x1, R"({"state":"waiting"})") + frame(0x2, QByteArray(4096, '\0')));
        break;
    // The first two go on in answer when client data arrives. The others act on a POST or not at
    // all, so here the connection just stays open.
    case Mode::Reply:
    case Mode::EndlessMessage:
    case Mode::EndlessBody:
    case Mode::TrickleBody:
    case Mode::Silent:
        break;
    }
}

void HostileRelay::answer(QTcpSocket* socket, Mode mode) {
    if (mode == Mode::Reply) {
        m_sent += socket->write(reply);
        return;
    }
    // The opening frame is not final and the continuations, opcode 0, never are, so each frame is
    // valid but the message stays open.
    socket->write(frame(0x2, QByteArray(64 * 1024, 'x'), false));
    flood(socket, frame(0x0, QByteArray(64 * 1024, 'x'), false));
}

void HostileRelay::flood(QTcpSocket* socket, QByteArray chunk) {
    // The limit is tested before each write, so unsent data stays below kFloodBacklog plus one
    // chunk. The state test ends the loop once the connection is closing.
    auto feed = [this, socket, chunk] {
        while (socket->state() == QAbstractSocket::ConnectedState &&
               socket->bytesToWrite() < kFloodBacklog)
            m_sent += socket->write(chunk);
    };
    connect(socket, &QTcpSocket::bytesWritten, this, feed);
    // The first round has to be started by hand, since bytesWritten comes only after something was
    // written.
    feed();
}

void HostileRelay::stopReading(QTcpSocket* socket) {
    // Small buffers here, so the client's unsent bytes pile up on its side.
    socket->setReadBufferSize(4096);
    socket->setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 4096);
    disconnect(socket, &QTcpSocket::readyRead, this, nullptr);
}
