/*
 * Plays a relay on one loopback port, answers as its scripts say and records each exchange. A
 * front TCP server peeks at every request head: WebSocket upgrades for the two known paths go to
 * the WebSocket server, plain requests go to the HTTP server through a hand-over feed, and other
 * upgrades are refused. An upgraded socket is matched to its waiting state by the client's port.
 * An RPC state answers its first message; a tunnel state moves bytes between the WebSocket and a
 * local TCP target, with limits on what may pile up. All of it is driven by signals in the event
 * loop.
 */
#include "tests/support/TestRelay.h"

#include "relayclient/WebSocketReadGate.h"
#include "tests/support/SocketReads.h"

#include <QHttpServer>
#include <QHttpServerRequest>
#include <QHttpServerResponse>
#include <QJsonDocument>
#include <QMetaEnum>
#include <QPointer>
#include <QTcpSocket>
#include <QTimer>
#include <QWebSocket>
#include <QWebSocketServer>

#include <algorithm>

namespace {
constexpr qint64 kMaxHead = 64 * 1024;
constexpr qint64 kMaxTunnelFrame = 1024 * 1024;
constexpr qint64 kMaxClientMessage = 64 * 1024;
// Both the largest step from target to client and the read buffer of the target's socket.
constexpr qint64 kTargetChunk = 64 * 1024;
constexpr std::chrono::milliseconds kGatePoll{5};

QByteArray reasonPhrase(int status) {
    switch (status) {
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 500:
        return "Internal Server Error";
    case 502:
        return "Bad Gateway";
    case 503:
        return "Service Unavailable";
    default:
        return "Refused";
    }
}

/// Splits a request head ("GET /path?q HTTP/1.1\r\nName: value\r\n...") into a Request.
TestRelay::Request parseHead(const QByteArray& head) {
    TestRelay::Request request;
    const QList<QByteArray> lines = head.split('\n');
    // value() gives an empty piece where one is missing, so a malformed start line yields an empty
    // method or path instead of an out-of-range access.
    const QList<QByteArray> start = lines.value(0).trimmed().split(' ');
    request.method = start.value(0);
    const QUrl target(QString::fromLatin1(start.value(1)));
    request.path = target.path();
    request.query = QUrlQuery(target);
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines[i].trimmed();
        const qsizetype colon = line.indexOf(':');
        // Cut at the first colon: "Host: a:80" is stored as "host" with the value "a:80". Names
        // are lower-cased, so look them up in lower case.
        if (colon > 0)
            request.headers.insert(line.left(colon).trimmed().toLower(),
                                   line.mid(colon + 1).trimmed());
    }
    return request;
}

// Small kernel buffers let back pressure reach the sender after few bytes. What the kernel holds
// is not counted in peakPendingBytes.
void limitKernelBuffers(QAbstractSocket* socket, qint64 size) {
    if (size <= 0)
        return; // the kernel's own sizes
    socket->setSocketOption(QAbstractSocket::SendBufferSizeSocketOption, size);
    socket->setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, size);
}

void send(QWebSocket* socket, const TestRelay::Message& message) {
    if (message.binary)
        socket->sendBinaryMessage(message.data);
    else
        socket->sendTextMessage(QString::fromUtf8(message.data));
}
} // namespace

/// Feeds sockets that the front door has looked at to the HTTP server.
class TestRelay::HandoverServer : public QTcpServer {
public:
    using QTcpServer::QTcpServer;
    void hand(QTcpSocket* socket) {
        addPendingConnection(socket);
        // QTcpServer announces just the connections it accepted itself, so a socket added by hand
        // needs this signal for the HTTP server to fetch it.
        Q_EMIT newConnection();
    }
};

// One RPC exchange. `answered` limits it to a single batch of replies, and `closing` marks a close
// begun by the relay, so that its code is not recorded as the client's.
struct TestRelay::RpcState {
    RpcRecord record;
    QPointer<QWebSocket> socket;
    bool answered = false;
    bool closing = false;
};

