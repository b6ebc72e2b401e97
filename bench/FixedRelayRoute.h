#pragma once

#include "core/RelayRoute.h"
#include "relayclient/RelayLocalProxy.h"
#include "relayclient/RelayTransport.h"

/// The relay route for one fixed relay address and credential, with the app's own transport
/// and local proxy: what the app does once it has joined a relay, without the settings and
/// the keychain.
class FixedRelayRoute : public RelayRoute {
public:
    explicit FixedRelayRoute(RelayEndpoint endpoint)
        : m_endpoint(std::move(endpoint)) {}

    QCoro::Task<std::optional<RelayEndpoint>> configured() override {
        // Named first: gcc 12 loses the conversion in a co_return.
        std::optional<RelayEndpoint> endpoint = m_endpoint;
        co_return endpoint;
    }
    QCoro::Task<HostResponse> remote(RelayEndpoint relay, QStringList arguments,
                                     std::shared_ptr<CancelToken> cancel) override {
        RelayTransport transport(relay.url, relay.token);
        co_return co_await transport.remote(arguments, cancel);
    }
    std::unique_ptr<PreviewProxy> startProxy(const RelayEndpoint& relay, qint64 remotePort,
                                             qint64 localPort) override {
        const RelayTransport transport(relay.url, relay.token);
        auto proxy = std::make_unique<RelayLocalProxy>(transport.request(
            QStringLiteral("/v1/tunnel"), {{QStringLiteral("port"), QString::number(remotePort)}}));
        proxy->start(localPort);
        return proxy;
    }

private:
    RelayEndpoint m_endpoint;
};
