#pragma once

#include "SecretStore.h"

#include <chrono>

/// The relay credential in the system keychain: one generic password under a fixed service
/// and key. Both identifiers must stay the same across versions, or stored credentials are lost.
class KeychainSecretStore : public SecretStore {
public:
    /// How long the keychain may take to answer (it may be waiting for the user to unlock it).
    std::chrono::milliseconds timeout = std::chrono::minutes(2);

    QCoro::Task<std::optional<QByteArray>> read() override;
    QCoro::Task<bool> write(QByteArray secret) override;
};
