#pragma once

#include "relayclient/SecretStore.h"

#include <QString>

#include <chrono>

class VekSettings;

/// The relay credential in the system keychain: one generic password under a fixed service
/// and key. Both identifiers must stay the same across versions, or stored credentials are lost.
class KeychainSecretStore : public SecretStore {
public:
    /// The service of the app's credential: the `keychainService` setting, else the fixed id.
    explicit KeychainSecretStore(const VekSettings& settings);
    explicit KeychainSecretStore(QString service)
        : m_service(std::move(service)) {}

    /// The keychain service that every version of the app uses by default.
    static QString defaultService();
    const QString& service() const { return m_service; }

    /// How long the keychain may take to answer (it may be waiting for the user to unlock it).
    std::chrono::milliseconds timeout = std::chrono::minutes(2);

    QCoro::Task<std::optional<QByteArray>> read() override;
    QCoro::Task<bool> write(QByteArray secret) override;
    QCoro::Task<bool> remove() override;
    /// Writes and deletes an item of its own key under the same service. A keychain that does
    /// not answer in time counts as locked: it may be waiting for the user to unlock it.
    QCoro::Task<Readiness> checkWritable() override;

private:
    QString m_service;
};
