/*
 * Tests how a client obtains, stores, reads and gives up its relay credential, against a secret
 * store in memory and relays on the local machine. State lives in three places that have to agree:
 * the settings hold address, teammate and certificate pin, the store holds the secret, and the
 * RelayCredentials object remembers the token. Most failure tests therefore set up an earlier
 * configuration first, provoke the failure, and then check that all of it is still there.
 * Coroutines are driven to their end by runCoro(), whose outcome carries the value, the error or a
 * time-out of the test itself.
 */
#include "core/VekConfiguration.h"
#include "tests/support/MemorySecretStore.h"
#include "relayclient/RelayCredentials.h"
#include "tests/support/CoroTest.h"
#include "tests/support/HostileRelay.h"
#include "tests/support/ProcessStatus.h"
#include "tests/support/SettingsFile.h"
#include "tests/support/TestRelay.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTest>

#include <memory>

using namespace std::chrono_literals;
using namespace Qt::Literals::StringLiterals;

// Qt Test keeps table cells as QVariant, so the types used as columns below are declared to the
// meta-type system. The macro has to stand outside any namespace.
Q_DECLARE_METATYPE(std::optional<QString>)
Q_DECLARE_METATYPE(std::optional<QByteArray>)
Q_DECLARE_METATYPE(HostileRelay::Mode)
Q_DECLARE_METATYPE(SecretStore::Readiness)

namespace {
// Exactly 16 characters, the shortest credential that save() accepts. Cutting off one character
// gives the rejected case.
const QString validToken = QStringLiteral("0123456789abcdef");

// A key that is not there reads as an empty string, so tests can compare with an empty value to
// show that nothing was written.
QString setting(const QString& key) {
    return vekSettings()->value(key).toString();
}

/// A redemption reply as the relay writes it, with a member that the client does not use.
QByteArray redemption(const QString& credential, const QString& displayName,
                      const QString& relayUrl) {
    const QJsonObject reply{
        {QStringLiteral("device"),
         QJsonObject{{QStringLiteral("id"), 7}, {QStringLiteral("credential"), credential}}},
        {QStringLiteral("member"), QJsonObject{{QStringLiteral("display_name"), displayName}}},
        {QStringLiteral("relay_url"), relayUrl},
    };
    return QJsonDocument(reply).toJson();
}
} // namespace

// Qt Test calls init() and cleanup() around each test and around each row of a table, so no row
// sees what another one stored.
class TestRelayCredentials : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();

    void saveValidates_data();
    void saveValidates();
    void failedWriteKeepsPreviousCredential();
    void readToken_data();
    void readToken();
    void olderReadDoesNotUndoSave();
    void addressWithoutHost_data();
    void addressWithoutHost();
    void transportFailure_data();
    void transportFailure();
    void redemptionRequest();
    void redemptionStoresAndReplaces();
    void rejectedRedemption_data();
    void rejectedRedemption();
    void storeNotReadyKeepsTheCodeUnspent_data();
    void storeNotReadyKeepsTheCodeUnspent();
    void hostileRedemption_data();
    void hostileRedemption();
    void destroyedWhileRedeeming();
    void leaveForgetsRelay_data();
    void leaveForgetsRelay();

private:
    /// Puts a previous configuration in place, as a Mac that already joined a relay has it.
    void storePrevious();
    /// Checks that the configuration of storePrevious() is still there, all of it.
    void verifyPreviousKept();

    // The declaration order matters: members are destroyed in reverse, so the credentials go
    // before the store and the settings they were built with.
    VekSettings m_settings;
    std::unique_ptr<MemorySecretStore> m_store;
    std::unique_ptr<RelayCredentials> m_credentials;
};

// Starts from an unconfigured client. The settings outlive the objects of a single test, so they
// are cleared here as well as in cleanup(), in case an earlier run left something behind.
void TestRelayCredentials::init() {
    vekSettings()->clear();
    m_store = std::make_unique<MemorySecretStore>();
    m_credentials = std::make_unique<RelayCredentials>(*m_store, m_settings);
}