// One tunnel from request to end. It stays in m_tunnels after its sockets are gone, because
// tunnels() still reports it and the handlers hold plain pointers to it; the sockets themselves
// are QPointers, as they can disappear first. `script` is a copy taken at the request, so later
// changes to the relay's `tunnel` script affect later tunnels alone.
struct TestRelay::TunnelState {
    TunnelRecord record;
    TunnelScript script;
    QPointer<QWebSocket> socket;
    QPointer<QTcpSocket> transport;
    QPointer<QTcpSocket> target;
    QPointer<WebSocketReadGate> gate;
    bool closing = false;
    bool ended = false;
    /// Asked for a late connect, and answered so.
    bool late = false;
    /// What a late tunnel's client sent before its target was connected.
    QByteArray forTarget;

    bool slow() const { return script.slowReadInterval.count() > 0; }

    // Adds up what waits in this process in both directions: unsent bytes to the client and to the
    // target, unread bytes from the target, and what the gate buffers. The record keeps the
    // highest sum seen at these calls.
    void notePending() {
        qint64 pending = 0;
        if (socket)
            pending += socket->bytesToWrite();
        if (target)
            pending += target->bytesToWrite() + target->bytesAvailable();
        if (gate)
            pending += gate->bufferedBytes();
        record.peakPendingBytes = std::max(record.peakPendingBytes, pending);
    }

    void close(int code) {
        if (closing || ended || !socket)
            return;
        // Set before the socket closes, since closing emits aboutToClose and that handler would
        // otherwise take the relay's own code for the client's. It also makes the first close code
        // win.
        closing = true;
        socket->close(static_cast<QWebSocketProtocol::CloseCode>(code));
    }

    /// Target to client, as far as the client keeps up.
    void pumpTarget() {
        if (!record.readySent || closing || !socket || !target)
            return;
        bool took = false;
        // The limit is checked before each chunk, so the backlog can pass it by one chunk. With a
        // limit of 100000 and nothing drained meanwhile, 65536 bytes are waiting after the first
        // chunk, a second brings about 131072, and then the loop stops until the client catches
        // up.
        while (target->bytesAvailable() > 0 && socket->bytesToWrite() <= script.maxPendingBytes) {
            qint64 chunk = kTargetChunk;
            // A negative closeAfterBytes means no limit. With 100000, a full first chunk of 65536
            // leaves at most 34464 for the next, so the client gets exactly 100000 bytes before
            // the close.
            if (script.closeAfterBytes >= 0)
                chunk = std::min(chunk, script.closeAfterBytes - record.bytesToClient);
            if (chunk <= 0)
                break;
            const QByteArray data = target->read(chunk);
            socket->sendBinaryMessage(data);
            record.bytesToClient += data.size();
            notePending();
            took = true;
        }
        if (took)
            wakeReads(target); // there is room again: go on reading what the kernel holds
        // The scripted close comes before the target's own end. A target that hung up is passed on
        // as a normal close (1000) once its last buffered bytes have been sent.
        if (script.closeAfterBytes >= 0 && record.bytesToClient >= script.closeAfterBytes)
            close(script.closeCode);
        else if (target->state() == QAbstractSocket::UnconnectedState &&
                 target->bytesAvailable() == 0)
            close(1000);
    }

    /// Client to target.
    void deliver(const Message& message) {
        (message.binary ? record.binaryMessages : record.textMessages)++;
        record.largestMessage = std::max<qint64>(record.largestMessage, message.data.size());
        record.bytesFromClient += message.data.size();
        if (!record.readySent)
            ++record.messagesBeforeReady;
        // Before the target is connected, a late tunnel stores the bytes for it; an ordinary
        // tunnel counts them in the record but does not forward them.
        if (target && target->state() == QAbstractSocket::ConnectedState)
            target->write(message.data);
        else if (late)
            forTarget += message.data;
        notePending();
        // Stops reading from the client while the target lags behind; targetWrote() lets go again
        // once the backlog is back at the limit or below. A slow tunnel leaves the gate to its
        // timer.
        if (!slow() && target && target->bytesToWrite() > script.maxPendingBytes && gate)
            gate->hold();
    }

    void targetWrote() {
        if (!slow() && gate && gate->isHeld() && target &&
            target->bytesToWrite() <= script.maxPendingBytes) {
            gate->release();
            // The WebSocket's bytesWritten was held with it.
            pumpTarget();
        }
    }

