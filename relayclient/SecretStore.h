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

    /// Whether a secret could be stored right now, and if not, why.
    enum class Readiness {
        Ready,
        NoService, ///< no store runs at all (no Secret Service on the session bus)
        Locked,    ///< the store runs but is locked
        Failed,    ///< the store runs and would not take a secret, for another reason
    };
    /// Stores a test item beside the secret and deletes it again; the secret is not touched.
    /// Meant for the moment before something is done that cannot be undone, such as spending
    /// an invitation whose credential must then be kept.
    virtual QCoro::Task<Readiness> checkWritable() = 0;
};
