#pragma once

#include <QByteArray>

#include <QCoroTask>

#include <optional>

/// The one secret this computer keeps for the relay, in a store that answers asynchronously.
class SecretStore {
public:
    virtual ~SecretStore() = default;

    /// The stored secret, or nullopt when there is none or the store cannot be read.
    virtual QCoro::Task<std::optional<QByteArray>> read() = 0;

    /// Puts `secret` in place of the stored one in a single step. Returns false when it could
    /// not be stored; the previous secret is then kept as it was.
    virtual QCoro::Task<bool> write(QByteArray secret) = 0;

    /// Deletes the stored secret. True when none is stored afterwards (also when there was
    /// none); false when the store could not be changed.
    virtual QCoro::Task<bool> remove() = 0;
};