    // Without a scripted ready message nothing is sent and readySent stays false, so pumpTarget()
    // never passes target bytes to the client.
    void sendReady() {
        if (closing || !socket || !script.ready)
            return;
        send(socket, *script.ready);
        for (const Message& message : script.afterReady)
            send(socket, message);
        // Set after the scripted messages are queued, so the target's bytes follow them. A
        // closeAfterBytes of 0 then closes at once, and pumpTarget() finds the tunnel closing and
        // sends nothing.
        record.readySent = true;
        if (script.closeAfterBytes == 0)
            close(script.closeCode);
        pumpTarget();
    }

    // Both the WebSocket and the gate can report the end, so the flag lets it run once. The
    // sockets are deleted later rather than here, because this runs inside their own signals.
    void end() {
        if (ended)
            return;
        ended = true;
        record.disconnected = true;
        if (target)
            target->disconnectFromHost();
        if (socket)
            socket->deleteLater();
        if (transport)
            transport->deleteLater();
    }
};

TestRelay::TestRelay(QObject* parent)
    : QObject(parent)
    , m_front(this)
    , m_httpFeed(new HandoverServer(this))
    , m_http(new QHttpServer(this))
    , m_webSockets(new QWebSocketServer(QStringLiteral("TestRelay"),
                                        QWebSocketServer::NonSecureMode, this)) {
    // Port 0 lets the system pick a free port; port() and url() report the one it chose.
    m_front.listen(QHostAddress::LocalHost, 0);
    connect(&m_front, &QTcpServer::newConnection, this, [this] {
        while (QTcpSocket* socket = m_front.nextPendingConnection()) {
            // A head may arrive in pieces, so inspect() runs at each arrival until it has seen the
            // whole of it.
            connect(socket, &QTcpSocket::readyRead, this, [this, socket] { inspect(socket); });
            connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        }
    });

    // The feed only ever gets sockets handed over; it listens so that the HTTP server
    // takes it as a working server.
    m_httpFeed->listen(QHostAddress::LocalHost, 0);
    m_http->bind(m_httpFeed);
    m_http->route(QStringLiteral("/v1/invitations/redeem"), [this](const QHttpServerRequest& in) {
        Request request;
        const char* method =
            QMetaEnum::fromType<QHttpServerRequest::Method>().valueToKey(int(in.method()));
        // The enum key is spelled "Post", so it is upper-cased to match the "POST" of a raw
        // request line. An unknown method gives no key and is recorded as empty.
        request.method = QByteArray(method ? method : "").toUpper();
        request.path = in.url().path();
        request.query = in.query();
        for (const auto& [name, value] : in.headers())
            request.headers.insert(name.toLower(), value);
        request.body = in.body();
        // Recorded before the method is checked, so a request answered with "method not allowed"
        // is listed too.
        m_redeemRequests.append(request);
        if (in.method() != QHttpServerRequest::Method::Post)
            return QHttpServerResponse(QHttpServerResponse::StatusCode::MethodNotAllowed);
        return QHttpServerResponse(redeem.contentType, redeem.body,
                                   QHttpServerResponse::StatusCode(redeem.status));
    });

    connect(m_webSockets, &QWebSocketServer::newConnection, this, &TestRelay::acceptWebSocket);
}

TestRelay::~TestRelay() {
    // Sockets go first, while the records their handlers write to still exist.
    for (const auto& state : m_tunnels) {
        // Deleting a WebSocket closes it. Cutting its connections to the relay first keeps its
        // closing signals from calling end() in the middle of the delete.
        if (state->socket)
            state->socket->disconnect(this);
        delete state->socket;
    }
    for (const auto& state : m_rpc)
        delete state->socket;
}

QUrl TestRelay::url() const {
    return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(port()));
}

quint16 TestRelay::port() const {
    return m_front.serverPort();
}

// Replaces the redeem body alone; the status and content type in `redeem` stay as they were set.
void TestRelay::acceptInvitations(const QString& displayName, const QString& credential) {
    redeem.body = QJsonDocument(QJsonObject{
                                    {u"device"_qs, QJsonObject{{u"credential"_qs, credential}}},
                                    {u"member"_qs, QJsonObject{{u"display_name"_qs, displayName}}},
                                    {u"relay_url"_qs, url().toString()},
                                })
                      .toJson();
}

