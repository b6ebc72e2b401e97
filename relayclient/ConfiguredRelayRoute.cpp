/*
 * Joins the stored relay address and pin with the credential into one RelayEndpoint, from which a
 * command or a tunnel is then run. Both take address, token and pin from that endpoint alone, so
 * settings changed in between do not affect them. A refused credential is reported to
 * RelayCredentials, so the next lookup reads the store again.
 */
#include "relayclient/ConfiguredRelayRoute.h"

#include "core/VekSettings.h"
#include "relayclient/RelayError.h"
#include "relayclient/RelayLocalProxy.h"
#include "relayclient/RelayTransport.h"

ConfiguredRelayRoute::ConfiguredRelayRoute(RelayCredentials& credentials,
                                           std::chrono::milliseconds requestTimeout)
    : m_credentials(&credentials)
    , m_requestTimeout(requestTimeout) {}

QCoro::Task<std::optional<RelayEndpoint>> ConfiguredRelayRoute::configured() {
    const QPointer<RelayCredentials> credentials = m_credentials;
    if (!credentials)
        co_return std::nullopt;
    const std::optional<StoredRelay> relay = credentials->settings().relay();
    if (!relay)
        co_return std::nullopt;
    // A missing credential gives the same nullopt as a missing relay, so callers cannot tell the
    // two apart.
    const std::optional<QString> token = co_await credentials->currentToken();
    if (!token)
        co_return std::nullopt;
    co_return RelayEndpoint{relay->url, *token, relay->certificatePin};
}

QCoro::Task<HostResponse> ConfiguredRelayRoute::remote(RelayEndpoint relay, QStringList arguments,
                                                       std::shared_ptr<CancelToken> cancel) {
    // Copied into the coroutine's frame: the catch below may run after this route or the
    // credentials are gone.
    const QPointer<RelayCredentials> credentials = m_credentials;
    RelayTransport transport(relay.url, relay.token, m_requestTimeout, {}, relay.certificatePin);
    try {
        co_return co_await transport.remote(arguments, cancel);
    } catch (const RelayError& failure) {
        // Other failures keep the known credential; each is rethrown to the caller.
        if (failure.category() == RelayError::Category::CredentialRefused && credentials)
            credentials->credentialRefused();
        throw;
    }
}

std::unique_ptr<PreviewProxy>
ConfiguredRelayRoute::startProxy(const RelayEndpoint& relay, qint64 remotePort, qint64 localPort) {
    const RelayTransport transport(relay.url, relay.token, m_requestTimeout, {},
                                   relay.certificatePin);
    auto proxy = std::make_unique<RelayLocalProxy>(transport.request(
        QStringLiteral("/v1/tunnel"), {{QStringLiteral("port"), QString::number(remotePort)}}));
    proxy->start(localPort);
    return proxy;
}
