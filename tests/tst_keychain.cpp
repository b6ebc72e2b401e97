/*
 * Drives KeychainSecretStore and RelayCredentials against the live Secret Service on the session
 * bus and checks the outcome from outside, with D-Bus searches and plain QtKeychain jobs, so that
 * the store is not its own witness. The tests write and delete under the real identifiers, so
 * initTestCase() stops the run when an item is already stored under the main service. They share
 * that one item and run in declaration order: the first expects nothing stored, and the later ones
 * write over what the one before left. cleanupTestCase() deletes the items only once the keyring
 * is known to be the test's own.
 */
#include "core/VekConfiguration.h"
#include "relayclient/KeychainSecretStore.h"
#include "relayclient/RelayCredentials.h"
#include "tests/support/CoroTest.h"
#include "tests/support/SettingsFile.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QSettings>
#include <QSignalSpy>
#include <QTest>

#include <qt6keychain/keychain.h>

using namespace std::chrono_literals;

namespace {
// The identifiers under which earlier versions stored the credential; they must not change.
const QString service = QStringLiteral("dev.tessikvek.TessikVek.relay");
const QString key = QStringLiteral("team-token");
const QString separateService = QStringLiteral("dev.tessikvek.TessikVek.local-host.relay");
const QString secretsName = QStringLiteral("org.freedesktop.secrets");

using Attributes = QMap<QString, QString>;

/// The Secret Service items stored under the relay's service, found on the session bus
/// directly rather than through the store under test.
std::optional<int> countItems(const QString& underService = service) {
    // The search goes by the "server" attribute alone, which holds the service name, so an item
    // under this service counts whatever its key is.
    QDBusMessage search = QDBusMessage::createMethodCall(
        secretsName, QStringLiteral("/org/freedesktop/secrets"),
        QStringLiteral("org.freedesktop.Secret.Service"), QStringLiteral("SearchItems"));
    search << QVariant::fromValue(Attributes{{QStringLiteral("server"), underService}});
    // The call blocks for up to ten seconds. An error or a timeout gives an empty optional, not 0,
    // so that a silent service is not taken for an empty keyring.
    const QDBusMessage answer = QDBusConnection::sessionBus().call(search, QDBus::Block, 10000);
    if (answer.type() != QDBusMessage::ReplyMessage || answer.arguments().size() != 2)
        return std::nullopt;
    // The reply holds two lists, the unlocked and the locked items, and both count: one unlocked
    // and none locked gives 1 + 0 = 1.
    int count = 0;
    for (const QVariant& list : answer.arguments())
        count += qdbus_cast<QList<QDBusObjectPath>>(list).size();
    return count;
}
} // namespace

class TestKeychain : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();

    void writeReadReplace();
    void credentialsRoundTrip();
    void settingNamesASeparateItem();
    void leavingDeletesTheItem();
    void checkLeavesTheCredentialAlone();
    void earlierVersionsShareTheItem();

private:
    // Declared before m_store, whose initialiser refers to it: members are built in declaration
    // order.
    VekSettings m_settings;
    KeychainSecretStore m_store{m_settings};
    // Stays false until initTestCase() has found no relay item; cleanupTestCase() runs even after
    // a failed initTestCase() and deletes nothing without it.
    bool m_ownKeyring = false;
};

void TestKeychain::initTestCase() {
    // QtDBus can only marshal the attribute map once its type is registered, so this comes before
    // the first countItems().
    qDBusRegisterMetaType<Attributes>();
    m_store.timeout = 15s;
    const QDBusConnection bus = QDBusConnection::sessionBus();
    // The connection is tested first, since the bus interface is of use only on a connected bus.
    if (!bus.isConnected() || !bus.interface()->isServiceRegistered(secretsName))
        QFAIL("No Secret Service on the session bus. Run this test through scripts/test, or "
              "inside dbus-run-session with an unlocked gnome-keyring-daemon.");
    const auto existing = countItems();
    QVERIFY2(existing.has_value(), "The Secret Service does not answer searches.");
    if (*existing != 0)
        QFAIL("A relay credential is stored already; refusing to overwrite it. Run this test "
              "with a keyring of its own (scripts/test).");
    // Set last: the checks above return from the function when they fail, which leaves the flag
    // false and a stored credential untouched.
    m_ownKeyring = true;
    vekSettings()->clear();
}

void TestKeychain::cleanupTestCase() {
    if (!m_ownKeyring)
        return;
    for (const QString& stored : {service, separateService}) {
        // The job is not deleted here, as QtKeychain jobs delete themselves once finished unless
        // told otherwise.
        auto* job = new QKeychain::DeletePasswordJob(stored);
        job->setKey(key);
        // The spy is set up before the start, so the signal cannot be missed. How the job ended is
        // not checked, as the item may be gone already: the last test removes the main one.
        QSignalSpy deleted(job, &QKeychain::Job::finished);
        job->start();
        deleted.wait(10000);
    }
    vekSettings()->clear();
}