QList<TestRelay::RpcRecord> TestRelay::rpcExchanges() const {
    QList<RpcRecord> records;
    for (const auto& state : m_rpc)
        records.append(state->record);
    return records;
}

// Returns copies, so call it again to see progress. Refused and stalled requests are included,
// because inspect() stores the state before it decides; the indexes of sendToTunnel() and
// closeTunnel() count them as well.
QList<TestRelay::TunnelRecord> TestRelay::tunnels() const {
    QList<TunnelRecord> records;
    for (const auto& state : m_tunnels)
        records.append(state->record);
    return records;
}

void TestRelay::sendToTunnel(int index, const Message& message) {
    const auto& state = m_tunnels.at(size_t(index));
    if (state->socket && !state->closing)
        send(state->socket, message);
}

void TestRelay::closeTunnel(int index, int code) {
    m_tunnels.at(size_t(index))->close(code);
}

void TestRelay::inspect(QTcpSocket* socket) {
    // Peeking leaves the head in the socket, so the HTTP or WebSocket server that takes over can
    // still read the request from its first byte.
    const QByteArray available = socket->peek(socket->bytesAvailable());
    const qsizetype end = available.indexOf("\r\n\r\n");
    if (end < 0) {
        if (available.size() > kMaxHead)
            socket->abort();
        return;
    }
    // From here on the socket belongs to whoever serves the route.
    disconnect(socket, &QTcpSocket::readyRead, this, nullptr);
    const Request request = parseHead(available.left(end));

    if (request.header("upgrade").toLower() != "websocket") {
        // The socket now belongs to the feed and the HTTP server, so the relay's own clean-up on
        // disconnect is taken off.
        disconnect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        socket->setParent(m_httpFeed);
        m_httpFeed->hand(socket);
        // The head is already buffered, so no further readyRead would come for it.
        QMetaObject::invokeMethod(
            socket, [socket] { Q_EMIT socket->readyRead(); }, Qt::QueuedConnection);
        return;
    }

    if (request.path == QLatin1String("/v1/rpc")) {
        auto state = std::make_shared<RpcState>();
        state->record.request = request;
        m_rpc.push_back(state);
        if (rpc.refuseStatus != 0)
            return refuse(socket, rpc.refuseStatus);
        // The WebSocket server later delivers a new QWebSocket with no link to this state, so the
        // client's port serves as the key: live connections from one address to this port differ
        // in it. The entry has to be in place before the handshake starts.
        m_pendingRpc.insert(socket->peerPort(), state);
        m_webSockets->handleConnection(socket);
        return;
    }

    if (request.path == QLatin1String("/v1/tunnel")) {
        auto state = std::make_shared<TunnelState>();
        state->record.request = request;
        state->script = tunnel;
        m_tunnels.push_back(state);
        // The token is checked first, then the scripted refusal, then the stall. With the token
        // "abc" the header must read exactly "Bearer abc"; an empty token skips the check.
        if (!tunnel.token.isEmpty() &&
            request.header("authorization") != "Bearer " + tunnel.token.toUtf8())
            return refuse(socket, 401);
        if (tunnel.refuseStatus != 0)
            return refuse(socket, tunnel.refuseStatus);
        // The connection stays open with its upgrade unanswered, so the client has to run into its
        // own time limit. `accepted` is not set for such a tunnel.
        if (tunnel.stallHandshake)
            return;
        // Kept for the read gate, which needs the TCP socket under the WebSocket.
        state->transport = socket;
        limitKernelBuffers(socket, tunnel.socketBufferSize);
        // A slow relay takes one read buffer per interval, so that buffer is kept small; it
        // must still hold the largest frame a client may send.
        socket->setReadBufferSize(WebSocketReadGate::readBufferSizeFor(
            tunnel.slowReadInterval.count() > 0 ? kMaxClientMessage : kMaxTunnelFrame));
        m_pendingTunnels.insert(socket->peerPort(), state);
        m_webSockets->handleConnection(socket);
        return;
    }

    refuse(socket, 404);
}

void TestRelay::refuse(QTcpSocket* socket, int status) {
    // Like an HTTP/1.1 server, the relay keeps the connection open after the answer; the
    // client has to give up on it itself.
    socket->write("HTTP/1.1 " + QByteArray::number(status) + ' ' + reasonPhrase(status) +
                  "\r\nContent-Length: 0\r\n\r\n");
}

