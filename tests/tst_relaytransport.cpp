/*
 * Drives RelayTransport, and HostClient on top of it, against in-process relays and checks both
 * what the caller gets back and what the relay saw. The first tests call the transport directly
 * with scripted replies, refusals, silence and malformed frames. The later ones go through
 * clientWithRoute, where stored settings and a secret decide whether a command reaches the relay
 * or the fake ssh, and count the traffic on each side. Commands are coroutines that runCoro runs
 * to their end, while spinUntil waits for what the relay notices a little later. Each data row
 * starts with a fresh relay and empty settings.
 */
#include "core/VekConfiguration.h"
#include "hostclient/HostClient.h"
#include "relayclient/ConfiguredRelayRoute.h"
#include "tests/support/MemorySecretStore.h"
#include "relayclient/RelayCredentials.h"
#include "relayclient/RelayError.h"
#include "relayclient/RelayTransport.h"
#include "tests/support/CoroTest.h"
#include "tests/support/FakeSsh.h"
#include "tests/support/HostileRelay.h"
#include "tests/support/ProcessStatus.h"
#include "tests/support/SettingsFile.h"
#include "tests/support/TestFiles.h"
#include "tests/support/TestRelay.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSettings>
#include <QtTest>

// QTest data columns hold their values by meta type, so hostileRelay_data can pass the mode
// through a column and QFETCH can take it out again.
Q_DECLARE_METATYPE(HostileRelay::Mode)

namespace {
const QString kToken = u"team-device-credential-0001"_qs;

/// One binary message {"response":{"ok":true,"x":[0,0,...]}} of `size` bytes.
QByteArray zerosReply(qsizetype size) {
    // The opening is 28 bytes and the tail "0]}}" is 4, so `size` must be at least 32 for the
    // result to have exactly that length.
    QByteArray body = R"({"response":{"ok":true,"x":[)";
    body.reserve(size);
    // Each turn adds two bytes and leaves room for the tail, so the loop stops 4 or 5 bytes short
    // of `size`. The padding below is then 0 or 1 space: 4194304 bytes need none, 4194305 need
    // one. A space before the last zero keeps the JSON valid.
    while (body.size() + 6 <= size)
        body += "0,";
    body += QByteArray(size - body.size() - 4, ' ') + "0]}}";
    return HostileRelay::frame(0x2, body);
}
/// A host client on the configured relay route; commands without a relay go to `ssh`.
std::unique_ptr<HostClient> clientWithRoute(RelayCredentials& credentials, const FakeSsh& ssh) {
    // The configuration points at the settings behind `credentials`, so callers declare the
    // credentials before the client and they are destroyed after it.
    VekConfiguration configuration;
    configuration.sshPath = ssh.path();
    configuration.settings = &credentials.settings();
    return std::make_unique<HostClient>(
        configuration, std::make_shared<ConfiguredRelayRoute>(credentials), [](const QUrl&) {});
}
} // namespace

/// Host commands through the relay's "/v1/rpc", and how the route is chosen.
class TestRelayTransport : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init();

    void requestAddress_data();
    void requestAddress();
    void repliesDecodeTheSameAsTextOrBinary_data();
    void repliesDecodeTheSameAsTextOrBinary();
    void argumentsTravelAsOneArray();
    void failures_data();
    void failures();
    void silentRelayTimesOut();
    void failuresCarryTheirCategory_data();
    void failuresCarryTheirCategory();
    void hostileRelay_data();
    void hostileRelay();
    void routeNeedsBothAddressAndCredential_data();
    void routeNeedsBothAddressAndCredential();
    void savedRelayTakesEffectWithTheNextCommand();
    void credentialIsReadOnceUntilTheRelayRefusesIt_data();
    void credentialIsReadOnceUntilTheRelayRefusesIt();

private:
    // Replaced before every data row, so exchange counts and index 0 refer to the current row
    // alone.
    std::unique_ptr<TestRelay> m_relay;
};

// QTest runs this before each row of a data-driven test, not just once per function. Clearing the
// settings keeps a relayURL or teammate stored by one row from changing the route or arguments of
// the next.
void TestRelayTransport::init() {
    m_relay = std::make_unique<TestRelay>();
    vekSettings()->clear();
}

