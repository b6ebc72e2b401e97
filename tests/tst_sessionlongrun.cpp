#include "core/VekConfiguration.h"
#include "hostclient/HostClient.h"
#include "relayclient/ConfiguredRelayRoute.h"
#include "tests/support/MemorySecretStore.h"
#include "relayclient/RelayCredentials.h"
#include "session/PreviewSession.h"
#include "tests/support/CoroTest.h"
#include "tests/support/ScriptedHost.h"
#include "tests/support/SettingsFile.h"
#include "tests/support/TestFiles.h"
#include "tests/support/TestRelay.h"

#include <QDir>
#include <QJsonArray>
#include <QtTest>

using namespace std::chrono_literals;

namespace {
/// What a process holds that a leak per poll would make grow.
struct Footprint {
    int fileDescriptors = 0;
    int childProcesses = 0;
    int sessionObjects = 0;
    int clientObjects = 0;

    bool operator==(const Footprint&) const = default;
};

// Found by QCOMPARE through the type's namespace to print both sides of a mismatch. The copy is
// made with qstrdup because Qt Test frees the returned text with delete[].
char* toString(const Footprint& footprint) {
    return qstrdup(QByteArray("fds=%1 children=%2 session objects=%3 client objects=%4")
                       .replace("%1", QByteArray::number(footprint.fileDescriptors))
                       .replace("%2", QByteArray::number(footprint.childProcesses))
                       .replace("%3", QByteArray::number(footprint.sessionObjects))
                       .replace("%4", QByteArray::number(footprint.clientObjects))
                       .constData());
}
} // namespace

/// The session polls for as long as the app runs: thousands of polls in fast time must leave
/// nothing behind.
class TestSessionLongRun : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init() { vekSettings()->clear(); }
    void pollsLeaveNothingBehind_data();
    void pollsLeaveNothingBehind();
};

void TestSessionLongRun::pollsLeaveNothingBehind_data() {
    QTest::addColumn<bool>("throughRelay");
    QTest::addColumn<int>("polls");
    QTest::addRow("ssh") << false << 400; // a child process per poll: slower
    QTest::addRow("relay") << true << 3000;
}

void TestSessionLongRun::pollsLeaveNothingBehind() {
    QFETCH(bool, throughRelay);
    QFETCH(int, polls);
    vekSettings()->setValue(u"teammate"_qs, u"Ana Lu"_qs);
    // Two replies in turn, so that every poll applies a change and reaches every write.
    const QJsonObject queued{{u"id"_qs, u"1"_qs},
                             {u"teammate"_qs, u"Ana Lu"_qs},
                             {u"branch"_qs, u"main"_qs},
                             {u"state"_qs, u"queued"_qs},
                             {u"position"_qs, 1}};
    QJsonObject building = queued;
    building.insert(u"state"_qs, u"building"_qs);

    ScriptedHost host;
    TestRelay relay;
    MemorySecretStore store;
    VekSettings settings;
    RelayCredentials credentials(store, settings);
    if (throughRelay) {
        store.setSecret(QByteArray("device-credential-0123456789abcdef"));
        vekSettings()->setValue(u"relayURL"_qs, relay.url().toString());
    } else {
        const auto json = [](const QJsonObject& job) {
            return QJsonDocument(QJsonObject{{u"ok"_qs, true}, {u"jobs"_qs, QJsonArray{job}}})
                .toJson(QJsonDocument::Compact);
        };
        QList<QByteArray> replies;
        for (int i = 0; i < polls + 200; ++i)
            replies << json(i % 2 ? building : queued);
        host.setStatusReplies(replies);
    }

    VekConfiguration configuration;
    configuration.host = u"builder@build-host"_qs;
    configuration.hostCommand = host.toolPath();
    configuration.sshPath = host.sshPath();
    configuration.localPort = freeLoopbackPort();
    configuration.settings = &settings;
    HostClient client(configuration, std::make_shared<ConfiguredRelayRoute>(credentials),
                      [](const QUrl&) {});
    auto owned = std::make_unique<PreviewSession>(client, credentials, settings, std::nullopt,
                                                  SessionTimings{0ms});
    PreviewSession& session = *owned;

    int applied = 0;
    std::optional<Footprint> warm;
    std::optional<Footprint> last;
    const int warmUp = 100;
    connect(&session, &PreviewSession::jobsChanged, this, [&] {
        ++applied;
        if (throughRelay) // the relay answers the next poll with the other job
            relay.rpc.hostReply = QJsonObject{
                {u"ok"_qs, true}, {u"jobs"_qs, QJsonArray{applied % 2 ? building : queued}}};
        if (applied != warmUp && applied != polls)
            return;
        const Footprint now{
            int(QDir(u"/proc/self/fd"_qs).entryList(QDir::NoDotAndDotDot | QDir::System).size()),
            countChildProcesses(), int(session.findChildren<QObject*>().size()),
            int(client.findChildren<QObject*>().size())};
        (applied == warmUp ? warm : last) = now;
    });
    if (throughRelay)
        relay.rpc.hostReply = QJsonObject{{u"ok"_qs, true}, {u"jobs"_qs, QJsonArray{queued}}};

    QElapsedTimer clock;
    clock.start();
    session.refresh();
    QVERIFY2(spinUntil([&] { return applied >= polls; }, 120s),
             qPrintable(u"%1 polls applied"_qs.arg(applied)));
    qInfo("%d polls in %lld ms", polls, clock.elapsed());
    QVERIFY(warm && last);
    QCOMPARE(*last, *warm);

    // A session that is gone stops polling; what it had in flight ends without touching it.
    owned.reset();
    const int runs = host.runCount(u"status"_qs) + int(relay.rpcExchanges().size());
    QVERIFY(spinUntil([&] { return countChildProcesses() == 0; }));
    // A status load of our own afterwards: the next load of a loop still going (it pauses for
    // nothing) would have gone out before it.
    QVERIFY(runCoro(client.status()).succeeded());
    QVERIFY(host.runCount(u"status"_qs) + int(relay.rpcExchanges().size()) <= runs + 2);
}

QTEST_GUILESS_MAIN(TestSessionLongRun)
#include "tst_sessionlongrun.moc"