void TestKeychain::writeReadReplace() {
    // Reading with nothing stored is a success that holds an empty optional, not a failure.
    QCOMPARE(*runCoro(m_store.read()).value, std::optional<QByteArray>());

    QCOMPARE(*runCoro(m_store.write(QByteArray("first-secret-0123"))).value, true);
    QCOMPARE(*runCoro(m_store.read()).value, std::optional<QByteArray>("first-secret-0123"));

    // Bytes come back as written, whatever they are.
    const QByteArray second("second\xff\x00secret", 14);
    // The explicit length keeps the zero byte inside the value: 6 + 1 + 1 + 6 = 14 bytes. A store
    // that went through text or stopped at the zero would not give it back.
    QCOMPARE(*runCoro(m_store.write(second)).value, true);
    QCOMPARE(*runCoro(m_store.read()).value, std::optional<QByteArray>(second));
    // Two writes leave one item: the second replaced the first.
    QCOMPARE(countItems(), std::optional<int>(1));
}

void TestKeychain::credentialsRoundTrip() {
    RelayCredentials saving(m_store, m_settings);
    // The credential goes in with spaces before it and a line break after it; the read below
    // expects it without them.
    const auto saved = runCoro(saving.save(QStringLiteral("https://relay.example.com"),
                                           QStringLiteral("  credential-0123456789\n")));
    QVERIFY2(saved.succeeded(), qPrintable(saved.failureText()));

    // A later start of the app finds the credential under the same item.
    KeychainSecretStore store(m_settings);
    // Both objects are new, so the token cannot come from anything that `saving` or m_store holds
    // in memory.
    RelayCredentials reading(store, m_settings);
    QCOMPARE(*runCoro(reading.readToken()).value,
             std::optional<QString>(QStringLiteral("credential-0123456789")));
    QCOMPARE(countItems(), std::optional<int>(1));
}

void TestKeychain::settingNamesASeparateItem() {
    // The local build host keeps its credential apart from the user's own relay membership.
    vekSettings()->setValue(QStringLiteral("keychainService"), separateService);
    KeychainSecretStore separate(m_settings);
    // The name is taken when the store is built: with the setting gone again, `separate` still
    // keeps its own service.
    vekSettings()->remove(QStringLiteral("keychainService"));
    QCOMPARE(separate.service(), separateService);
    // Whatever the test before left here is the measure: the write to the other service must not
    // change it.
    const auto before = runCoro(m_store.read());

    QCOMPARE(*runCoro(separate.write(QByteArray("local-host-secret-0123"))).value, true);
    QCOMPARE(*runCoro(separate.read()).value, std::optional<QByteArray>("local-host-secret-0123"));
    QCOMPARE(countItems(separateService), std::optional<int>(1));
    QCOMPARE(*runCoro(m_store.read()).value, *before.value);
    // A store built now, without the setting, falls back to the usual service.
    QCOMPARE(KeychainSecretStore(m_settings).service(), service);
}

void TestKeychain::leavingDeletesTheItem() {
    RelayCredentials credentials(m_store, m_settings);
    QVERIFY(runCoro(credentials.save(QStringLiteral("https://relay.example.com"),
                                     QStringLiteral("credential-to-forget-0123")))
                .succeeded());
    // Shows that there is an item to delete, so that the count of 0 below means something.
    QCOMPARE(countItems(), std::optional<int>(1));

    const auto left = runCoro(credentials.leave());
    QVERIFY2(left.succeeded(), qPrintable(left.failureText()));
    QCOMPARE(countItems(), std::optional<int>(0));
    QVERIFY(!vekSettings()->contains(QStringLiteral("relayURL")));
    // Leaving again, with nothing stored, is no failure.
    QVERIFY(runCoro(credentials.leave()).succeeded());
}

void TestKeychain::checkLeavesTheCredentialAlone() {
    QCOMPARE(*runCoro(m_store.write(QByteArray("kept-through-the-check"))).value, true);
    QCOMPARE(*runCoro(m_store.checkWritable()).value, SecretStore::Readiness::Ready);
    // The test item is gone again, and the credential is as it was.
    QCOMPARE(countItems(), std::optional<int>(1));
    QCOMPARE(*runCoro(m_store.read()).value, std::optional<QByteArray>("kept-through-the-check"));
}

void TestKeychain::earlierVersionsShareTheItem() {
    // Earlier versions kept the credential through QtKeychain: the item they wrote is read, and
    // the item written now is one they read.
    const auto runJob = [](QKeychain::Job* job) {
        QSignalSpy finished(job, &QKeychain::Job::finished);
        // The jobs live on the stack, so they must not delete themselves; their error and data are
        // also read after they finish.
        job->setAutoDelete(false);
        job->start();
        return finished.wait(10000) && job->error() == QKeychain::NoError;
    };
    // 7 + 1 + 1 + 7 = 16 bytes, again with a zero byte and one that is not valid UTF-8.
    const QByteArray earlier("earlier\xff\x00version", 16);
    QKeychain::WritePasswordJob writer(service);
    writer.setKey(key);
    writer.setBinaryData(earlier);
    QVERIFY(runJob(&writer));
    QCOMPARE(*runCoro(m_store.read()).value, std::optional<QByteArray>(earlier));

    const QByteArray now("now\x00\xfe", 5);
    QCOMPARE(*runCoro(m_store.write(now)).value, true);
    // Still one item: the store wrote over the one from QtKeychain instead of adding its own
    // beside it.
    QCOMPARE(countItems(), std::optional<int>(1));
    QKeychain::ReadPasswordJob reader(service);
    reader.setKey(key);
    QVERIFY(runJob(&reader));
    QCOMPARE(reader.binaryData(), now);

    QCOMPARE(*runCoro(m_store.remove()).value, true);
    QCOMPARE(countItems(), std::optional<int>(0));
}

QTEST_GUILESS_MAIN(TestKeychain)
#include "tst_keychain.moc"