void TestRelayTransport::requestAddress_data() {
    QTest::addColumn<QString>("relay");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("query");
    QTest::addColumn<QString>("expected");
    QTest::addRow("https becomes wss, own path replaced")
        << u"https://relay.example/team/ana"_qs << u"/v1/rpc"_qs << QString()
        << u"wss://relay.example/v1/rpc"_qs;
    QTest::addRow("http becomes ws, port kept")
        << u"http://relay.example:8443"_qs << u"/v1/rpc"_qs << QString()
        << u"ws://relay.example:8443/v1/rpc"_qs;
    // The fragment "#top" goes together with the query; neither belongs to the address of the
    // relay's endpoint.
    QTest::addRow("query dropped without items")
        << u"https://relay.example/?team=a#top"_qs << u"/v1/rpc"_qs << QString()
        << u"wss://relay.example/v1/rpc"_qs;
    QTest::addRow("query replaced by the items")
        << u"https://relay.example/?team=a"_qs << u"/v1/tunnel"_qs << u"4711"_qs
        << u"wss://relay.example/v1/tunnel?port=4711"_qs;
    QTest::addRow("user information kept") << u"https://ana@relay.example"_qs << u"/v1/rpc"_qs
                                           << QString() << u"wss://ana@relay.example/v1/rpc"_qs;
}

void TestRelayTransport::requestAddress() {
    QFETCH(QString, relay);
    QFETCH(QString, path);
    QFETCH(QString, query);
    // Nothing is sent here: the test builds the request and inspects it, so the example host names
    // are not looked up.
    RelayTransport transport(QUrl(relay), kToken);
    RelayTransport::QueryItems items;
    // An empty query column stands for no items at all, which is the case where the relay
    // address's own query has to disappear.
    if (!query.isEmpty())
        items << qMakePair(u"port"_qs, query);
    const QNetworkRequest request = transport.request(path, items);
    QTEST(request.url().toString(QUrl::FullyEncoded), "expected");
    QCOMPARE(request.rawHeader("Authorization"), QByteArray("Bearer " + kToken.toUtf8()));
    // The transport was built without a timeout, so this is its default in milliseconds, one
    // minute.
    QCOMPARE(request.transferTimeout(), 60000);
}

void TestRelayTransport::repliesDecodeTheSameAsTextOrBinary_data() {
    QTest::addColumn<bool>("binary");
    QTest::addRow("text") << false;
    QTest::addRow("binary") << true;
}

void TestRelayTransport::repliesDecodeTheSameAsTextOrBinary() {
    QFETCH(bool, binary);
    // The port is the largest qint64. A decoder that went through double would round it to
    // 9223372036854775808, which no longer fits. The extra member checks that unknown keys beside
    // "response" are ignored, and "ok":false that a host's refusal is a reply and not a failure of
    // the transport.
    const QByteArray reply =
        R"({"response":{"ok":false,"message":"busy","port":9223372036854775807},"extra":[1]})";
    m_relay->rpc.replies = QList<TestRelay::Message>{binary ? TestRelay::Message::bytes(reply)
                                                            : TestRelay::Message::text(reply)};
    RelayTransport transport(m_relay->url(), kToken);
    const auto outcome = runCoro(transport.remote({u"status"_qs}));
    QVERIFY2(outcome.succeeded(), qPrintable(outcome.failureText()));
    QCOMPARE(outcome.value->ok, false); // returned as it came
    QCOMPARE(outcome.value->message, u"busy"_qs);
    QCOMPARE(outcome.value->port, std::numeric_limits<qint64>::max());
    // The closing handshake reaches the relay after the coroutine has returned, hence the wait.
    // value(0) yields a default exchange while none is recorded, where at(0) would assert.
    QVERIFY(spinUntil([&] { return m_relay->rpcExchanges().value(0).clientCloseCode == 1000; }));
}

void TestRelayTransport::argumentsTravelAsOneArray() {
    RelayTransport transport(m_relay->url(), kToken);
    // The apostrophe, the spaces and "$(id)" would need quoting in a shell. Here they must arrive
    // unchanged as one JSON string, since the list is sent as an array and not joined into a
    // command line.
    const QStringList arguments{u"submit"_qs, u"Ana's Mac $(id)"_qs, u"feature/x"_qs};
    QVERIFY(runCoro(transport.remote(arguments)).succeeded());
    const auto exchanges = m_relay->rpcExchanges();
    // Checked before at(0) below, which asserts on an empty list. One command makes one connection
    // with one message on it.
    QCOMPARE(exchanges.size(), 1);
    const auto& exchange = exchanges.at(0);
    QCOMPARE(exchange.request.path, u"/v1/rpc"_qs);
    QCOMPARE(exchange.request.header("Authorization"), QByteArray("Bearer " + kToken.toUtf8()));
    QCOMPARE(exchange.received.size(), 1);
    QVERIFY(exchange.received.at(0).binary);
    QCOMPARE(exchange.received.at(0).data,
             QJsonDocument(QJsonObject{{u"arguments"_qs, QJsonArray::fromStringList(arguments)}})
                 .toJson(QJsonDocument::Compact));
}

