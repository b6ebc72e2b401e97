#pragma once

#include "core/RelayRoute.h"
#include "relayclient/RelayCredentials.h"

#include <QPointer>

#include <chrono>

/// The relay route configured from the settings and the keychain: the stored relay, read anew
/// for every command, and the credential that RelayCredentials keeps once read.
class ConfiguredRelayRoute : public RelayRoute {
public:
    explicit ConfiguredRelayRoute(
        RelayCredentials& credentials,
        std::chrono::milliseconds requestTimeout = std::chrono::seconds(60));

    QCoro::Task<std::optional<RelayEndpoint>> configured() override;
    /// Runs the command through a fresh RelayTransport. A relay that refuses the credential
    /// makes the credentials read the keychain again before the next command.
    QCoro::Task<HostResponse> remote(RelayEndpoint relay, QStringList arguments,
                                     std::shared_ptr<CancelToken> cancel) override;
    std::unique_ptr<PreviewProxy> startProxy(const RelayEndpoint& relay, qint64 remotePort,
                                             qint64 localPort) override;

private:
    QPointer<RelayCredentials> m_credentials;
    std::chrono::milliseconds m_requestTimeout;
};