void TestRelayCredentials::cleanup() {
    // The credentials work on the store by reference, so they have to go first.
    m_credentials.reset();
    m_store.reset();
    vekSettings()->clear();
}

// Address and token go through the real save(), which also leaves the token remembered in the
// object. The name is written directly, as save() takes none.
void TestRelayCredentials::storePrevious() {
    const auto saved = runCoro(m_credentials->save(QStringLiteral("https://old.example.com"),
                                                   QStringLiteral("old-token-0123456789")));
    QVERIFY(saved.succeeded());
    vekSettings()->setValue(QStringLiteral("teammate"), QStringLiteral("Old Name"));
}

// Looks at the settings, the store and the remembered token separately, since a half-finished
// change could alter one of them and leave the others.
void TestRelayCredentials::verifyPreviousKept() {
    QCOMPARE(setting(QStringLiteral("relayURL")), QStringLiteral("https://old.example.com"));
    QCOMPARE(setting(QStringLiteral("teammate")), QStringLiteral("Old Name"));
    QCOMPARE(m_store->secret(), QByteArray("old-token-0123456789"));
    QCOMPARE(m_credentials->token(), QStringLiteral("old-token-0123456789"));
}

// Rows that must fail leave both stored columns empty, which saveValidates() reads as "nothing was
// written".
void TestRelayCredentials::saveValidates_data() {
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("token");
    QTest::addColumn<QString>("failure"); // empty: the save succeeds
    QTest::addColumn<QString>("storedAddress");
    QTest::addColumn<QString>("storedToken");

    const QString badUrl = QStringLiteral("Enter a valid relay URL.");
    const QString tooShort = QStringLiteral("The pairing code is too short.");
    const QString token15 = validToken.left(15);

    // The blanks around the token include a no-break space, so trimming has to know Unicode white
    // space, not just ASCII. Path and query of the address are kept.
    QTest::addRow("https, both trimmed")
        << QStringLiteral(" \thttps://relay.example.com/team?x=1\n")
        << u"\u00a0 %1 \r\n"_s.arg(validToken) << QString()
        << QStringLiteral("https://relay.example.com/team?x=1") << validToken;
    // The capitals in the host survive: the address is stored as the user's text, not in the
    // lower-case form that QUrl makes of a host.
    QTest::addRow("http with port, stored as typed")
        << QStringLiteral("http://Relay.Example.com:8080") << validToken << QString()
        << QStringLiteral("http://Relay.Example.com:8080") << validToken;
    // The letter e followed by U+0301, a combining accent, is one character to a reader but two
    // UTF-16 code units. The minimum of 16 is counted in what the reader sees.
    QTest::addRow("16 user-perceived characters in 32 code units")
        << QStringLiteral("https://relay.example.com") << u"e\u0301"_s.repeated(16) << QString()
        << QStringLiteral("https://relay.example.com") << u"e\u0301"_s.repeated(16);

    // The scheme is compared with regard to case, so only lower-case http and https pass.
    QTest::addRow("scheme in capitals") << QStringLiteral("HTTPS://relay.example.com") << validToken
                                        << badUrl << QString() << QString();
    QTest::addRow("other scheme") << QStringLiteral("wss://relay.example.com") << validToken
                                  << badUrl << QString() << QString();
    QTest::addRow("no scheme") << QStringLiteral("relay.example.com") << validToken << badUrl
                               << QString() << QString();
    // Three slashes leave the host empty and make /v1 the path.
    QTest::addRow("no host") << QStringLiteral("https:///v1") << validToken << badUrl << QString()
                             << QString();
    QTest::addRow("does not parse") << QStringLiteral("https://relay example.com") << validToken
                                    << badUrl << QString() << QString();
    QTest::addRow("empty") << QString() << validToken << badUrl << QString() << QString();
    // Both inputs are wrong here. The expected message is the one about the address, which fixes
    // the order of the two checks.
    QTest::addRow("address checked before token")
        << QStringLiteral("ftp://relay.example.com") << token15 << badUrl << QString() << QString();
    QTest::addRow("15 characters") << QStringLiteral("https://relay.example.com") << token15
                                   << tooShort << QString() << QString();
    // Two blanks and a line separator bring the text to 18 code units, but the length is taken
    // after trimming, which leaves 15.
    QTest::addRow("15 characters once trimmed")
        << QStringLiteral("https://relay.example.com") << u"  %1\u2028"_s.arg(token15) << tooShort
        << QString() << QString();
    // Counting code units would find 30 here and wrongly accept the token. Together with the row
    // of 16 accented letters this pins the way of counting.
    QTest::addRow("15 user-perceived characters in 30 code units")
        << QStringLiteral("https://relay.example.com") << u"e\u0301"_s.repeated(15) << tooShort
        << QString() << QString();
}

