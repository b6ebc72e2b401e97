#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QObject>
#include <QString>
#include <QTcpServer>
#include <QUrl>
#include <QUrlQuery>

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

class QHttpServer;
class QTcpSocket;
class QWebSocketServer;
class QWebSocket;

/// A scripted relay on 127.0.0.1 for tests. One port serves everything: the HTTP route
/// "/v1/invitations/redeem", and the WebSocket routes "/v1/rpc" and "/v1/tunnel?port=N", so
/// clients reach all of them from url(), with the scheme ws for the WebSockets.
///
/// Set the public scripts before a client connects; every request is recorded. The tunnel
/// connects each WebSocket to 127.0.0.1:N and pumps bytes both ways with backpressure.
class TestRelay : public QObject {
    Q_OBJECT
public:
    /// One WebSocket message; text is kept as its UTF-8 bytes.
    struct Message {
        bool binary = false;
        QByteArray data;

        static Message text(const QByteArray& utf8) { return {false, utf8}; }
        static Message text(const QString& text) { return {false, text.toUtf8()}; }
        static Message bytes(const QByteArray& data) { return {true, data}; }
        bool operator==(const Message&) const = default;
    };

    /// A request as it reached the relay. Header names are lower case.
    struct Request {
        QByteArray method;
        QString path;
        QUrlQuery query;
        QMap<QByteArray, QByteArray> headers;
        QByteArray body;

        QByteArray header(const QByteArray& name) const { return headers.value(name.toLower()); }
    };

    /// "/v1/invitations/redeem": the answer to every POST.
    struct RedeemScript {
        int status = 200;
        QByteArray body;
        QByteArray contentType = "application/json";
    };

    /// "/v1/rpc": the answer to the first message of each exchange.
    struct RpcScript {
        /// Non-zero: refuse the handshake with this HTTP status (the connection stays open).
        int refuseStatus = 0;
        /// The default answer is one text message {"response": hostReply}.
        QJsonObject hostReply{{QStringLiteral("ok"), true}};
        /// Sent instead of the default answer; an empty list sends nothing.
        std::optional<QList<Message>> replies;
        /// Non-zero: close with this code, and closeReason, after answering.
        int closeCode = 0;
        QString closeReason;
    };

    /// "/v1/tunnel?port=N".
    struct TunnelScript {
        /// Non-empty: the credential that "Authorization: Bearer ..." must carry (401 if not).
        QString token;
        /// Non-zero: refuse the handshake with this HTTP status.
        int refuseStatus = 0;
        /// Accept the TCP connection but never answer the handshake.
        bool stallHandshake = false;
        /// Sent once the WebSocket is open, before the ready message.
        QList<Message> beforeReady;
        /// The ready message, sent once the target is connected; nullopt: never.
        std::optional<Message> ready = Message::text(QByteArrayLiteral(R"({"type":"ready"})"));
        /// Answers a tunnel that asks for "connect=late" as the app's relay service does: ready
        /// at once, saying so in its ready message, and the target connected only once the
        /// first bytes have arrived (closed with lateConnectFailureCode if that fails). Off,
        /// the relay ignores the item, as the protocol allows.
        bool connectLate = false;
        int lateConnectFailureCode = 4502;
        std::chrono::milliseconds readyDelay{0};
        /// Sent right after the ready message, before any relayed bytes.
        QList<Message> afterReady;
        /// Zero or more: close with closeCode once this many relayed bytes went to the client.
        qint64 closeAfterBytes = -1;
        int closeCode = 1000;
        /// Non-zero: read from the WebSocket only one buffer per interval (a slow relay).
        std::chrono::milliseconds slowReadInterval{0};
        /// How much either side may have pending before the relay holds the other back.
        qint64 maxPendingBytes = 256 * 1024;
        /// The kernel's send and receive buffers of the relay's sockets, kept small so that
        /// holding back reaches the client soon; 0 leaves them to the kernel.
        qint64 socketBufferSize = 256 * 1024;
    };

    /// One "/v1/rpc" exchange.
    struct RpcRecord {
        Request request;
        bool accepted = false;
        QList<Message> received;
        /// The code of the client's close frame; -1 while none came.
        int clientCloseCode = -1;
        bool disconnected = false;
    };

    /// One "/v1/tunnel" WebSocket.
    struct TunnelRecord {
        Request request;
        bool accepted = false;
        bool targetConnected = false;
        bool readySent = false;
        /// Messages from the client that arrived before the ready message was sent.
        int messagesBeforeReady = 0;
        int binaryMessages = 0;
        int textMessages = 0;
        qint64 largestMessage = 0;
        qint64 bytesFromClient = 0;
        qint64 bytesToClient = 0;
        /// The most the relay itself held for this tunnel at any one time.
        qint64 peakPendingBytes = 0;
        int clientCloseCode = -1;
        bool disconnected = false;
    };

    explicit TestRelay(QObject* parent = nullptr);
    ~TestRelay() override;

    /// "http://127.0.0.1:PORT", the relay address clients are given.
    QUrl url() const;
    quint16 port() const;

    RedeemScript redeem;
    /// Sets `redeem` to take every invitation, for the member `displayName` with `credential`,
    /// on this relay.
    void acceptInvitations(const QString& displayName, const QString& credential = QStringLiteral(
                                                           "device-credential-0123456789abcdef"));
    RpcScript rpc;
    TunnelScript tunnel;

    QList<Request> redeemRequests() const { return m_redeemRequests; }
    QList<RpcRecord> rpcExchanges() const;
    QList<TunnelRecord> tunnels() const;

    /// Sends a message on an open tunnel WebSocket, in order with the relayed bytes.
    void sendToTunnel(int index, const Message& message);
    /// Closes an open tunnel WebSocket with `code`.
    void closeTunnel(int index, int code = 1000);

private:
    struct RpcState;
    struct TunnelState;
    class HandoverServer;

    void inspect(QTcpSocket* socket);
    void refuse(QTcpSocket* socket, int status);
    void acceptWebSocket();
    void startRpc(QWebSocket* socket, const std::shared_ptr<RpcState>& state);
    void startTunnel(QWebSocket* socket, const std::shared_ptr<TunnelState>& state);
    void connectTarget(TunnelState* state, quint16 port);
    void answerRpc(RpcState& state);

    QTcpServer m_front;
    HandoverServer* m_httpFeed = nullptr;
    QHttpServer* m_http = nullptr;
    QWebSocketServer* m_webSockets = nullptr;
    /// Handshakes handed to the WebSocket server, by the client's port.
    QMap<quint16, std::shared_ptr<RpcState>> m_pendingRpc;
    QMap<quint16, std::shared_ptr<TunnelState>> m_pendingTunnels;

    QList<Request> m_redeemRequests;
    std::vector<std::shared_ptr<RpcState>> m_rpc;
    std::vector<std::shared_ptr<TunnelState>> m_tunnels;
};