// In these rows a refuseStatus of 0 lets the handshake through, an empty reply leaves the relay's
// script alone, and an empty message accepts whatever non-empty text the failure carries.
void TestRelayTransport::failures_data() {
    QTest::addColumn<int>("refuseStatus");
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<QString>("message");
    QTest::addRow("no response member") << 0 << QByteArray(R"({"result":{"ok":true}})")
                                        << u"The data couldn’t be read because it is missing."_qs;
    QTest::addRow("not JSON")
        << 0 << QByteArray("<html>")
        << u"The data couldn’t be read because it isn’t in the correct format."_qs;
    // The outer object is fine, but "ok" holds a string where a bool is expected. That counts as a
    // format error, the same text as for no JSON at all, while an absent "response" is reported as
    // missing.
    QTest::addRow("bad host reply")
        << 0 << QByteArray(R"({"response":{"ok":"yes"}})")
        << u"The data couldn’t be read because it isn’t in the correct format."_qs;
    QTest::addRow("handshake refused") << 401 << QByteArray() << QString();
}

void TestRelayTransport::failures() {
    QFETCH(int, refuseStatus);
    QFETCH(QByteArray, reply);
    QFETCH(QString, message);
    m_relay->rpc.refuseStatus = refuseStatus;
    if (!reply.isEmpty())
        m_relay->rpc.replies = QList<TestRelay::Message>{TestRelay::Message::text(reply)};
    RelayTransport transport(m_relay->url(), kToken);
    // Ten seconds is well below the transport's own default of sixty, so a pass means the failure
    // was recognised and not just waited out.
    const auto outcome = runCoro(transport.remote({u"status"_qs}), std::chrono::seconds(10));
    QVERIFY(!outcome.timedOut);
    QVERIFY(outcome.failedWith<PlatformError>());
    if (!message.isEmpty())
        QCOMPARE(outcome.failureText(), message);
    else
        QVERIFY(!outcome.failureText().isEmpty());
    // After a refused handshake there is no WebSocket and so no close code. In the other rows the
    // client must still close normally with 1000, although it could not use the reply.
    if (refuseStatus == 0)
        QVERIFY(
            spinUntil([&] { return m_relay->rpcExchanges().value(0).clientCloseCode == 1000; }));
}

// A closeCode of 0 means the relay is not told to close. An empty message marks the row whose text
// ends in the system's own wording, so the test compares just its beginning.
void TestRelayTransport::failuresCarryTheirCategory_data() {
    QTest::addColumn<int>("refuseStatus");
    QTest::addColumn<int>("closeCode");
    QTest::addColumn<QString>("closeReason");
    QTest::addColumn<bool>("listening");
    QTest::addColumn<int>("category");
    QTest::addColumn<QString>("message");
    using Category = RelayError::Category;
    QTest::addRow("credential revoked or expired")
        << 401 << 0 << QString() << true << int(Category::CredentialRefused)
        << u"This computer's access to the relay was revoked or has expired. Join again with a "
           "new invitation code."_qs;
    QTest::addRow("relay shutting down")
        << 503 << 0 << QString() << true << int(Category::Refused)
        << u"The relay refused the connection (HTTP status 503)."_qs;
    // The handshake succeeds here and the relay then closes with 1011. The close reason must reach
    // the user as the second half of the message, which is how an ssh error on the relay's side
    // becomes visible.
    QTest::addRow("build host out of reach")
        << 0 << 1011 << u"ssh: connect to host mini port 22: No route to host"_qs << true
        << int(Category::HostUnavailable)
        << u"The relay could not get an answer from the build host: ssh: connect to host mini "
           "port 22: No route to host"_qs;
    QTest::addRow("no relay there") << 0 << 0 << QString() << false << int(Category::Unreachable)
                                    << QString();
}