void TestRelayCredentials::saveValidates() {
    QFETCH(QString, address);
    QFETCH(QString, token);
    QFETCH(QString, failure);
    QFETCH(QString, storedAddress);
    QFETCH(QString, storedToken);

    const auto outcome = runCoro(m_credentials->save(address, token));
    // Separates a coroutine that never finished from one that failed, so a hang is not mistaken
    // for a refusal.
    QVERIFY(!outcome.timedOut);
    if (failure.isEmpty()) {
        QVERIFY2(outcome.succeeded(), qPrintable(outcome.failureText()));
    } else {
        QVERIFY(outcome.vekError().has_value());
        QCOMPARE(outcome.vekError()->kind(), VekError::Kind::Configuration);
        QCOMPARE(outcome.failureText(), failure);
    }
    QCOMPARE(setting(QStringLiteral("relayURL")), storedAddress);
    // An absent secret and an empty one are treated alike here, so rows that must fail can expect
    // an empty string.
    QCOMPARE(m_store->secret().value_or(QByteArray()), storedToken.toUtf8());
    QCOMPARE(m_credentials->token().value_or(QString()), storedToken);
}

void TestRelayCredentials::failedWriteKeepsPreviousCredential() {
    storePrevious();
    // Set only after storePrevious(), whose own save has to reach the store.
    m_store->setFailWrites(true);

    const auto outcome =
        runCoro(m_credentials->save(QStringLiteral("https://new.example.com"), validToken));
    QCOMPARE(outcome.failureText(),
             QStringLiteral("The pairing code could not be saved securely."));
    QCOMPARE(outcome.vekError()->kind(), VekError::Kind::Configuration);

    // The relay stays configured as before: old address and old credential together.
    verifyPreviousKept();
    // token() gives what the object remembers. This asks the store again, so the old credential is
    // shown to be readable as well as remembered.
    QCOMPARE(runCoro(m_credentials->readToken()).value,
             std::optional<QString>(u"old-token-0123456789"_s));
}

void TestRelayCredentials::readToken_data() {
    QTest::addColumn<std::optional<QByteArray>>("stored");
    QTest::addColumn<bool>("readsFail");
    QTest::addColumn<std::optional<QString>>("expected");

    QTest::addRow("nothing stored")
        << std::optional<QByteArray>() << false << std::optional<QString>();
    // The store does hold a usable secret here. A failed read is reported as "no token", not as an
    // error, so readToken() below can demand success in each row.
    QTest::addRow("read fails") << std::optional<QByteArray>("0123456789abcdef") << true
                                << std::optional<QString>();
    // The bytes ff and fe never occur in UTF-8. The result must be no token at all, not a text
    // with replacement characters. The blank after \xfe ends the escape, which would otherwise
    // swallow the letters that follow.
    QTest::addRow("not UTF-8") << std::optional<QByteArray>("0123456789\xff\xfe abcdef") << false
                               << std::optional<QString>();
    // Trimming and the minimum length belong to save(). A read hands back even this text of seven
    // characters unchanged.
    QTest::addRow("as stored, not trimmed")
        << std::optional<QByteArray>(" short\n") << false << std::optional<QString>(u" short\n"_s);
    QTest::addRow("UTF-8") << std::optional<QByteArray>("t\xc3\xb6ken-\xe2\x9c\x93") << false
                           << std::optional<QString>(u"t\u00f6ken-\u2713"_s);
}

