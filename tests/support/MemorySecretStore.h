#pragma once

#include "relayclient/SecretStore.h"

#include <chrono>

/// A secret store held in memory, for tests: it can be made to fail and to answer late.
class MemorySecretStore : public SecretStore {
public:
    /// Reads answer after this long, with the secret as it was when they were asked.
    std::chrono::milliseconds readDelay{0};

    QCoro::Task<std::optional<QByteArray>> read() override;
    QCoro::Task<bool> write(QByteArray secret) override;
    /// Fails and changes nothing while writes fail.
    QCoro::Task<bool> remove() override;
    /// Answers readiness(), whatever writes do.
    QCoro::Task<Readiness> checkWritable() override;

    /// How many reads have been asked for so far.
    int reads() const { return m_reads; }

    /// What the store holds right now.
    std::optional<QByteArray> secret() const { return m_secret; }
    void setSecret(std::optional<QByteArray> secret) { m_secret = std::move(secret); }

    /// While set, writes fail and change nothing.
    void setFailWrites(bool fail) { m_failWrites = fail; }
    /// While set, reads find nothing.
    void setFailReads(bool fail) { m_failReads = fail; }
    /// What checkWritable() answers.
    Readiness readiness() const { return m_readiness; }
    void setReadiness(Readiness readiness) { m_readiness = readiness; }

private:
    std::optional<QByteArray> m_secret;
    bool m_failWrites = false;
    bool m_failReads = false;
    Readiness m_readiness = Readiness::Ready;
    int m_reads = 0;
};