// What the user reads follows from what went wrong, not from the platform's wording.
void TestRelayTransport::failuresCarryTheirCategory() {
    QFETCH(int, refuseStatus);
    QFETCH(int, closeCode);
    QFETCH(QString, closeReason);
    QFETCH(bool, listening);
    QFETCH(int, category);
    QFETCH(QString, message);
    m_relay->rpc.refuseStatus = refuseStatus;
    if (closeCode != 0) {
        // An empty list makes the relay send no reply, so the close code is the first thing the
        // client gets to see after its command.
        m_relay->rpc.replies = QList<TestRelay::Message>{};
        m_relay->rpc.closeCode = closeCode;
        m_relay->rpc.closeReason = closeReason;
    }
    // A loopback port that was just found free has no listener, so the connection fails before any
    // HTTP status exists.
    const QUrl url =
        listening ? m_relay->url() : QUrl(u"http://127.0.0.1:%1"_qs.arg(freeLoopbackPort()));
    RelayTransport transport(url, kToken);
    const auto outcome = runCoro(transport.remote({u"status"_qs}), std::chrono::seconds(10));
    QVERIFY(outcome.failedWith<RelayError>());
    // The outcome holds an exception pointer, and rethrowing it is the way to reach the category.
    // The check above has already returned from the test if the type is another one, so nothing
    // escapes this catch.
    try {
        std::rethrow_exception(outcome.error);
    } catch (const RelayError& error) {
        QCOMPARE(int(error.category()), category);
    }
    if (!message.isEmpty())
        QCOMPARE(outcome.failureText(), message);
    else
        QVERIFY(outcome.failureText().startsWith(u"The relay could not be reached: "_qs));
}

// The relay accepts the command and says nothing. The 300 ms given to the transport must end the
// wait, far inside the five seconds allowed by runCoro, and the client still closes with 1000
// instead of just vanishing.
void TestRelayTransport::silentRelayTimesOut() {
    m_relay->rpc.replies = QList<TestRelay::Message>{};
    RelayTransport transport(m_relay->url(), kToken, std::chrono::milliseconds(300));
    const auto outcome = runCoro(transport.remote({u"status"_qs}), std::chrono::seconds(5));
    QCOMPARE(outcome.failureText(), u"The request timed out."_qs);
    QVERIFY(spinUntil([&] { return m_relay->rpcExchanges().value(0).clientCloseCode == 1000; }));
}

// The outcome column has three forms: empty means the command succeeds, "dropped" means a
// PlatformError with any text, and anything else is the exact failure text.
void TestRelayTransport::hostileRelay_data() {
    QTest::addColumn<HostileRelay::Mode>("mode");
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<int>("maxPingsPerSecond");
    QTest::addColumn<QString>("outcome");

    using Mode = HostileRelay::Mode;
    const QString unreadable = u"The Mac mini returned an unreadable response."_qs;
    const QString dropped = u"dropped"_qs;
    const qsizetype limit = 4 * 1024 * 1024;
    // A million pings per second puts the rate limit out of reach, so the bound on queued bytes
    // has to end this one. The next row lowers the rate to 20 under the same flood.
    QTest::addRow("pings, answers unread, queue bound")
        << Mode::PingFlood << QByteArray() << 1000000 << dropped;
    QTest::addRow("pings, answers unread, rate")
        << Mode::PingFlood << QByteArray() << 20 << dropped;
    // With its answers being read the client's queue can drain, which leaves the ping rate as the
    // reason to drop the relay.
    QTest::addRow("pings, answers read, rate")
        << Mode::PingFloodReading << QByteArray() << 20 << dropped;
    // This pair fixes the boundary: 4194304 bytes are accepted and one more is refused. The
    // accepted reply holds about two million numbers, so the memory bound checked in hostileRelay
    // covers decoding too.
    QTest::addRow("reply at the size limit") << Mode::Reply << zerosReply(limit) << 20 << QString();
    QTest::addRow("reply past the size limit")
        << Mode::Reply << zerosReply(limit + 1) << 20 << unreadable;
    // The header announces 2^62 bytes but 4096 follow. The client has to refuse on the announced
    // length, neither reserving that much nor waiting for the rest.
    QTest::addRow("frame that declares a huge size")
        << Mode::Reply << HostileRelay::frame(0x2, QByteArray(4096, 'y'), true, quint64(1) << 62)
        << 20 << unreadable;
    QTest::addRow("message without end")
        << Mode::EndlessMessage << QByteArray() << 20 << unreadable;
    // The socket refuses these itself; what it says about them is not the relay's reason.
    QTest::addRow("text that is not UTF-8")
        << Mode::Reply
        << HostileRelay::frame(0x1,
                               "{\"response\":{\"ok\":true,\"message\":\"a\xff\xed\xa0\x80\"}}")
        << 20 << unreadable;
    // Opcode 0x3 is reserved in the WebSocket protocol. The payload is a valid reply, so it must
    // be the frame's kind that makes it unreadable.
    QTest::addRow("frame of an unknown kind")
        << Mode::Reply << HostileRelay::frame(0x3, R"({"response":{"ok":true}})") << 20
        << unreadable;
}

