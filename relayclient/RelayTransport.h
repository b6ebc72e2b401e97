#pragma once

#include "core/CancelToken.h"
#include "core/HostResponse.h"
#include "core/VekError.h"
#include "relayclient/WebSocketGuard.h"

#include <QList>
#include <QNetworkRequest>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <QCoroTask>

#include <chrono>
#include <memory>

/// Carries one host command to the relay over a short WebSocket exchange on "/v1/rpc", and
/// builds authorized requests for any relay path. Made afresh for every call.
class RelayTransport {
public:
    using QueryItems = QList<QPair<QString, QString>>;

    /// `certificatePin`, when not empty, is the pin every TLS connection to the relay is held
    /// to (RelayPinCheck).
    RelayTransport(QUrl baseURL, QString token,
                   std::chrono::milliseconds timeout = std::chrono::seconds(60),
                   WebSocketLimits limits = {}, QString certificatePin = {});

    /// The authorized request for `path` on the relay: ws or wss, the relay's host and port,
    /// `path` in place of the relay address's own, and exactly `queryItems` as the query. It
    /// carries the certificate pin, for whoever opens it.
    QNetworkRequest request(const QString& path, const QueryItems& queryItems = {}) const;

    /// Sends the host-tool `arguments` and returns the host tool's reply, unchanged. A reply
    /// larger than maximumReplySize fails with VekError::invalidResponse(); a relay that
    /// floods the exchange with pings is dropped. `cancel` ends the exchange early with a
    /// CancelledError. Failures on the way are RelayErrors, told apart by their category (a
    /// credential the relay refused, say); a relay whose certificate does not match the pin
    /// fails with CertificateChanged, before the credential is sent.
    QCoro::Task<HostResponse> remote(QStringList arguments,
                                     std::shared_ptr<CancelToken> cancel = {});

    /// The largest reply the transport accepts.
    static constexpr qint64 maximumReplySize = HostResponse::maximumDocumentSize;

private:
    QUrl m_baseURL;
    QString m_token;
    std::chrono::milliseconds m_timeout;
    WebSocketLimits m_limits;
    QString m_certificatePin;
};
