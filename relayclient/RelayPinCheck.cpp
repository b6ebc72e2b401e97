#include "relayclient/RelayPinCheck.h"

#include "relayclient/CertificatePin.h"
#include "relayclient/WebSocketInternals.h"

#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QWebSocket>

namespace {
/// Where a relay request carries its pin; no other part of the app uses request attributes of
/// its own.
constexpr auto pinAttribute = QNetworkRequest::Attribute(QNetworkRequest::User + 0x50);

/// `base` trusting no certificate authority at all, the system's included: every handshake
/// then reports its certificate as untrusted, so the pin decides before anything is sent, for
/// a certificate that the system would trust too.
QSslConfiguration trustingNoAuthority(QSslConfiguration base) {
    base.setCaCertificates({});
    return base;
}
} // namespace

RelayPinCheck::RelayPinCheck(QString pin, QObject* parent)
    : QObject(parent)
    , m_pin(std::move(pin)) {}

QString RelayPinCheck::pin(const QNetworkRequest& request) {
    return request.attribute(pinAttribute).toString();
}

void RelayPinCheck::setPin(QNetworkRequest& request, const QString& pin) {
    if (pin.isEmpty()) {
        request.setAttribute(pinAttribute, QVariant());
        return;
    }
    request.setAttribute(pinAttribute, pin);
    if (request.url().scheme() == QLatin1String("https"))
        request.setSslConfiguration(trustingNoAuthority(request.sslConfiguration()));
}

bool RelayPinCheck::accepts(const QString& peerPin) {
    if (!peerPin.isEmpty() && peerPin == m_pin)
        return true;
    m_changed = true;
    return false;
}

RelayPinCheck* RelayPinCheck::watch(QWebSocket& socket, const QNetworkRequest& request) {
    const QString expected = pin(request);
    if (expected.isEmpty())
        return nullptr;
    auto* check = new RelayPinCheck(expected, &socket);
    socket.setSslConfiguration(trustingNoAuthority(socket.sslConfiguration()));
    // Emitted from inside the handshake: the TLS socket goes on only if these very errors are
    // ignored before the handler returns, and writes the WebSocket request only then.
    connect(&socket, &QWebSocket::sslErrors, check,
            [check, &socket](const QList<QSslError>& errors) {
                auto* tls = qobject_cast<QSslSocket*>(webSocketTransport(socket));
                if (tls && check->accepts(CertificatePin::of(tls->peerCertificate())))
                    tls->ignoreSslErrors(errors);
            });
    return check;
}

RelayPinCheck* RelayPinCheck::watch(QNetworkReply& reply) {
    const QString expected = pin(reply.request());
    if (expected.isEmpty())
        return nullptr;
    auto* check = new RelayPinCheck(expected, &reply);
    connect(&reply, &QNetworkReply::sslErrors, check,
            [check, &reply](const QList<QSslError>& errors) {
                if (check->accepts(CertificatePin::of(reply.sslConfiguration().peerCertificate())))
                    reply.ignoreSslErrors(errors);
            });
    // The handshake is done and nothing sent yet: the last point at which to say no, for a
    // certificate that passed without errors.
    connect(&reply, &QNetworkReply::encrypted, check, [check, &reply] {
        if (!check->accepts(CertificatePin::of(reply.sslConfiguration().peerCertificate())))
            reply.abort();
    });
    return check;
}
