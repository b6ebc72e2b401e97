#pragma once

#include "RelayRoute.h"

#include <chrono>

class RelayCredentials;

/// The relay route as the app configures it: the `relayURL` setting and the keychain
/// credential, read anew for every command.
class VekRelayRoute : public RelayRoute {
public:
    explicit VekRelayRoute(RelayCredentials& credentials,
                           std::chrono::milliseconds requestTimeout = std::chrono::seconds(60));

    QCoro::Task<std::optional<RelayEndpoint>> configured() override;
    QCoro::Task<HostResponse> remote(RelayEndpoint relay, QStringList arguments) override;
    std::unique_ptr<PreviewProxy> startProxy(const RelayEndpoint& relay, qint64 remotePort,
                                             qint64 localPort) override;

private:
    RelayCredentials& m_credentials;
    std::chrono::milliseconds m_requestTimeout;
};
