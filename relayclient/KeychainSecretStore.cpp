#include "relayclient/KeychainSecretStore.h"

#include "core/SignalLatch.h"
#include "core/VekSettings.h"

#ifdef Q_OS_MACOS
#include <qt6keychain/keychain.h>
#else
#include "relayclient/SecretServiceClient.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#endif

namespace {
const QString key = QStringLiteral("team-token");
/// The key of the item that checkWritable() stores and deletes.
const QString probeKey = QStringLiteral("team-token-probe");

#ifdef Q_OS_MACOS
struct JobResult {
    QKeychain::Error error = QKeychain::OtherError;
    QByteArray data;
};

/// Starts `job` and waits for it to finish. The job deletes itself afterwards, so its results
/// are copied out inside the `finished` emission. A job that outlives the wait still cleans up.
QCoro::Task<std::optional<JobResult>> runJob(QKeychain::Job* job,
                                             std::chrono::milliseconds timeout) {
    SignalLatch latch;
    JobResult result;
    QObject::connect(job, &QKeychain::Job::finished, &latch,
                     [&latch, &result](QKeychain::Job* done) {
                         result.error = done->error();
                         if (auto* reader = qobject_cast<QKeychain::ReadPasswordJob*>(done))
                             result.data = reader->binaryData();
                         latch.release();
                     });
    job->setAutoDelete(true);
    job->start();
    if (!co_await latch.wait(timeout))
        co_return std::nullopt;
    co_return result;
}

#else
/// The attributes of the item, as every version of the app has stored it (through QtKeychain,
/// before the app spoke to the Secret Service itself), so that each finds the other's item.
SecretServiceClient::Attributes itemAttributes(const QString& service, const QString& itemKey) {
    return {{QStringLiteral("server"), service}, {QStringLiteral("user"), itemKey}};
}

SecretServiceClient::Attributes storedAttributes(const QString& service, const QString& itemKey) {
    SecretServiceClient::Attributes attributes = itemAttributes(service, itemKey);
    attributes.insert(QStringLiteral("type"), QStringLiteral("base64"));
    attributes.insert(QStringLiteral("xdg:schema"), QStringLiteral("org.qt.keychain"));
    return attributes;
}

/// Whether a Secret Service owns its name on the session bus. Asked after a failed write, by
/// which time the bus would have started one that it can start.
QCoro::Task<bool> secretServiceRuns() {
    const QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected() || !bus.interface())
        co_return false;
    QDBusPendingCall call = bus.interface()->asyncCall(QStringLiteral("NameHasOwner"),
                                                       QStringLiteral("org.freedesktop.secrets"));
    QDBusPendingCallWatcher watcher(call);
    SignalLatch latch;
    QObject::connect(&watcher, &QDBusPendingCallWatcher::finished, &latch, &SignalLatch::release);
    if (!call.isFinished() && !co_await latch.wait(std::chrono::seconds(10)))
        co_return false;
    const QDBusPendingReply<bool> reply = call;
    co_return reply.isValid() && reply.value();
}
#endif
} // namespace

KeychainSecretStore::KeychainSecretStore(const VekSettings& settings)
    : m_service(settings.keychainService()) {
    if (m_service.isEmpty())
        m_service = defaultService();
}

QString KeychainSecretStore::defaultService() {
    return SettingDefault::keychainService;
}

#ifdef Q_OS_MACOS
QCoro::Task<std::optional<QByteArray>> KeychainSecretStore::read() {
    auto* job = new QKeychain::ReadPasswordJob(m_service);
    job->setKey(key);
    const auto result = co_await runJob(job, timeout);
    if (!result || result->error != QKeychain::NoError)
        co_return std::nullopt;
    co_return result->data;
}

QCoro::Task<bool> KeychainSecretStore::write(QByteArray secret) {
    // A write replaces the item with the same service and key in one step, so a failed write
    // leaves the stored credential in place.
    auto* job = new QKeychain::WritePasswordJob(m_service);
    job->setKey(key);
    job->setBinaryData(secret);
    const auto result = co_await runJob(job, timeout);
    co_return result && result->error == QKeychain::NoError;
}

QCoro::Task<bool> KeychainSecretStore::remove() {
    auto* job = new QKeychain::DeletePasswordJob(m_service);
    job->setKey(key);
    const auto result = co_await runJob(job, timeout);
    co_return result &&
        (result->error == QKeychain::NoError || result->error == QKeychain::EntryNotFound);
}

QCoro::Task<SecretStore::Readiness> KeychainSecretStore::checkWritable() {
    auto* writer = new QKeychain::WritePasswordJob(m_service);
    writer->setKey(probeKey);
    writer->setBinaryData(QByteArrayLiteral("probe"));
    const auto written = co_await runJob(writer, timeout);
    if (!written)
        co_return Readiness::Locked;
    if (written->error == QKeychain::NoError) {
        auto* remover = new QKeychain::DeletePasswordJob(m_service);
        remover->setKey(probeKey);
        co_await runJob(remover, timeout);
        co_return Readiness::Ready;
    }
    if (written->error == QKeychain::AccessDenied)
        co_return Readiness::Locked;
    co_return Readiness::Failed;
}
#else
QCoro::Task<std::optional<QByteArray>> KeychainSecretStore::read() {
    SecretServiceClient client(timeout);
    const auto [outcome, secret] = co_await client.read(itemAttributes(m_service, key));
    if (outcome != SecretServiceClient::Outcome::Done)
        co_return std::nullopt;
    // Every version stored the bytes in base64; an item of plain text is taken as it is.
    if (secret.attributes.value(QStringLiteral("type")) == QLatin1String("base64"))
        co_return QByteArray::fromBase64(secret.value);
    co_return secret.value;
}

QCoro::Task<bool> KeychainSecretStore::write(QByteArray secret) {
    // A write replaces the item with the same attributes in one step, so a failed write
    // leaves the stored credential in place.
    SecretServiceClient client(timeout);
    co_return co_await client.store(m_service, storedAttributes(m_service, key),
                                    secret.toBase64()) == SecretServiceClient::Outcome::Done;
}

QCoro::Task<bool> KeychainSecretStore::remove() {
    SecretServiceClient client(timeout);
    const auto outcome = co_await client.remove(itemAttributes(m_service, key));
    co_return outcome == SecretServiceClient::Outcome::Done ||
        outcome == SecretServiceClient::Outcome::NotFound;
}

QCoro::Task<SecretStore::Readiness> KeychainSecretStore::checkWritable() {
    using Outcome = SecretServiceClient::Outcome;
    SecretServiceClient client(timeout);
    const QByteArray probe = QByteArrayLiteral("probe").toBase64();
    switch (co_await client.store(m_service, storedAttributes(m_service, probeKey), probe)) {
    case Outcome::Done:
        co_await client.remove(itemAttributes(m_service, probeKey));
        co_return Readiness::Ready;
    case Outcome::Locked:
    case Outcome::TimedOut:
        co_return Readiness::Locked;
    case Outcome::NoService:
        co_return Readiness::NoService;
    case Outcome::NotFound:
    case Outcome::Failed:
        break;
    }
    co_return co_await secretServiceRuns() ? Readiness::Failed : Readiness::NoService;
}
#endif