void TestRelayCredentials::readToken() {
    QFETCH(std::optional<QByteArray>, stored);
    QFETCH(bool, readsFail);
    QFETCH(std::optional<QString>, expected);

    storePrevious(); // a remembered credential that the read must replace
    // Writes to the store behind the object's back, so the remembered token is still the old one
    // until the read.
    m_store->setSecret(stored);
    m_store->setFailReads(readsFail);
    // Created after storePrevious(), so the signal of that save is not counted.
    QSignalSpy changed(m_credentials.get(), &RelayCredentials::tokenChanged);

    const auto outcome = runCoro(m_credentials->readToken());
    QVERIFY(outcome.succeeded());
    QCOMPARE(*outcome.value, expected);
    QCOMPARE(m_credentials->token(), expected);
    // Each row expects something other than the old token, so each read has to announce one
    // change, including a change to "no token".
    QCOMPARE(changed.count(), 1);
}

void TestRelayCredentials::olderReadDoesNotUndoSave() {
    // A read that was asked before a save and answers after it must not bring back what the
    // store held before.
    m_store->readDelay = 50ms;
    // A QCoro task starts running when it is called, not when it is awaited, so the read is
    // already under way before save() begins.
    auto read = m_credentials->readToken();
    QVERIFY(runCoro(m_credentials->save(QStringLiteral("https://relay.example.com"), validToken))
                .succeeded());

    const auto outcome = runCoro(std::move(read));
    // The read still reports what it was asked for, the empty store from before the save. Only the
    // remembered token must not follow it.
    QCOMPARE(*outcome.value, std::optional<QString>());
    QCOMPARE(m_credentials->token(), validToken);
}

void TestRelayCredentials::addressWithoutHost_data() {
    QTest::addColumn<QString>("address");
    QTest::addRow("bare host name") << QStringLiteral("relay.example.com");
    // Without a scheme, QUrl takes the part before the colon as the scheme and 8443 as the path,
    // so no host is found.
    QTest::addRow("host and port without scheme") << QStringLiteral("relay.example.com:8443");
    QTest::addRow("scheme only") << QStringLiteral("https://");
    QTest::addRow("empty") << QStringLiteral("  ");
    QTest::addRow("does not parse") << QStringLiteral("https://relay example.com");
}

// The address is refused with a message of its own, different from the one save() gives for a bad
// URL, and the earlier configuration stays as it was.
void TestRelayCredentials::addressWithoutHost() {
    QFETCH(QString, address);
    storePrevious();
    const auto outcome = runCoro(m_credentials->redeem(QStringLiteral("ABCD-1234"), address));
    QCOMPARE(outcome.failureText(), u"Tessik\u2019s connection address is unavailable."_s);
    QCOMPARE(outcome.vekError()->kind(), VekError::Kind::Configuration);
    verifyPreviousKept();
}

void TestRelayCredentials::transportFailure_data() {
    QTest::addColumn<bool>("listening");
    QTest::addRow("connection refused") << false;
    QTest::addRow("no answer within the time-out") << true;
}

void TestRelayCredentials::transportFailure() {
    QFETCH(bool, listening);
    storePrevious();
    QTcpServer server; // accepts connections and never answers
    QVERIFY(server.listen(QHostAddress::LocalHost));
    // The port has to be read while the server still listens, as a closed QTcpServer reports port
    // 0.
    const QString address = QStringLiteral("http://127.0.0.1:%1").arg(server.serverPort());
    // With the listener gone the system refuses connections to that port, which gives the quick
    // failure. Otherwise the connection opens and the request waits for its deadline.
    if (!listening)
        server.close();
    // Far below the 10 s given to runCoro(), so the client's own deadline ends the exchange and
    // not the test's.
    m_credentials->requestTimeout = 200ms;

    const auto outcome = runCoro(m_credentials->redeem(QStringLiteral("ABCD-1234"), address), 10s);
    QVERIFY(!outcome.timedOut);
    // Failures of the connection arrive as PlatformError, unlike rejected replies and bad input,
    // which are VekError.
    QVERIFY(outcome.failedWith<PlatformError>());
    QVERIFY(!outcome.failureText().isEmpty());
    verifyPreviousKept();
}

