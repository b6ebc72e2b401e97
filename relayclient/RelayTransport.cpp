/*
 * Runs one host command over a WebSocket of its own: open, send the arguments as JSON, take the
 * first message back, decode it, close. The coroutine waits twice, first for the opening and then
 * for the answer, and both waits draw on one deadline. Each wait ends on a latch that success and
 * failure alike release, so the code after it inspects the socket or the payload to learn which it
 * was. Failures leave as exceptions.
 */
#include "relayclient/RelayTransport.h"

#include "core/LaterPtr.h"
#include "core/SignalLatch.h"
#include "core/VekError.h"
#include "relayclient/RelayError.h"
#include "relayclient/RelayPinCheck.h"
#include "relayclient/RelayRpcReply.h"
#include "relayclient/WebSocketInternals.h"

#include <QDeadlineTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QUrlQuery>
#include <QWebSocket>

namespace {
// An expired deadline gives 0, and so would one that never expires, for which Qt reports -1.
std::chrono::milliseconds remaining(const QDeadlineTimer& deadline) {
    return std::chrono::milliseconds(std::max<qint64>(0, deadline.remainingTime()));
}

/// A wait of the exchange ended without its signal: cancelled, or out of time.
[[noreturn]] void waitEnded(const std::shared_ptr<CancelToken>& cancel) {
    // Cancellation is checked first, so it wins when the time has run out as well.
    if (cancel && cancel->isCancelled())
        throw CancelledError();
    throw RelayError(RelayError::Category::TimedOut);
}

/// Closes the exchange on every way out: normally once open, by abort while connecting.
struct SocketCloser {
    QWebSocket* socket;
    ~SocketCloser() {
        if (socket->state() == QAbstractSocket::ConnectedState)
            socket->close(QWebSocketProtocol::CloseCodeNormal);
        else
            socket->abort();
    }
};
} // namespace

RelayTransport::RelayTransport(QUrl baseURL, QString token, std::chrono::milliseconds timeout,
                               WebSocketLimits limits, QString certificatePin)
    : m_baseURL(std::move(baseURL))
    , m_token(std::move(token))
    , m_timeout(timeout)
    , m_limits(limits)
    , m_certificatePin(std::move(certificatePin)) {}

// Scheme, path, query and fragment of the base URL are replaced; host and port stay. A path in the
// base URL is therefore dropped, not prefixed.
QNetworkRequest RelayTransport::request(const QString& path, const QueryItems& queryItems) const {
    QUrl url = m_baseURL;
    url.setScheme(m_baseURL.scheme() == QLatin1String("https") ? QStringLiteral("wss")
                                                               : QStringLiteral("ws"));
    url.setPath(path);
    if (queryItems.isEmpty()) {
        url.setQuery(QString());
    } else {
        QUrlQuery query;
        query.setQueryItems(queryItems);
        url.setQuery(query);
    }
    url.setFragment(QString());

    QNetworkRequest request(url);
    request.setTransferTimeout(static_cast<int>(m_timeout.count()));
    request.setRawHeader("Authorization", "Bearer " + m_token.toUtf8());
    // The URL is already wss here, so setPin() only attaches the pin; RelayPinCheck::watch() sets
    // the TLS configuration on the socket itself.
    RelayPinCheck::setPin(request, m_certificatePin);
    return request;
}