// Whatever the relay does, a command ends soon, with a bounded amount of memory.
void TestRelayTransport::hostileRelay() {
    QFETCH(HostileRelay::Mode, mode);
    QFETCH(QByteArray, reply);
    QFETCH(int, maxPingsPerSecond);
    QFETCH(QString, outcome);

    HostileRelay relay;
    relay.mode = mode;
    relay.reply = reply;
    // The queue and ping limits are set per row; the message size limit keeps its default, which
    // the two size rows measure.
    WebSocketLimits limits;
    limits.maxQueuedBytes = 512 * 1024;
    limits.maxPingsPerSecond = maxPingsPerSecond;
    // Long enough that the command must end by itself, not by running out of time.
    RelayTransport transport(relay.url(), kToken, std::chrono::seconds(60), limits);

    // The peak belongs to the whole process and does not fall again, so what counts is the growth
    // from here on, not the absolute figure.
    const qint64 peakBefore = peakResidentKiB();
    const auto result = runCoro(transport.remote({u"status"_qs}), std::chrono::seconds(20));
    QVERIFY(!result.timedOut);
    if (outcome.isEmpty())
        QVERIFY2(result.succeeded(), qPrintable(result.failureText()));
    else if (outcome == u"dropped")
        QVERIFY(result.failedWith<PlatformError>());
    else
        QCOMPARE(result.failureText(), outcome);
    // Waits until the relay has no connection left, so a socket that outlives its command fails
    // the test and the peak below includes the teardown.
    QVERIFY(spinUntil([&] { return relay.openConnections() == 0; }));
    const qint64 growth = peakResidentKiB() - peakBefore;
    // Both figures are in KiB, so the bound is 64 MiB.
    QVERIFY2(growth < 64 * 1024, qPrintable(QStringLiteral("grew by %1 KiB").arg(growth)));
}

void TestRelayTransport::routeNeedsBothAddressAndCredential_data() {
    QTest::addColumn<bool>("address");
    QTest::addColumn<bool>("credential");
    QTest::addColumn<bool>("throughRelay");
    QTest::addRow("neither") << false << false << false;
    QTest::addRow("address only") << true << false << false;
    QTest::addRow("credential only") << false << true << false;
    QTest::addRow("both") << true << true << true;
}

void TestRelayTransport::routeNeedsBothAddressAndCredential() {
    QFETCH(bool, address);
    QFETCH(bool, credential);
    QFETCH(bool, throughRelay);
    FakeSsh ssh;
    MemorySecretStore store;
    // Secret and address are stored before the client exists, as they would be when the program
    // starts with a relay already configured.
    if (credential)
        store.setSecret(kToken.toUtf8());
    if (address)
        vekSettings()->setValue(u"relayURL"_qs, m_relay->url().toString());
    VekSettings settings;
    RelayCredentials credentials(store, settings);
    auto owned = clientWithRoute(credentials, ssh);
    HostClient& client = *owned;
    QVERIFY(runCoro(client.status()).succeeded());
    // The two counts mirror each other: the one command goes by exactly one way, so a fallback
    // that tried both would fail here.
    QCOMPARE(m_relay->rpcExchanges().size(), throughRelay ? 1 : 0);
    QCOMPARE(ssh.runs().size(), throughRelay ? 0 : 1);
}

