/*
 * Answers come from members that the test sets; write(), remove() and checkWritable() finish
 * without suspending, and only read() can wait.
 */
#include "tests/support/MemorySecretStore.h"

#include <QCoroTimer>

QCoro::Task<std::optional<QByteArray>> MemorySecretStore::read() {
    ++m_reads;
    // Taken before the wait, so a write() during the delay does not alter this answer.
    const std::optional<QByteArray> answer = m_failReads ? std::nullopt : m_secret;
    if (readDelay.count() > 0)
        co_await QCoro::sleepFor(readDelay);
    co_return answer;
}

QCoro::Task<bool> MemorySecretStore::write(QByteArray secret) {
    if (m_failWrites)
        co_return false;
    m_secret = std::move(secret);
    co_return true;
}

QCoro::Task<bool> MemorySecretStore::remove() {
    if (m_failWrites)
        co_return false;
    m_secret.reset();
    co_return true;
}

QCoro::Task<SecretStore::Readiness> MemorySecretStore::checkWritable() {
    co_return m_readiness;
}