void TestRelayCredentials::redemptionRequest() {
    TestRelay relay;
    relay.redeem.body = redemption(validToken, QStringLiteral("Ada"), relay.url().toString());
    // Path, query and fragment belong to the typed address only. The checks below expect the
    // request at the relay's fixed path, with none of them carried over.
    const QString typed =
        QStringLiteral("  %1/team/join?invite=1#top\n").arg(relay.url().toString());

    // The code is trimmed and put in capitals before it is sent, with the dash kept. The accented
    // letter shows that capitals are made by Unicode rules: U+00E9 becomes U+00C9.
    const auto outcome = runCoro(m_credentials->redeem(u" abcd-efgh\u00e9\n"_s, typed));
    QVERIFY2(outcome.succeeded(), qPrintable(outcome.failureText()));

    QCOMPARE(relay.redeemRequests().size(), 1);
    const TestRelay::Request request = relay.redeemRequests().first();
    QCOMPARE(request.method, QByteArray("POST"));
    QCOMPARE(request.path, QStringLiteral("/v1/invitations/redeem"));
    QVERIFY(request.query.isEmpty());
    QCOMPARE(request.header("Content-Type"), QByteArray("application/json"));
    // Redeeming is how a device gets its credential, so the request has to work without one.
    QVERIFY(!request.headers.contains("authorization"));

    const QJsonObject body = QJsonDocument::fromJson(request.body).object();
    // QJsonObject returns its keys sorted, so this holds whatever order they were sent in, and it
    // fails if a further member is sent.
    QCOMPARE(body.keys(), QStringList({QStringLiteral("code"), QStringLiteral("device_name")}));
    QCOMPARE(body.value(QLatin1String("code")).toString(), u"ABCD-EFGH\u00c9"_s);
    // The expected name depends on the machine running the test. "Mac" is sent only when the
    // computer has no name.
    const QString computer = computerDisplayName();
    QCOMPARE(body.value(QLatin1String("device_name")).toString(),
             computer.isEmpty() ? QStringLiteral("Mac") : computer);
}

void TestRelayCredentials::redemptionStoresAndReplaces() {
    storePrevious();
    TestRelay relay;
    QSignalSpy changed(m_credentials.get(), &RelayCredentials::tokenChanged);

    // The relay to use from now on is the one the reply names, not the one typed.
    relay.redeem.body =
        redemption(QStringLiteral(" first-credential-0123\n"), QStringLiteral(" Ada "),
                   QStringLiteral("https://team-a.example.com/relay"));
    QVERIFY(runCoro(m_credentials->redeem(QStringLiteral("code-1"), relay.url().toString()))
                .succeeded());
    QCOMPARE(setting(QStringLiteral("relayURL")),
             QStringLiteral("https://team-a.example.com/relay"));
    QCOMPARE(setting(QStringLiteral("teammate")), QStringLiteral(" Ada "));
    QCOMPARE(m_store->secret(), QByteArray("first-credential-0123"));
    QCOMPARE(m_credentials->token(), QStringLiteral("first-credential-0123"));

    // A second redemption has to replace address, name and credential together, with nothing left
    // of the first team.
    relay.redeem.body = redemption(QStringLiteral("second-credential-0123"),
                                   QStringLiteral("Grace"), QStringLiteral("http://10.0.0.9:8080"));
    QVERIFY(runCoro(m_credentials->redeem(QStringLiteral("code-2"), relay.url().toString()))
                .succeeded());
    QCOMPARE(setting(QStringLiteral("relayURL")), QStringLiteral("http://10.0.0.9:8080"));
    QCOMPARE(setting(QStringLiteral("teammate")), QStringLiteral("Grace"));
    QCOMPARE(m_store->secret(), QByteArray("second-credential-0123"));
    QCOMPARE(*runCoro(m_credentials->readToken()).value,
             std::optional<QString>(u"second-credential-0123"_s));
    // One signal for each redemption. The readToken() call just before found the token already
    // remembered and added none.
    QCOMPARE(changed.count(), 2);
}