// One client lives through the change. Its first cancel goes to ssh, and after save() the second
// goes to the relay, with no new client or route object. The ssh count of 1 at the end shows that
// the second did not go there as well.
void TestRelayTransport::savedRelayTakesEffectWithTheNextCommand() {
    FakeSsh ssh;
    MemorySecretStore store;
    VekSettings settings;
    RelayCredentials credentials(store, settings);
    auto owned = clientWithRoute(credentials, ssh);
    HostClient& client = *owned;
    QVERIFY(runCoro(client.cancel()).succeeded());
    QVERIFY(runCoro(credentials.save(m_relay->url().toString(), kToken)).succeeded());
    // Written straight to the settings, past the client. The name turns up as the last argument of
    // the next command, so the teammate is looked up per command too.
    vekSettings()->setValue(u"teammate"_qs, u"Ana Lu"_qs);
    QVERIFY(runCoro(client.cancel()).succeeded());
    QCOMPARE(ssh.runs().size(), 1);
    QCOMPARE(m_relay->rpcExchanges().size(), 1);
    QCOMPARE(m_relay->rpcExchanges().at(0).received.at(0).data,
             QByteArray(R"({"arguments":["cancel","Ana Lu"]})"));
}

namespace {
// QCoro tasks start running when they are called, so all three requests are under way before the
// first co_await. Awaiting each call in turn would run them one after another and would not test a
// shared read. The client must outlive the task.
QCoro::Task<> threeStatusRequestsAtOnce(HostClient* client) {
    auto first = client->status();
    auto second = client->status();
    auto third = client->status();
    co_await std::move(first);
    co_await std::move(second);
    co_await std::move(third);
}
} // namespace

// readsAfterwards is the total since the start, not an increase: after a 401 it is the first read
// plus one more, 2, and otherwise it stays 1.
void TestRelayTransport::credentialIsReadOnceUntilTheRelayRefusesIt_data() {
    QTest::addColumn<int>("refuseStatus");
    QTest::addColumn<int>("readsAfterwards");
    QTest::addRow("unauthorized") << 401 << 2;
    // The relay refuses a credential with 401 only; a 403 is a refusal of another kind.
    QTest::addRow("forbidden") << 403 << 1;
    QTest::addRow("relay unavailable") << 503 << 1;
}

// A locked keychain can take minutes to answer: it is asked once, not for every poll, and again
// only once the relay has refused the credential. The address still comes from the settings.
void TestRelayTransport::credentialIsReadOnceUntilTheRelayRefusesIt() {
    QFETCH(int, refuseStatus);
    QFETCH(int, readsAfterwards);
    FakeSsh ssh;
    MemorySecretStore store;
    store.setSecret(kToken.toUtf8());
    // The delay keeps the first read unfinished while the second and third requests ask for the
    // credential, so they have to join a pending read and not just find a stored result.
    store.readDelay = std::chrono::milliseconds(50);
    vekSettings()->setValue(u"relayURL"_qs, m_relay->url().toString());
    VekSettings settings;
    RelayCredentials credentials(store, settings);
    auto owned = clientWithRoute(credentials, ssh);
    HostClient& client = *owned;

    const auto together = runCoro(threeStatusRequestsAtOnce(&client));
    QVERIFY2(together.succeeded(), qPrintable(together.failureText()));
    QVERIFY(runCoro(client.status()).succeeded());
    QCOMPARE(store.reads(), 1);
    // Three requests at once and one afterwards all reached the relay, on a single read of the
    // secret.
    QCOMPARE(m_relay->rpcExchanges().size(), 4);

    m_relay->rpc.refuseStatus = refuseStatus;
    QVERIFY(!runCoro(client.status()).succeeded());
    // The refused command does not read the secret again itself; a second read, if the status
    // calls for one, belongs to the next command.
    QCOMPARE(store.reads(), 1);

    // The relay accepts again, so this command succeeds in every row and the read count alone
    // tells the refusals apart.
    m_relay->rpc.refuseStatus = 0;
    QVERIFY(runCoro(client.status()).succeeded());
    QCOMPARE(store.reads(), readsAfterwards);

    // Without an address the same client goes back to ssh at once, and the unchanged read count
    // shows that the secret is not asked for on that way.
    vekSettings()->remove(u"relayURL"_qs);
    QVERIFY(runCoro(client.status()).succeeded());
    QCOMPARE(ssh.runs().size(), 1);
    QCOMPARE(store.reads(), readsAfterwards);
}

// Runs the tests under QCoreApplication: sockets, timers and coroutines need an event loop but no
// display. The moc file is included because the Q_OBJECT class is defined in this source file and
// not in a header.
QTEST_GUILESS_MAIN(TestRelayTransport)
#include "tst_relaytransport.moc"