QCoro::Task<HostResponse> RelayTransport::remote(QStringList arguments,
                                                 std::shared_ptr<CancelToken> cancel) {
    if (m_baseURL.host().isEmpty())
        throw VekError::configuration(QStringLiteral("Enter a valid relay URL."));

    // Shared by both waits: with a timeout of 30 seconds, an opening that takes 12 leaves 18 for
    // the answer.
    const QDeadlineTimer deadline(m_timeout);
    LaterPtr<QWebSocket> socket(new QWebSocket);
    // A message may come in one frame or in several, so the same limit is set on both.
    socket->setMaxAllowedIncomingMessageSize(maximumReplySize);
    socket->setMaxAllowedIncomingFrameSize(maximumReplySize);
    // Declared after the socket and before the guard and latches, so on the way out those go first
    // and the socket is still there to be closed.
    SocketCloser closer{socket.get()};
    WebSocketGuard guard(socket.get(), m_limits);

    SignalLatch opened;
    QObject::connect(&guard, &WebSocketGuard::tripped, &opened, &SignalLatch::release);
    QObject::connect(socket.get(), &QWebSocket::connected, &opened, &SignalLatch::release);
    QObject::connect(socket.get(), &QWebSocket::disconnected, &opened, &SignalLatch::release);
    QObject::connect(socket.get(), qOverload<QAbstractSocket::SocketError>(&QWebSocket::error),
                     &opened, &SignalLatch::release);
    const QNetworkRequest rpc = request(QStringLiteral("/v1/rpc"));
    // Must come before open(), so that the pin is in force when the handshake starts. The check is
    // a child of the socket, hence the QPointer.
    const QPointer<RelayPinCheck> pinCheck = RelayPinCheck::watch(*socket, rpc);
    socket->open(rpc);
    // Whether the relay was reached at all tells a refused upgrade from a refused connection.
    bool reached = false;
    if (QAbstractSocket* transport = webSocketTransport(*socket))
        QObject::connect(transport, &QAbstractSocket::connected, &opened,
                         [&reached] { reached = true; });
    if (!co_await opened.wait(remaining(deadline), cancel))
        waitEnded(cancel);
    if (socket->state() != QAbstractSocket::ConnectedState) {
        // Asked before the socket error, which would not tell a changed certificate from other
        // failures.
        if (pinCheck && pinCheck->certificateChanged())
            throw RelayError(RelayError::Category::CertificateChanged);
        throw RelayError::openingFailed(*socket, reached);
    }

    const QByteArray message = QJsonDocument(QJsonObject{{QStringLiteral("arguments"),
                                                          QJsonArray::fromStringList(arguments)}})
                                   .toJson(QJsonDocument::Compact);

    // Only the first message that comes back is read.
    std::optional<QByteArray> payload;
    SignalLatch answered;
    QObject::connect(socket.get(), &QWebSocket::binaryMessageReceived, &answered,
                     [&payload, &answered](const QByteArray& bytes) {
                         // Later messages still release the latch but leave the payload alone.
                         if (!payload)
                             payload = bytes;
                         answered.release();
                     });
    // A text reply is accepted as well, turned into UTF-8 bytes so that both kinds are decoded the
    // same way.
    QObject::connect(socket.get(), &QWebSocket::textMessageReceived, &answered,
                     [&payload, &answered](const QString& text) {
                         if (!payload)
                             payload = text.toUtf8();
                         answered.release();
                     });
    QObject::connect(socket.get(), &QWebSocket::disconnected, &answered, &SignalLatch::release);
    QObject::connect(&guard, &WebSocketGuard::tripped, &answered, &SignalLatch::release);
    QObject::connect(socket.get(), qOverload<QAbstractSocket::SocketError>(&QWebSocket::error),
                     &answered, &SignalLatch::release);

    // The handlers are connected by now, so a quick answer cannot be missed.
    if (socket->sendBinaryMessage(message) != message.size())
        throw RelayError(RelayError::Category::Lost);
    if (!co_await answered.wait(remaining(deadline), cancel))
        waitEnded(cancel);
    // The payload is tested before the close code: an answer that arrived counts even if the
    // connection ended right after it.
    if (!payload) {
        // The socket refuses a message past its limit, or one it cannot read, and closes with
        // a code and reason of its own.
        if (guard.refusedInput() || socket->closeCode() == QWebSocketProtocol::CloseCodeTooMuchData)
            throw VekError::invalidResponse();
        throw RelayError::endedEarly(*socket);
    }

    co_return decodeRelayRpcReply(*payload);
}
