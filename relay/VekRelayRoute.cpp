/*
 * Builds a relay endpoint from the stored setting and credential, then uses it to run commands or
 * open a local proxy. The endpoint from configured() is handed back in by the caller, and remote()
 * and startProxy() each make their own transport from it.
 */
#include "VekRelayRoute.h"

#include "RelayCredentials.h"
#include "RelayLocalProxy.h"
#include "RelayTransport.h"
#include "VekConfiguration.h"

#include <QSettings>

VekRelayRoute::VekRelayRoute(RelayCredentials& credentials,
                             std::chrono::milliseconds requestTimeout)
    : m_credentials(credentials)
    , m_requestTimeout(requestTimeout) {}

QCoro::Task<std::optional<RelayEndpoint>> VekRelayRoute::configured() {
    // Taken as stored: the address was checked when it was saved.
    const QString address = vekSettings()->value(QStringLiteral("relayURL")).toString();
    const QUrl url(address, QUrl::StrictMode);
    // A missing or malformed address ends here, before the credentials are asked for the token.
    if (address.isEmpty() || !url.isValid())
        co_return std::nullopt;
    const std::optional<QString> token = co_await m_credentials.readToken();
    if (!token)
        co_return std::nullopt;
    co_return RelayEndpoint{url, *token};
}

QCoro::Task<HostResponse> VekRelayRoute::remote(RelayEndpoint relay, QStringList arguments) {
    // The transport lives in the coroutine's frame, as do the by-value parameters, so all of them
    // outlast the wait below.
    RelayTransport transport(relay.url, relay.token, m_requestTimeout);
    co_return co_await transport.remote(arguments);
}

std::unique_ptr<PreviewProxy> VekRelayRoute::startProxy(const RelayEndpoint& relay,
                                                        qint64 remotePort, qint64 localPort) {
    const RelayTransport transport(relay.url, relay.token, m_requestTimeout);
    auto proxy = std::make_unique<RelayLocalProxy>(transport.request(
        QStringLiteral("/v1/tunnel"), {{QStringLiteral("port"), QString::number(remotePort)}}));
    proxy->start(localPort);
    return proxy;
}