void TestRelay::acceptWebSocket() {
    while (QWebSocket* socket = m_webSockets->nextPendingConnection()) {
        socket->setParent(this);
        const quint16 peer = socket->peerPort();
        // take() removes the entry, so a later connection that reuses the port cannot meet an old
        // state.
        if (auto rpcState = m_pendingRpc.take(peer))
            startRpc(socket, rpcState);
        else if (auto tunnelState = m_pendingTunnels.take(peer))
            startTunnel(socket, tunnelState);
        else
            socket->abort();
    }
}

void TestRelay::startRpc(QWebSocket* socket, const std::shared_ptr<RpcState>& state) {
    state->socket = socket;
    state->record.accepted = true;
    // The handlers can hold a plain pointer because m_rpc keeps the state alive until the relay is
    // destroyed.
    RpcState* raw = state.get();
    connect(socket, &QWebSocket::textMessageReceived, this, [this, raw](const QString& text) {
        raw->record.received.append(Message::text(text));
        answerRpc(*raw);
    });
    connect(socket, &QWebSocket::binaryMessageReceived, this, [this, raw](const QByteArray& data) {
        raw->record.received.append(Message::bytes(data));
        answerRpc(*raw);
    });
    // Answering the client's close frame is the one close this relay does not start itself;
    // a WebSocket that is deleted closes too, but the record has ended by then.
    connect(socket, &QWebSocket::aboutToClose, this, [raw] {
        if (!raw->closing && !raw->record.disconnected && raw->record.clientCloseCode < 0 &&
            raw->socket)
            raw->record.clientCloseCode = int(raw->socket->closeCode());
    });
    connect(socket, &QWebSocket::disconnected, this, [raw] {
        raw->record.disconnected = true;
        if (raw->socket)
            raw->socket->deleteLater();
    });
}

void TestRelay::answerRpc(RpcState& state) {
    // The first message of either kind brings the answer; later ones are just recorded.
    if (state.answered || !state.socket)
        return;
    state.answered = true;
    const QJsonObject reply{{QStringLiteral("response"), rpc.hostReply}};
    // Scripted replies replace the default {"response": ...} message altogether. An empty list
    // sends nothing, yet the exchange still counts as answered.
    const QList<Message> replies = rpc.replies.value_or(
        QList<Message>{Message::text(QJsonDocument(reply).toJson(QJsonDocument::Compact))});
    for (const Message& message : replies)
        send(state.socket, message);
    // A close code of 0 leaves the connection open after the replies.
    if (rpc.closeCode != 0) {
        state.closing = true;
        state.socket->close(static_cast<QWebSocketProtocol::CloseCode>(rpc.closeCode),
                            rpc.closeReason);
    }
}