void TestRelayCredentials::rejectedRedemption_data() {
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("failure");

    const QString invalid = QStringLiteral("That invitation is invalid or has expired.");
    const QString relayUrl = QStringLiteral("https://relay.example.com");
    // A reply that is fine in itself, so the rows using it fail because of their status alone.
    const QByteArray good = redemption(validToken, QStringLiteral("Ada"), relayUrl);

    // Success means exactly 200. Another 2xx status is refused even with a complete body.
    QTest::addRow("status 201") << 201 << good << invalid;
    QTest::addRow("status 302") << 302 << good << invalid;
    QTest::addRow("status 404") << 404 << good << invalid;
    QTest::addRow("status 500") << 500 << good << invalid;
    QTest::addRow("not JSON") << 200 << QByteArray("<html>ok</html>") << invalid;
    // This row and the next each leave out one required member and keep the others intact, so the
    // missing member is what gets them refused.
    QTest::addRow("no relay_url")
        << 200
        << QByteArray(
               R"({"device":{"credential":"0123456789abcdef"},"member":{"display_name":"Ada"}})")
        << invalid;
    QTest::addRow("no member")
        << 200
        << QByteArray(
               R"({"device":{"credential":"0123456789abcdef"},"relay_url":"https://relay.example.com"})")
        << invalid;
    // A JSON number is not converted to text, although it has more than 16 digits.
    QTest::addRow("credential not a string")
        << 200
        << QByteArray(
               R"({"device":{"credential":1234567890123456789},"member":{"display_name":"Ada"},"relay_url":"https://relay.example.com"})")
        << invalid;
    // Address and credential from the relay meet the same rules as typed ones, and the last two
    // rows expect the same messages as save().
    QTest::addRow("relay_url not http")
        << 200
        << redemption(validToken, QStringLiteral("Ada"), QStringLiteral("ftp://relay.example.com"))
        << QStringLiteral("Enter a valid relay URL.");
    QTest::addRow("credential of 15 characters once trimmed")
        << 200
        << redemption(QStringLiteral("  %1 ").arg(validToken.left(15)), QStringLiteral("Ada"),
                      relayUrl)
        << QStringLiteral("The pairing code is too short.");
}

void TestRelayCredentials::rejectedRedemption() {
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(QString, failure);

    storePrevious();
    TestRelay relay;
    relay.redeem.status = status;
    relay.redeem.body = body;

    const auto outcome =
        runCoro(m_credentials->redeem(QStringLiteral("ABCD-1234"), relay.url().toString()));
    // The code did reach the relay, so the refusal comes from judging the reply. One request also
    // means that there was no second try and no redirect was followed.
    QCOMPARE(relay.redeemRequests().size(), 1);
    QCOMPARE(outcome.failureText(), failure);
    QVERIFY(outcome.vekError().has_value());
    verifyPreviousKept();
}

void TestRelayCredentials::storeNotReadyKeepsTheCodeUnspent_data() {
    QTest::addColumn<SecretStore::Readiness>("readiness");
    QTest::addColumn<QString>("failure");
    // The first row gives the whole message and the other two only its beginning, which is why the
    // test compares with startsWith().
    QTest::addRow("no keyring")
        << SecretStore::Readiness::NoService
        << u"No keyring is running (the Secret Service is not available). Log in to a desktop "
           u"session, or start gnome-keyring, then try again."_s;
    QTest::addRow("locked") << SecretStore::Readiness::Locked << u"The keyring is locked"_s;
    QTest::addRow("refuses") << SecretStore::Readiness::Failed
                             << u"The keyring cannot keep the pairing code now"_s;
}

void TestRelayCredentials::storeNotReadyKeepsTheCodeUnspent() {
    QFETCH(SecretStore::Readiness, readiness);
    QFETCH(QString, failure);
    storePrevious();
    TestRelay relay;
    // The relay would accept the code, so the first attempt can fail only because of the store.
    relay.acceptInvitations(u"Ada"_s);
    // Comes after storePrevious(), so the earlier credential is written while the store still
    // accepts it.
    m_store->setReadiness(readiness);

    auto outcome = runCoro(m_credentials->redeem(u"ABCD-1234"_s, relay.url().toString()));
    QVERIFY(outcome.vekError().has_value());
    QVERIFY2(outcome.failureText().startsWith(failure), qPrintable(outcome.failureText()));
    // The relay never saw the code: it is still good once the store is.
    QCOMPARE(relay.redeemRequests().size(), 0);
    verifyPreviousKept();
    m_store->setReadiness(SecretStore::Readiness::Ready);
    // The same code works on the second attempt, and the count below stays at one because the
    // first attempt sent nothing.
    outcome = runCoro(m_credentials->redeem(u"ABCD-1234"_s, relay.url().toString()));
    QVERIFY2(outcome.succeeded(), qPrintable(outcome.failureText()));
    QCOMPARE(relay.redeemRequests().size(), 1);
}

void TestRelayCredentials::hostileRedemption_data() {
    QTest::addColumn<HostileRelay::Mode>("mode");
    QTest::addColumn<QString>("failure");
    // The expected failure is that of an unusable reply, not a time-out: the client has to give up
    // on the size of the body before the 500 ms are over.
    QTest::addRow("body without end")
        << HostileRelay::Mode::EndlessBody << u"That invitation is invalid or has expired."_s;
    // Here data keeps arriving slowly, so a limit on silence alone would start afresh with each
    // piece and never end the request.
    QTest::addRow("body that trickles in for ever")
        << HostileRelay::Mode::TrickleBody << u"The request timed out."_s;
}

// A relay that keeps sending can neither fill memory nor keep the exchange going.
void TestRelayCredentials::hostileRedemption() {
    QFETCH(HostileRelay::Mode, mode);
    QFETCH(QString, failure);

    storePrevious();
    HostileRelay relay;
    relay.mode = mode;
    // Longer than the trickle's pauses, so only a deadline for the whole exchange ends it.
    m_credentials->requestTimeout = 500ms;

    // The peak never falls during the life of the process, so the difference shows only memory
    // used beyond anything reached earlier.
    const qint64 peakBefore = peakResidentKiB();
    const auto outcome =
        runCoro(m_credentials->redeem(QStringLiteral("ABCD-1234"), relay.url().toString()), 20s);
    QVERIFY(!outcome.timedOut);
    QCOMPARE(outcome.failureText(), failure);
    const qint64 growth = peakResidentKiB() - peakBefore;
    // The limit is 32 MiB, as the figures are in KiB.
    QVERIFY2(growth < 32 * 1024, qPrintable(QStringLiteral("grew by %1 KiB").arg(growth)));
    verifyPreviousKept();
}

// Destroying the object in the middle of a request must end the waiting coroutine with
// CancelledError, and must not leave it suspended.
void TestRelayCredentials::destroyedWhileRedeeming() {
    HostileRelay relay;
    relay.mode = HostileRelay::Mode::Silent;
    // A separate object, so that the test can destroy it at the right moment while the store and
    // settings live on.
    auto credentials = std::make_unique<RelayCredentials>(*m_store, m_settings);
    // The flag and the outcome are shared with the coroutine, so they stay valid even if a failed
    // check leaves this function early.
    auto running = std::make_shared<bool>(true);
    auto outcome = std::make_shared<Outcome<void>>();
    // Everything the coroutine needs comes in as a parameter, because parameters are copied into
    // its frame. Captures would stay in the lambda object and could be gone when it resumes.
    auto watch = [](QCoro::Task<> task, std::shared_ptr<bool> running,
                    std::shared_ptr<Outcome<void>> outcome) -> QCoro::Task<> {
        try {
            co_await std::move(task);
        } catch (...) {
            // Keeps the exception for the check at the end. The flag is cleared after either
            // result, so the wait below ends in both cases.
            outcome->error = std::current_exception();
        }
        *running = false;
    };
    auto task = watch(credentials->redeem(QStringLiteral("ABCD-1234"), relay.url().toString()),
                      running, outcome);
    // Makes sure that the request is really in flight. Destroying the object earlier would test a
    // different case.
    QVERIFY(spinUntil([&] { return relay.connectionCount() == 1; }));

    credentials.reset();
    // The coroutine may need the event loop to finish, so the test spins it instead of looking at
    // the flag at once.
    QVERIFY(spinUntil([&] { return !*running; }, 5s));
    QVERIFY(outcome->failedWith<CancelledError>());
}

// Sockets, timers and coroutines need an event loop, which this main provides through
// QCoreApplication without any GUI. The test defined below it runs too, as slots are found through
// the class declaration.
QTEST_GUILESS_MAIN(TestRelayCredentials)
#include "tst_relaycredentials.moc"

void TestRelayCredentials::leaveForgetsRelay_data() {
    // Tells whether the store refuses to delete the credential.
    QTest::addColumn<bool>("storeFails");
    QTest::addRow("credential deleted") << false;
    QTest::addRow("keychain keeps it") << true;
}

// Leaving clears the settings even if the credential cannot be deleted. That failure is still
// reported, so the user learns that a secret remains.
void TestRelayCredentials::leaveForgetsRelay() {
    QFETCH(bool, storeFails);
    // A SHA-256 digest has 32 bytes, written as 64 hexadecimal digits, so the pin has the right
    // length for its prefix.
    const QString pin = u"sha256:"_s + QString(64, u'a');
    QVERIFY(
        runCoro(m_credentials->save(u"https://relay.example.com"_s, validToken, pin)).succeeded());
    QCOMPARE(setting(u"relayCertificatePin"_s), pin);
    // Switched on only after the save above. The flag covers deletion too, which is how leave() is
    // made to fail.
    m_store->setFailWrites(storeFails);
    QSignalSpy tokenChanged(m_credentials.get(), &RelayCredentials::tokenChanged);

    const auto left = runCoro(m_credentials->leave());
    QVERIFY(!left.timedOut);
    // Address and pin go in any case: without them no command takes the relay.
    QVERIFY(!vekSettings()->contains(u"relayURL"_s));
    QVERIFY(!vekSettings()->contains(u"relayCertificatePin"_s));
    if (storeFails) {
        QCOMPARE(left.vekError()->kind(), VekError::Kind::Configuration);
        QVERIFY(left.failureText().contains(u"keychain"_s));
        QCOMPARE(m_store->secret(), validToken.toUtf8());
        // The remaining checks hold only when the credential is really gone.
        return;
    }
    QVERIFY2(left.succeeded(), qPrintable(left.failureText()));
    QCOMPARE(m_store->secret(), std::nullopt);
    QCOMPARE(m_credentials->token(), std::nullopt);
    // The spy was created after the save, so the one signal is the change from a token to none.
    QCOMPARE(tokenChanged.count(), 1);
    // Known to be gone: the next command does not ask the keychain again.
    const int reads = m_store->reads();
    // The outer value() unpacks the outcome and the inner optional is the token, so this expects a
    // successful answer of "no token".
    QCOMPARE(runCoro(m_credentials->currentToken()).value.value(), std::optional<QString>());
    // An unchanged count shows that the answer came from memory: the object tells "known to be
    // absent" from "not read yet".
    QCOMPARE(m_store->reads(), reads);
}