void TestRelay::startTunnel(QWebSocket* socket, const std::shared_ptr<TunnelState>& state) {
    TunnelState* raw = state.get();
    raw->socket = socket;
    raw->record.accepted = true;
    socket->setMaxAllowedIncomingFrameSize(kMaxTunnelFrame);
    socket->setMaxAllowedIncomingMessageSize(kMaxTunnelFrame);

    auto* gate = new WebSocketReadGate(socket, kGatePoll, socket);
    gate->attach(raw->transport);
    raw->gate = gate;

    connect(socket, &QWebSocket::binaryMessageReceived, this,
            [raw](const QByteArray& data) { raw->deliver(Message::bytes(data)); });
    connect(socket, &QWebSocket::textMessageReceived, this,
            [raw](const QString& text) { raw->deliver(Message::text(text)); });
    connect(socket, &QWebSocket::bytesWritten, this, [raw] { raw->pumpTarget(); });
    // The WebSocket's bytesWritten does not come through while the gate holds, so its tick keeps
    // the way from target to client moving.
    connect(gate, &WebSocketReadGate::heldTick, this, [raw] { raw->pumpTarget(); });
    connect(socket, &QWebSocket::aboutToClose, this, [raw] {
        if (!raw->closing && !raw->ended && raw->record.clientCloseCode < 0 && raw->socket)
            raw->record.clientCloseCode = int(raw->socket->closeCode());
    });
    connect(socket, &QWebSocket::disconnected, this, [raw] { raw->end(); });
    connect(gate, &WebSocketReadGate::transportEnded, this, [raw] { raw->end(); });

    for (const Message& message : raw->script.beforeReady)
        send(socket, message);

    if (raw->slow()) {
        gate->hold();
        auto* slowReader = new QTimer(socket);
        connect(slowReader, &QTimer::timeout, gate, &WebSocketReadGate::releaseOnce);
        // The gate holds the WebSocket's bytesWritten nearly all the time, and its own tick
        // never comes while it is released again every interval: look at what waits here.
        connect(slowReader, &QTimer::timeout, this, [raw] {
            raw->pumpTarget();
            raw->targetWrote();
        });
        slowReader->start(raw->script.slowReadInterval);
    }

    bool validPort = false;
    const uint port =
        raw->record.request.query.queryItemValue(QStringLiteral("port")).toUInt(&validPort);
    // "abc" fails to parse and "70000" is out of range; both end with 1008, the code for a policy
    // violation.
    if (!validPort || port == 0 || port > 65535) {
        raw->close(1008);
        return;
    }
    // A late connect needs both the script's consent and connect=late in the query; otherwise the
    // tunnel is an ordinary one. An ordinary tunnel connects its target first and then sends
    // ready, while a late one sends ready first.
    raw->late = raw->script.connectLate && raw->record.request.query.queryItemValue(
                                               QStringLiteral("connect")) == QLatin1String("late");
    if (!raw->late) {
        connectTarget(raw, quint16(port));
        return;
    }
    // Changes this tunnel's copy of the script. If no ready message was scripted, none is made up
    // here.
    if (raw->script.ready)
        raw->script.ready =
            Message::text(QByteArrayLiteral(R"({"type":"ready","connect":"late"})"));
    QTimer::singleShot(raw->script.readyDelay, socket, [raw] { raw->sendReady(); });
    // The first bytes from the client, and only they, bring the target in.
    const auto connectOnce = [this, raw, port] {
        if (!raw->target && !raw->closing)
            connectTarget(raw, quint16(port));
    };
    // Connected after deliver(), and Qt calls handlers in the order of connection: the first
    // message is already in forTarget when the target is created.
    connect(socket, &QWebSocket::binaryMessageReceived, this, connectOnce);
    connect(socket, &QWebSocket::textMessageReceived, this, connectOnce);
}

void TestRelay::connectTarget(TunnelState* raw, quint16 port) {
    auto* target = new QTcpSocket(raw->socket);
    raw->target = target;
    // A bounded buffer leaves the rest in the kernel, so a fast target is slowed down when the
    // client does not keep up.
    target->setReadBufferSize(kTargetChunk);
    connect(target, &QTcpSocket::connected, this, [raw, target] {
        limitKernelBuffers(target, raw->script.socketBufferSize);
        raw->record.targetConnected = true;
        if (raw->late) {
            // Sends the stored bytes ahead of anything deliver() writes from now on, and empties
            // the store so that they go out once.
            target->write(std::exchange(raw->forTarget, {}));
            return;
        }
        if (raw->socket)
            QTimer::singleShot(raw->script.readyDelay, raw->socket, [raw] { raw->sendReady(); });
    });
    connect(target, &QTcpSocket::readyRead, this, [raw] { raw->pumpTarget(); });
    connect(target, &QTcpSocket::bytesWritten, this, [raw] { raw->targetWrote(); });
    // The target may leave bytes behind when it hangs up; pumpTarget() sends them and closes the
    // tunnel after the last one.
    connect(target, &QTcpSocket::disconnected, this, [raw] { raw->pumpTarget(); });
    // Handles a connection that never came about: a port nobody listens on closes an ordinary
    // tunnel with 1011 and a late one with its scripted code. After a successful connect, the
    // disconnected handler above takes care of the end.
    connect(target, &QTcpSocket::errorOccurred, this, [raw](QAbstractSocket::SocketError error) {
        if (error != QAbstractSocket::RemoteHostClosedError && !raw->record.targetConnected)
            raw->close(raw->late ? raw->script.lateConnectFailureCode : 1011);
    });
    target->connectToHost(QHostAddress::LocalHost, port);
}
