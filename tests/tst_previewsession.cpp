/*
 * Drives a preview session through its public calls and checks the phase, signals, host commands,
 * opened URLs and stored settings that follow. For each test, init() sets up a scripted host,
 * relay credentials and a free port, then builds a real host client on them; the test scripts the
 * host's answers and makes a session over that client. The session works asynchronously, so a test
 * waits with spinUntil(), settle() or a signal spy before it compares, unless the effect must be
 * there at once. cleanup() then lets the client finish its work and detaches the shared deep link
 * router, because settings and router outlive a single test.
 */
#include "core/VekConfiguration.h"
#include "hostclient/HostClient.h"
#include "relayclient/ConfiguredRelayRoute.h"
#include "tests/support/MemorySecretStore.h"
#include "relayclient/RelayCredentials.h"
#include "session/PreviewSession.h"
#include "session/StatusPoller.h"
#include "session/VekDeepLinkRouter.h"
#include "tests/support/CoroTest.h"
#include "tests/support/ScriptedHost.h"
#include "tests/support/SettingsFile.h"
#include "tests/support/TestFiles.h"
#include "tests/support/TestHttp.h"
#include "tests/support/TestRelay.h"

#include <QHttpServer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>
#include <QSignalSpy>
#include <QtTest>

using namespace std::chrono_literals;
using Phase = PreviewSession::Phase;

namespace {
// init() stores this as the configured teammate, so a session made without an override takes jobs
// under this name as its own.
const QString kMe = u"Ana Lu"_qs;

// Builds one entry of a status reply's job list. The branch is fixed, as these tests tell jobs
// apart by id, teammate and state.
QJsonObject job(const QString& id, const QString& teammate, const QString& state,
                std::optional<qint64> port = std::nullopt) {
    QJsonObject object{{u"id"_qs, id},
                       {u"teammate"_qs, teammate},
                       {u"branch"_qs, u"main"_qs},
                       {u"state"_qs, state}};
    // Without a port the member is left out rather than written as null or 0, so such a job has
    // nothing to open.
    if (port)
        object.insert(u"port"_qs, *port);
    return object;
}

// Serializes the jobs in the order given, which the row with two jobs of the same teammate depends
// on. An empty list gives an empty "jobs" array, not a missing member.
QByteArray reply(const QList<QJsonObject>& jobs, bool ok = true) {
    QJsonArray array;
    for (const QJsonObject& each : jobs)
        array.append(each);
    return QJsonDocument(QJsonObject{{u"ok"_qs, ok}, {u"jobs"_qs, array}})
        .toJson(QJsonDocument::Compact);
}

// Reads the store itself, not the session's field. A missing key also reads as an empty string, so
// tests that care about the difference ask contains() instead.
QString settingsBranch() {
    return vekSettings()->value(u"branch"_qs).toString();
}
} // namespace

/// The session against the real host client, with a scripted host behind a stand-in ssh.
class TestPreviewSession : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();

    void startsFromTheStoredFieldsWithoutWritingThem();
    // Qt Test pairs a test with its rows by the _data suffix, so the two names must change
    // together.
    void statusReplyGivesThePhase_data();
    void statusReplyGivesThePhase();
    void notifiesOnlyOnChange();
    void typedBranchIsWrittenWhenItRests();
    void unreachableHostStaysUnavailableQuietly();
    void failedPhaseIsReplacedByTheNextReply();
    void unavailableSaysWhyAndHostSlotsAreKept();
    void opensAReadyPreviewOncePerJob();
    void retriesAFailedAutomaticOpen();
    void letsGoOfThePortWhenTheJobMovesOn_data();
    void letsGoOfThePortWhenTheJobMovesOn();
    void overlappingLoadsOpenOnce();
    void laterArrivalWinsAndReplacedLoopStillApplies();
    void refreshLeavesOneLoop();
    void pollPausesAreNeverShort();
    void startSubmitsAndShowsQueuedAtOnce();
    void startDoesNothingWhenItCannot_data();
    void startDoesNothingWhenItCannot();
    void rejectedStartShowsTheHostsText_data();
    void rejectedStartShowsTheHostsText();
    void newOperationTakesThePhaseFromTheStartInFlight();
    void cancelAndStopReloadTheStatus();
    void openPreviewByHand();
    void refreshBranchesFillsAnEmptyBranch();
    void refreshBranchesFailureChangesNothing();
    void deepLinks();
    void routerHoldsTheSessionWeakly();
    void saveRelaySucceedsAndPollsThroughTheRelay();
    void saveRelayFailureKeepsTheFields();

private:
    /// A probe of a served preview gets a second, which a loaded machine may need; a refused
    /// one ends at once, and three of them fail an open.
    std::unique_ptr<HostClient> makeClient(PreviewTimings timings = {1s, 5ms, 3});
    // Without a teammate the configured name applies; an empty string is an override of its own.
    // The long default poll keeps a second timed load out of tests that count commands, while
    // tests that step through several replies pass 1 ms.
    std::unique_ptr<PreviewSession> makeSession(std::optional<QString> teammate = std::nullopt,
                                                std::chrono::milliseconds poll = 10s);
    /// Serves the preview at the local address, as a working forward would.
    void servePreview();
    /// Loads the status once more and waits until every host command of the session has
    /// answered, that load among them: a command that an earlier call sent has run by then.
    static bool settle(PreviewSession& session);

    // Declared first and so destroyed last: the credentials and clients below are built on it.
    VekSettings m_settings;
    std::unique_ptr<ScriptedHost> m_host;
    // Shared by all tests, so init() empties it before building new credentials.
    MemorySecretStore m_store;
    std::unique_ptr<RelayCredentials> m_credentials;
    std::unique_ptr<HostClient> m_client;
    std::unique_ptr<QHttpServer> m_preview;
    /// What the current client opened; a list of its own per client.
    std::shared_ptr<QList<QUrl>> m_openedList;
    // Follows the newest client, because makeClient() replaces the list. A test that makes its own
    // client must do so before it looks here.
    QList<QUrl>& openedUrls() { return *m_openedList; }
    // The client's forward and the page from servePreview() must meet on this port, so both take
    // it from here.
    quint16 m_localPort = 0;
    // A test's host client may still finish work after the test; it stays alive, with what it
    // uses, until the program ends.
    std::vector<std::unique_ptr<ScriptedHost>> m_retiredHosts;
    // Declared last and therefore destroyed first, while the retired hosts, the secret store and
    // the settings these objects may still use exist.
    std::vector<std::unique_ptr<QObject>> m_retired;
};

// Runs before each test and again before each data row. The old host, client and credentials are
// set aside instead of destroyed, and new ones are built in the order in which they depend on each
// other.
void TestPreviewSession::init() {
    // The settings store is shared, so values from the previous test must go before new objects
    // read it.
    vekSettings()->clear();
    vekSettings()->setValue(u"teammate"_qs, kMe);
    if (m_host)
        m_retiredHosts.push_back(std::move(m_host));
    if (m_client)
        m_retired.push_back(std::move(m_client));
    if (m_credentials)
        m_retired.push_back(std::move(m_credentials));
    m_host = std::make_unique<ScriptedHost>();
    // Unless a test scripts something else, the host answers with no jobs, which a session shows
    // as ready.
    m_host->setStatusReplies({reply({})});
    // A relay joined in an earlier test must not carry over into this one's credentials.
    m_store.setSecret(std::nullopt);
    m_credentials = std::make_unique<RelayCredentials>(m_store, m_settings);
    // Must come before makeClient(), which copies the port into the client's configuration.
    m_localPort = freeLoopbackPort();
    m_client = makeClient();
}

// The test's session was a local variable and is gone by now, so only the client can still have
// work to end.
void TestPreviewSession::cleanup() {
    if (m_client) {
        m_client->closeLocalEnd();
        // Waits for the client's remaining work, so that it does not run on into the next test.
        runCoro(m_client->settle());
    }
    // Frees the local port after the client has finished with it.
    m_preview.reset();
    // The router is shared by the whole program; a handler left in place would still get the links
    // of later tests.
    VekDeepLinkRouter::shared().handler = nullptr;
}

// Needs m_host, m_credentials and m_localPort to be set, and gives openedUrls() a fresh list as a
// side effect.
std::unique_ptr<HostClient> TestPreviewSession::makeClient(PreviewTimings timings) {
    VekConfiguration configuration;
    configuration.host = u"builder@build-host"_qs;
    configuration.hostCommand = m_host->toolPath();
    configuration.sshPath = m_host->sshPath();
    configuration.localPort = m_localPort;
    configuration.settings = &m_settings;
    // The client's callback holds its own reference to this list. A retired client that opens
    // something late adds to its old list, which then still exists and does not disturb the
    // current test's count.
    m_openedList = std::make_shared<QList<QUrl>>();
    return std::make_unique<HostClient>(
        configuration, std::make_shared<ConfiguredRelayRoute>(*m_credentials),
        [opened = m_openedList](const QUrl& url) { *opened << url; }, timings);
}

std::unique_ptr<PreviewSession> TestPreviewSession::makeSession(std::optional<QString> teammate,
                                                                std::chrono::milliseconds poll) {
    // The session works on the current client and credentials, so it has to be gone before init()
    // replaces them; tests ensure this by keeping it in a local variable.
    return std::make_unique<PreviewSession>(*m_client, *m_credentials, m_settings,
                                            std::move(teammate), SessionTimings{poll});
}

void TestPreviewSession::servePreview() {
    m_preview = std::make_unique<QHttpServer>();
    // The page must get exactly the configured port, since the client probes that one and no other
    // would count as the preview.
    QCOMPARE(servePage(*m_preview, "preview", m_localPort), m_localPort);
}

// Returns false if the signal does not come within ten seconds. The load started here guarantees
// something to wait for, even when the call under test rightly sent nothing.
bool TestPreviewSession::settle(PreviewSession& session) {
    // Listens before the refresh, so that the signal cannot pass unnoticed.
    QSignalSpy settled(&session, &PreviewSession::commandsSettled);
    session.refresh();
    return settled.wait(10000);
}

// Covers an empty store and a filled one. The first session ends with its scope, so it cannot
// affect the values written for the second.
void TestPreviewSession::startsFromTheStoredFieldsWithoutWritingThem() {
    {
        auto session = makeSession();
        QCOMPARE(session->branch(), QString());
        QCOMPARE(session->relayURL(), QString());
        QCOMPARE(session->phase(), Phase::checking());
        QVERIFY(session->jobs().isEmpty() && session->branches().isEmpty());
        // No branch is stored yet, and an empty branch cannot be built.
        QVERIFY(!session->canStart());
        QVERIFY(!vekSettings()->contains(u"branch"_qs));
    }
    vekSettings()->setValue(u"branch"_qs, u"feature/login"_qs);
    vekSettings()->setValue(u"relayURL"_qs, u"https://relay.example"_qs);
    auto session = makeSession();
    QCOMPARE(session->branch(), u"feature/login"_qs);
    QCOMPARE(session->relayURL(), u"https://relay.example"_qs);
    // The phase is still checking here: a valid branch is enough to start, without waiting for a
    // first status reply.
    QVERIFY(session->canStart());
}

// Each row gives one raw reply, an optional teammate override, and the phase and own job expected
// from it.
void TestPreviewSession::statusReplyGivesThePhase_data() {
    QTest::addColumn<QByteArray>("status");
    QTest::addColumn<std::optional<QString>>("teammate");
    QTest::addColumn<Phase>("phase");
    QTest::addColumn<QString>("myJob"); // id, empty: none
    // An empty optional means no override. It is a typed variable because the streamed value must
    // match the column's type, which a bare std::nullopt would not.
    const std::optional<QString> configured;
    // Busy, but someone else's: a session that ignored the name would show building instead of
    // ready.
    const QJsonObject someone = job(u"x"_qs, u"Bo"_qs, u"building"_qs);
    QTest::addRow("no jobs member")
        << QByteArray(R"({"ok":true})") << configured << Phase::ready() << QString();
    QTest::addRow("only others' jobs")
        << reply({someone}) << configured << Phase::ready() << QString();
    QTest::addRow("queued") << reply({someone, job(u"1"_qs, kMe, u"queued"_qs)}) << configured
                            << Phase::queued() << u"1"_qs;
    // The three working states of the host are shown as one phase.
    for (const char* state : {"fetching", "building", "launching"})
        QTest::addRow("%s", state) << reply({job(u"1"_qs, kMe, QString::fromLatin1(state))})
                                   << configured << Phase::building() << u"1"_qs;
    // The phase follows the state alone; a missing port only means that there is nothing to open.
    QTest::addRow("ready without port")
        << reply({job(u"1"_qs, kMe, u"ready"_qs)}) << configured << Phase::previewing() << u"1"_qs;
    // Without a message the session supplies its own text, whereas the empty message further down
    // is kept as it is.
    QTest::addRow("failed without message")
        << reply({job(u"1"_qs, kMe, u"failed"_qs)}) << configured
        << Phase::failed(u"Build failed."_qs) << u"1"_qs;
    QJsonObject failed = job(u"1"_qs, kMe, u"failed"_qs);
    failed.insert(u"message"_qs, u"xcodebuild exited with 65"_qs);
    QTest::addRow("failed with message")
        << reply({failed}) << configured << Phase::failed(u"xcodebuild exited with 65"_qs)
        << u"1"_qs;
    // Changing the object is harmless to the row above, whose reply was already serialized.
    failed.insert(u"message"_qs, QString());
    QTest::addRow("failed with empty message")
        << reply({failed}) << configured << Phase::failed(QString()) << u"1"_qs;
    // "Queued" is not "queued", so the phase falls back to ready, yet the job still counts as the
    // user's.
    QTest::addRow("state is compared exactly")
        << reply({job(u"1"_qs, kMe, u"Queued"_qs)}) << configured << Phase::ready() << u"1"_qs;
    QTest::addRow("unknown state")
        << reply({job(u"1"_qs, kMe, u"archived"_qs)}) << configured << Phase::ready() << u"1"_qs;
    // The reply does contain a job of the user's; with ok false it is disregarded and no own job
    // is set.
    QTest::addRow("ok false: a host that cannot answer")
        << reply({job(u"1"_qs, kMe, u"building"_qs)}, false) << configured << Phase::unavailable()
        << QString();
    // The earlier entry wins, not the one that is further along: queued before building gives
    // queued.
    QTest::addRow("first of two jobs")
        << reply({job(u"1"_qs, kMe, u"queued"_qs), job(u"2"_qs, kMe, u"building"_qs)}) << configured
        << Phase::queued() << u"1"_qs;
    // Unlike states, names match without regard to letter case.
    QTest::addRow("teammate in other letter case")
        << reply({job(u"1"_qs, u"ANA lu"_qs, u"queued"_qs)}) << configured << Phase::queued()
        << u"1"_qs;
    // Names are not trimmed before they are compared.
    QTest::addRow("teammate with a trailing space is someone else")
        << reply({job(u"1"_qs, u"Ana Lu "_qs, u"queued"_qs)}) << configured << Phase::ready()
        << QString();
    // The override is matched like the configured name, so "bo" finds "Bo", and the job under the
    // configured name no longer counts.
    QTest::addRow("override replaces the configured name")
        << reply({job(u"1"_qs, kMe, u"queued"_qs), job(u"2"_qs, u"Bo"_qs, u"building"_qs)})
        << std::optional<QString>(u"bo"_qs) << Phase::building() << u"2"_qs;
    // An empty override does not fall back to the configured name; it picks the job whose teammate
    // is empty too.
    QTest::addRow("empty override matches only empty names")
        << reply({job(u"1"_qs, kMe, u"queued"_qs), job(u"2"_qs, QString(), u"building"_qs)})
        << std::optional<QString>(QString()) << Phase::building() << u"2"_qs;
}

void TestPreviewSession::statusReplyGivesThePhase() {
    QFETCH(QByteArray, status);
    QFETCH(std::optional<QString>, teammate);
    QFETCH(Phase, phase);
    QFETCH(QString, myJob);
    m_host->setStatusReplies({status});
    auto session = makeSession(teammate);
    session->refresh();
    // The run count shows that the host was asked, and leaving the checking phase shows that its
    // answer was applied. With the default poll no second load comes in between.
    QVERIFY(spinUntil([&] {
        return m_host->runCount(u"status"_qs) == 1 && !session->phase().is(Phase::Kind::Checking);
    }));
    QCOMPARE(session->phase(), phase);
    // A missing job is turned into an empty id so that it can be compared with the column.
    QCOMPARE(session->myJob() ? session->myJob()->id : QString(), myJob);
    QCOMPARE(m_host->forwardCount(), 0); // nothing above has a port to open
}

// Feeds the same state repeatedly and counts signals, first for polled values and then for the
// fields a user edits.
void TestPreviewSession::notifiesOnlyOnChange() {
    const QByteArray queued = reply({job(u"1"_qs, kMe, u"queued"_qs)});
    // Queued twice, then building: three replies, but two changes.
    m_host->setStatusReplies({queued, queued, reply({job(u"1"_qs, kMe, u"building"_qs)})});
    auto session = makeSession(std::nullopt, 1ms);
    // The spies are connected before the first load, so the change from checking to queued is
    // counted.
    QSignalSpy phase(session.get(), &PreviewSession::phaseChanged);
    QSignalSpy jobs(session.get(), &PreviewSession::jobsChanged);
    QSignalSpy myJob(session.get(), &PreviewSession::myJobChanged);
    QSignalSpy canStart(session.get(), &PreviewSession::canStartChanged);
    QSignalSpy branch(session.get(), &PreviewSession::branchChanged);

    session->refresh();
    // A loop asks again only after an answer, so the fifth request shows that the three scripted
    // replies have been applied.
    QVERIFY(spinUntil([&] { return m_host->runCount(u"status"_qs) >= 5; }));
    QCOMPARE(phase.count(), 2); // queued, building
    QCOMPARE(jobs.count(), 2);  // the second identical reply announces nothing
    QCOMPARE(myJob.count(), 2);
    QCOMPARE(canStart.count(), 0); // no valid branch: false all along

    // Only a different branch is announced.
    session->setBranch(u"main"_qs);
    session->setBranch(u"main"_qs);
    QCOMPARE(branch.count(), 1);
    QCOMPARE(canStart.count(), 0); // still building

    QSignalSpy relay(session.get(), &PreviewSession::relayURLChanged);
    QSignalSpy code(session.get(), &PreviewSession::pairingCodeChanged);
    session->setRelayURL(u"https://r"_qs);
    session->setRelayURL(u"https://r"_qs);
    session->setPairingCode(u"abc"_qs);
    session->setPairingCode(u"abc"_qs);
    QCOMPARE(relay.count(), 1);
    QCOMPARE(code.count(), 1);
    QVERIFY(!vekSettings()->contains(u"relayURL"_qs)); // a plain field, never stored here

    // A failure over the same failure is no change; another text is.
    session->open(QUrl(u"tessik-vek://nothing"_qs));
    // Read without letting the event loop run. With a 1 ms poll, the next building reply would
    // otherwise replace the failure and add changes of its own.
    const int afterFirst = phase.count();
    session->open(QUrl(u"tessik-vek://nothing"_qs));
    QCOMPARE(phase.count(), afterFirst);
    QCOMPARE(canStart.count(), 1); // failed with a valid branch: a build may start
    QVERIFY(session->canStart());
}

// Repeated failures to reach the host must give one change from checking to unavailable, with no
// return to checking between polls.
void TestPreviewSession::unreachableHostStaysUnavailableQuietly() {
    // 255 is the exit code ssh uses for its own errors, as opposed to the remote command's.
    m_host->script(u"status"_qs, {}, 255, "ssh: connect to host: Connection refused\n");
    // Takes out the empty job list that init() scripted, so that no usable reply is left.
    m_host->setStatusReplies({});
    auto session = makeSession(std::nullopt, 1ms);
    QSignalSpy phase(session.get(), &PreviewSession::phaseChanged);
    session->refresh();
    QVERIFY(spinUntil([&] { return m_host->runCount(u"status"_qs) >= 4; }));
    QCOMPARE(session->phase(), Phase::unavailable());
    // Four requests or more, one signal: the later failures find the phase already unavailable.
    QCOMPARE(phase.count(), 1);
}

// Takes one polling session through four answers: host not found, a good status, a status with ok
// false, and an ssh failure without text.
void TestPreviewSession::unavailableSaysWhyAndHostSlotsAreKept() {
    m_host->script(
        u"status"_qs, {}, 255,
        "ssh: Could not resolve hostname tessik-mini.local: Name or service not known\n");
    m_host->setStatusReplies({});
    auto session = makeSession(std::nullopt, 1ms);
    session->refresh();
    QTRY_COMPARE(session->phase(), Phase::unavailable());
    // The configured host is builder@build-host, so the name in this sentence can only come from
    // ssh's error output.
    QCOMPARE(session->unavailableReason(),
             u"tessik-mini.local could not be found. Set the build host in Settings, or join a "
             "relay."_qs);
    // Unknown until a host has reported it, which is different from zero slots.
    QCOMPARE(session->hostSlots(), std::nullopt);

    // Once the host answers, the reason goes and the host's slot count is kept.
    m_host->setStatusReplies({R"({"ok":true,"slots":5,"jobs":[]})"});
    // The exit code is changed after the reply is in place, so the first load to succeed finds the
    // slot count.
    m_host->script(u"status"_qs, {}, 0);
    QTRY_COMPARE(session->hostSlots(), std::optional<qint64>(5));
    QCOMPARE(session->phase(), Phase::ready());
    QCOMPARE(session->unavailableReason(), QString());

    // A host that answers but cannot report its status is unavailable, and says why.
    m_host->setStatusReplies(
        {R"({"ok":false,"message":"The setting “build” is empty.","jobs":[]})"});
    QTRY_COMPARE(session->phase(), Phase::unavailable());
    // The host's own message is shown word for word.
    QCOMPARE(session->unavailableReason(), u"The setting “build” is empty."_qs);

    // ssh failing without a word says no more than the title: no reason line.
    m_host->script(u"status"_qs, {}, 255, " \n");
    // The phase was unavailable before this failure too, so the reason is what shows that the new
    // answer has landed.
    QTRY_COMPARE(session->unavailableReason(), QString());
    QCOMPARE(session->phase(), Phase::unavailable());
}

void TestPreviewSession::failedPhaseIsReplacedByTheNextReply() {
    // A failure with an empty text is replaced like any other, so it cannot stay on screen.
    QJsonObject failed = job(u"1"_qs, kMe, u"failed"_qs);
    failed.insert(u"message"_qs, QString());
    m_host->setStatusReplies({reply({failed}), reply({})});
    auto session = makeSession(std::nullopt, 1ms);
    QList<Phase> seen;
    // Records the phases themselves, as a signal count would not show their order.
    connect(session.get(), &PreviewSession::phaseChanged, this, [&] { seen << session->phase(); });
    session->refresh();
    // The third request goes out after the second reply was handled, so both phases are recorded
    // by then.
    QVERIFY(spinUntil([&] { return m_host->runCount(u"status"_qs) >= 3; }));
    QCOMPARE(seen, (QList<Phase>{Phase::failed(QString()), Phase::ready()}));
}

// Traced through the replies: the first opens j1, the next three open nothing, the fifth opens j2,
// the sixth nothing, and the seventh opens j1 again. What counts is the job opened last, not every
// job opened so far.
void TestPreviewSession::opensAReadyPreviewOncePerJob() {
    servePreview();
    // The port on the host's side. The URL opened uses the local port instead, so all three URLs
    // are equal.
    const qint64 port = 40123;
    const QByteArray first = reply({job(u"j1"_qs, kMe, u"ready"_qs, port)});
    const QByteArray second = reply({job(u"j2"_qs, kMe, u"ready"_qs, port)});
    const QByteArray building = reply({job(u"j1"_qs, kMe, u"building"_qs)});
    m_host->setStatusReplies({first, first, building, first, second, second, first});
    auto session = makeSession(std::nullopt, 1ms);
    QSignalSpy opened(session.get(), &PreviewSession::previewOpened);
    session->refresh();
    // Nine requests go past the seven replies, so the seventh has been handled too.
    QVERIFY(spinUntil([&] { return m_host->runCount(u"status"_qs) >= 9; }));
    const QUrl local(u"http://127.0.0.1:%1"_qs.arg(m_localPort));
    // j1 once (also after it left "ready" and came back), then j2, then j1 again.
    QCOMPARE(openedUrls(), (QList<QUrl>{local, local, local}));
    QCOMPARE(opened.count(), 3);
    QCOMPARE(session->phase(), Phase::previewing());
    // One forward per opening: j1 coming back from building did not set up another.
    QVERIFY(m_host->forwardCount() == 3);
}

// In each row j1 is no longer a ready job of the user's. The last row offers a ready job with a
// port, which must not be opened because it belongs to someone else.
void TestPreviewSession::letsGoOfThePortWhenTheJobMovesOn_data() {
    QTest::addColumn<QByteArray>("next");
    QTest::addRow("replaced by a newer submission") << reply({job(u"j2"_qs, kMe, u"building"_qs)});
    QTest::addRow("stopped") << reply({});
    QTest::addRow("failed") << reply({job(u"j1"_qs, kMe, u"failed"_qs)});
    QTest::addRow("another teammate's job only")
        << reply({job(u"j3"_qs, u"Someone Else"_qs, u"ready"_qs, 40124)});
}

// Another program of the user's may be waiting for the local port: once the job that was
// opened is no longer the user's ready one, the forward goes.
void TestPreviewSession::letsGoOfThePortWhenTheJobMovesOn() {
    QFETCH(QByteArray, next);
    servePreview();
    const QByteArray ready = reply({job(u"j1"_qs, kMe, u"ready"_qs, 40123)});
    // The ready reply stays in place until the preview has opened; replacing it earlier could
    // leave no forward to give up.
    m_host->setStatusReplies({ready});
    auto session = makeSession(std::nullopt, 1ms);
    session->refresh();
    QVERIFY(spinUntil([&] { return !openedUrls().isEmpty(); }));
    // Without this check, the later wait for no tunnel could pass although none was ever set up.
    QVERIFY(m_client->hasRunningTunnel());
    m_host->setStatusReplies({next});
    QVERIFY(spinUntil([&] { return !m_client->hasRunningTunnel(); }));
    // Giving up the forward must not open anything else.
    QCOMPARE(openedUrls().size(), 1);
}

// Nothing serves the local port at first, so automatic opens fail and are tried again on later
// polls. Once a page is there, one open succeeds and the retries end.
void TestPreviewSession::retriesAFailedAutomaticOpen() {
    m_host->setStatusReplies({reply({job(u"j1"_qs, kMe, u"ready"_qs, 40123)})});
    auto session = makeSession(std::nullopt, 1ms);
    QList<Phase> seen;
    connect(session.get(), &PreviewSession::phaseChanged, this, [&] { seen << session->phase(); });
    session->refresh();
    const Phase unreachable =
        Phase::failed(u"The preview did not become reachable on this computer."_qs);
    // Two failures in the record mean that a second attempt was made, since a repeated identical
    // phase would not be announced.
    QVERIFY(spinUntil([&] { return seen.count(unreachable) >= 2; }));
    QVERIFY(openedUrls().isEmpty());
    // Each retry shows the preview as ready first, then the new attempt's outcome.
    QCOMPARE(seen.mid(0, 4),
             (QList<Phase>{Phase::previewing(), unreachable, Phase::previewing(), unreachable}));

    servePreview();
    QVERIFY(spinUntil([&] { return !openedUrls().isEmpty(); }));
    // An earlier failure may still be showing, so the phase gets time to follow the successful
    // open.
    QVERIFY(spinUntil([&] { return session->phase() == Phase::previewing(); }));
    const int forwards = m_host->forwardCount();
    QVERIFY(spinUntil([&] { return m_host->runCount(u"status"_qs) >= 3 + forwards; }));
    QCOMPARE(openedUrls().size(), 1);
    QCOMPARE(session->phase(), Phase::previewing());
}

void TestPreviewSession::overlappingLoadsOpenOnce() {
    // The preview answers only after both loads have seen the ready job.
    m_retired.push_back(std::move(m_client));
    // With forty probes instead of three, the open stays under way while both loads finish and
    // until the page is served.
    m_client = makeClient({50ms, 20ms, 40});
    m_host->setStatusReplies({reply({job(u"j1"_qs, kMe, u"ready"_qs, 40123)})});
    auto session = makeSession();
    // No event loop runs between these two calls, so the poll's load and the one that follows the
    // cancel are both under way.
    session->refresh();
    session->cancel(); // its status load overlaps the poll's
    // Both loads have ended with the ready job, yet one forward exists: the second found an open
    // already in progress.
    QVERIFY(spinUntil(
        [&] { return m_host->finishedCount(u"status"_qs) == 2 && m_host->forwardCount() == 1; }));
    // Once the open under way has ended, no other can start: the next poll is seconds away.
    QSignalSpy settled(session.get(), &PreviewSession::commandsSettled);
    // Served only after the spy is connected, because the open can end as soon as the page
    // answers.
    servePreview();
    QVERIFY(spinUntil([&] { return !openedUrls().isEmpty(); }));
    QVERIFY(spinUntil([&] { return settled.count() > 0; }));
    QCOMPARE(openedUrls().size(), 1);
    QCOMPARE(m_host->forwardCount(), 1);
    QCOMPARE(session->phase(), Phase::previewing());
}

// Two loads answer in the opposite order of their requests. The answer that arrives last decides
// the phase, and replacing a loop does not discard the load it had under way.
void TestPreviewSession::laterArrivalWinsAndReplacedLoopStillApplies() {
    // The first loop's load answers once the second loop's has landed: the late one lands last.
    const QByteArray late = reply({job(u"1"_qs, kMe, u"building"_qs)});
    const QByteArray early = reply({job(u"1"_qs, kMe, u"queued"_qs)});
    // Replies are handed out by request: the first one gets "late" and is held back, the second
    // gets "early" at once.
    m_host->setStatusReplies({late, early});
    m_host->holdStatusReply(1);
    auto session = makeSession();
    QList<Phase> seen;
    connect(session.get(), &PreviewSession::phaseChanged, this, [&] { seen << session->phase(); });
    session->refresh();
    // The first load must have reached the host before the second refresh, or the replies would go
    // to the wrong loads.
    QVERIFY(spinUntil([&] { return m_host->runCount(u"status"_qs) == 1; }));
    session->refresh();
    QVERIFY(spinUntil([&] { return seen.size() == 1; }));
    m_host->releaseStatusReply(1);
    QVERIFY(spinUntil([&] { return seen.size() == 2; }));
    QCOMPARE(seen, (QList<Phase>{Phase::queued(), Phase::building()}));
    // The job list follows the late answer as well, not just the phase.
    QCOMPARE(session->myJob()->state.kind(), JobState::Kind::Building);
}

// Each refresh must replace the polling loop rather than add another one.
void TestPreviewSession::refreshLeavesOneLoop() {
    const auto interval = 100ms;
    auto session = makeSession(std::nullopt, interval);
    QElapsedTimer clock;
    clock.start();
    session->refresh();
    session->refresh();
    session->refresh();
    int runs = 0;
    qint64 elapsed = 0;
    QVERIFY(spinUntil([&] {
        // The count is read before the clock, so the measured time is never shorter than the time
        // those requests took.
        runs = m_host->runCount(u"status"_qs);
        elapsed = clock.elapsed();
        return runs >= 8;
    }));
    // Three loops would make their requests about three times as fast; one loop cannot make
    // more than one per interval plus the first of each replaced loop.
    QVERIFY2(elapsed >= (runs - 3) * interval.count(),
             qPrintable(u"%1 requests in %2 ms"_qs.arg(runs).arg(elapsed)));
}

// The pause runs from one answer to the next request. A coarse timer would end about half of
// these pauses up to 5 % early; a late one is the machine's load, and not held against it.
void TestPreviewSession::pollPausesAreNeverShort() {
    // Five percent of this is 15 ms, enough to tell an early timer from rounding.
    const auto interval = 300ms;
    QElapsedTimer clock;
    clock.start();
    // Each load answers at once, so its start is its answer too.
    QList<qint64> loads;
    StatusPoller poller(
        [&]() -> QCoro::Task<> {
            loads << clock.nsecsElapsed();
            co_return;
        },
        interval);
    poller.start(0ms);
    // Eleven loads give ten pauses, at least 3 s in total; the limit leaves room for a busy
    // machine.
    QVERIFY(spinUntil([&] { return loads.size() > 10; }, 30s));
    poller.stop();
    for (qsizetype i = 1; i < loads.size(); ++i) {
        const qint64 pause = loads.at(i) - loads.at(i - 1);
        // Compared in nanoseconds, so a pause of 299.7 ms fails instead of being rounded up to
        // 300.
        QVERIFY2(pause >= std::chrono::nanoseconds(interval).count(),
                 qPrintable(u"pause %1: %2 ms"_qs.arg(i).arg(double(pause) / 1e6)));
    }
}

void TestPreviewSession::startSubmitsAndShowsQueuedAtOnce() {
    m_host->setStatusReplies({reply({job(u"7"_qs, kMe, u"queued"_qs)})});
    // With the status reply held back, the queued phase below can only come from the accepted
    // submission.
    m_host->holdStatusReply(1);
    auto session = makeSession();
    session->setBranch(u"feature/login"_qs);
    session->start();
    QVERIFY(spinUntil([&] { return session->phase() == Phase::queued(); }));
    QVERIFY(!session->canStart());
    QVERIFY(!session->myJob()); // the status reply has not come yet
    m_host->releaseStatusReply(1);
    QVERIFY(spinUntil([&] { return session->myJob().has_value(); }));
    const QList<QStringList> runs = m_host->runs();
    // The submission goes first and the status load follows it; the teammate comes before the
    // branch.
    QCOMPARE(runs.at(0), (QStringList{u"submit"_qs, kMe, u"feature/login"_qs}));
    QCOMPARE(runs.at(1), QStringList{u"status"_qs});

    // queued: a second start sends nothing.
    session->start();
    // Gives a wrongly sent submission the time to run and be counted.
    QVERIFY(settle(*session));
    QCOMPARE(m_host->runCount(u"submit"_qs), 1);
}

// The first two rows have an idle host, so only the branch stands in the way; the last two have a
// valid branch, so only the running job does.
void TestPreviewSession::startDoesNothingWhenItCannot_data() {
    QTest::addColumn<QString>("branch");
    QTest::addColumn<QByteArray>("status");
    QTest::addRow("empty branch") << QString() << reply({});
    // A branch name that starts with a dash is refused.
    QTest::addRow("invalid branch") << u"-rf"_qs << reply({});
    QTest::addRow("while queued") << u"main"_qs << reply({job(u"1"_qs, kMe, u"queued"_qs)});
    QTest::addRow("while building") << u"main"_qs << reply({job(u"1"_qs, kMe, u"launching"_qs)});
}

void TestPreviewSession::startDoesNothingWhenItCannot() {
    QFETCH(QString, branch);
    QFETCH(QByteArray, status);
    m_host->setStatusReplies({status});
    auto session = makeSession();
    session->setBranch(branch);
    session->refresh();
    // A session that is still checking may start a build, so the status has to be applied before
    // start() is tried.
    QVERIFY(spinUntil([&] { return !session->phase().is(Phase::Kind::Checking); }));
    const Phase before = session->phase();
    session->start();
    QVERIFY(settle(*session));
    QCOMPARE(m_host->runCount(u"submit"_qs), 0);
    QCOMPARE(session->phase(), before);
}

// The host's message is shown if it sends one, otherwise a text of the session's own.
void TestPreviewSession::rejectedStartShowsTheHostsText_data() {
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<QString>("text");
    QTest::addRow("with message") << QByteArray(R"({"ok":false,"message":"Queue is full."})")
                                  << u"Queue is full."_qs;
    QTest::addRow("without message")
        << QByteArray(R"({"ok":false})") << u"The host rejected the preview."_qs;
}

void TestPreviewSession::rejectedStartShowsTheHostsText() {
    QFETCH(QByteArray, answer);
    QFETCH(QString, text);
    m_host->script(u"submit"_qs, answer);
    auto session = makeSession();
    session->setBranch(u"main"_qs);
    // A build may be asked for again after a failure.
    for (int attempt = 1; attempt <= 2; ++attempt) {
        session->start();
        // The second failure has the same text as the first, so the run count is needed to tell
        // that a new submission was sent.
        QVERIFY(spinUntil([&] { return m_host->runCount(u"submit"_qs) == attempt; }));
        QVERIFY(spinUntil([&] { return session->phase() == Phase::failed(text); }));
    }
    QCOMPARE(m_host->runCount(u"status"_qs), 0); // no status load after a rejection
}

// The phase belongs to the operation started last. A submission that was overtaken still runs to
// its end, but neither changes the phase nor loads the status.
void TestPreviewSession::newOperationTakesThePhaseFromTheStartInFlight() {
    TestRelay relay;
    relay.redeem.status = 404;
    relay.redeem.body = R"({"error":"unknown invitation"})";
    // Keeps the submission under way while the relay answers.
    m_host->delay(u"submit"_qs, 0.3);
    auto session = makeSession();
    session->setBranch(u"main"_qs);
    session->start();
    QVERIFY(spinUntil([&] { return m_host->runCount(u"submit"_qs) == 1; }));

    // Joining the relay takes over the phase; the submission goes on and shows nothing.
    session->setRelayURL(relay.url().toString());
    session->setPairingCode(u"abc-123"_qs);
    QList<Phase> seen;
    connect(session.get(), &PreviewSession::phaseChanged, this, [&] { seen << session->phase(); });
    session->saveRelay();
    QVERIFY(spinUntil([&] { return !seen.isEmpty(); }, 10s));
    QVERIFY(spinUntil([&] { return m_host->finishedCount(u"submit"_qs) == 1; }));
    // The overtaken command's process has to be gone before the record shows that its outcome
    // changed nothing.
    QVERIFY(spinUntil([] { return countChildProcesses() == 0; }));
    // Joining sets the phase to checking first, but the session has not left checking yet, so the
    // failure is the only change.
    QCOMPARE(seen, QList<Phase>{Phase::failed(u"That invitation is invalid or has expired."_qs)});
    QCOMPARE(m_host->runCount(u"status"_qs), 0);

    // And a new start takes over from a start in flight the same way: only its outcome shows.
    session->start();
    QVERIFY(spinUntil([&] { return m_host->runCount(u"submit"_qs) == 2; }));
    // Lifted once the second submission is running, so that the third can overtake it.
    m_host->delay(u"submit"_qs, 0);
    m_host->setStatusReplies({reply({job(u"1"_qs, kMe, u"queued"_qs)})});
    seen.clear();
    session->start();
    QVERIFY(spinUntil([&] { return session->myJob().has_value(); }, 10s));
    // All three submissions must have ended before the record is compared; otherwise a late
    // outcome could be missed.
    QVERIFY(spinUntil([&] { return m_host->finishedCount(u"submit"_qs) == 3; }));
    QCOMPARE(seen, QList<Phase>{Phase::queued()});
}

// Both commands are followed by a status load, whether or not they succeed.
void TestPreviewSession::cancelAndStopReloadTheStatus() {
    m_host->script(u"cancel"_qs, {}, 255, "ssh: connection reset\n");
    m_host->setStatusReplies({reply({job(u"1"_qs, kMe, u"building"_qs)})});
    auto session = makeSession();
    session->cancel(); // without a job of the user's, and failing: the status load runs anyway
    QVERIFY(spinUntil([&] { return session->phase() == Phase::building(); }));
    QCOMPARE(m_host->runs().at(0), (QStringList{u"cancel"_qs, kMe}));

    m_host->setStatusReplies({reply({})});
    session->stop();
    QVERIFY(spinUntil([&] { return session->phase() == Phase::ready(); }));
    // The cancel and its status load are runs 0 and 1, which makes the stop run 2.
    QCOMPARE(m_host->runs().at(2), (QStringList{u"stop"_qs, kMe}));
}

void TestPreviewSession::openPreviewByHand() {
    auto session = makeSession();
    session->openPreview(); // no job: nothing happens
    m_host->setStatusReplies({reply({job(u"1"_qs, kMe, u"building"_qs)})});
    session->refresh();
    QVERIFY(spinUntil([&] { return session->phase() == Phase::building(); }));
    session->openPreview(); // a job without port: nothing happens
    // An open started by either call above would have shown up as a forward by now.
    QVERIFY(settle(*session));
    QCOMPARE(m_host->forwardCount(), 0);

    // A failed automatic open leaves the job unopened; opening by hand fails and then works.
    m_host->setStatusReplies({reply({job(u"1"_qs, kMe, u"ready"_qs, 40123)})});
    // The next timed poll is ten seconds away, so the ready job is loaded by hand.
    session->refresh();
    const Phase unreachable =
        Phase::failed(u"The preview did not become reachable on this computer."_qs);
    QVERIFY(spinUntil([&] { return session->phase() == unreachable; }));
    session->setBranch(u"x"_qs); // keep the loop from retrying before the manual open
    servePreview();
    QSignalSpy opened(session.get(), &PreviewSession::previewOpened);
    session->openPreview();
    QVERIFY(spinUntil([&] { return !openedUrls().isEmpty(); }));
    QCOMPARE(opened.count(), 0); // announced only when it opens by itself
}

void TestPreviewSession::refreshBranchesFillsAnEmptyBranch() {
    m_host->script(u"branches"_qs, R"({"ok":true,"branches":["develop","main"]})");
    auto session = makeSession();
    QSignalSpy branches(session.get(), &PreviewSession::branchesChanged);
    session->refreshBranches();
    QVERIFY(spinUntil([&] { return branches.count() == 1; }));
    QCOMPARE(session->branches(), (QStringList{u"develop"_qs, u"main"_qs}));
    // The field was empty, so it takes the first branch of the list.
    QCOMPARE(session->branch(), u"develop"_qs);

    // A chosen branch stays, even when the host no longer lists it; an empty list empties.
    session->setBranch(u"gone"_qs);
    m_host->script(u"branches"_qs, R"({"ok":true,"branches":[]})");
    session->refreshBranches();
    QVERIFY(spinUntil([&] { return branches.count() == 2; }));
    QVERIFY(session->branches().isEmpty());
    QCOMPARE(session->branch(), u"gone"_qs);
}

// An unreadable answer keeps the earlier list and does not turn into a failed phase.
void TestPreviewSession::refreshBranchesFailureChangesNothing() {
    m_host->script(u"branches"_qs, R"({"ok":true,"branches":["main"]})");
    auto session = makeSession();
    session->refreshBranches();
    QVERIFY(spinUntil([&] { return !session->branches().isEmpty(); }));
    m_host->script(u"branches"_qs, "not json");
    QSignalSpy phase(session.get(), &PreviewSession::phaseChanged);
    QSignalSpy settled(session.get(), &PreviewSession::commandsSettled);
    session->refreshBranches();
    // Nothing visible changes after the bad answer, so the end of the command is what the test can
    // wait for.
    QVERIFY(settled.wait(10000));
    QCOMPARE(m_host->runCount(u"branches"_qs), 2);
    QCOMPARE(session->branches(), QStringList{u"main"_qs});
    QCOMPARE(phase.count(), 0);
}

// The field changes with each keystroke, while the store is written after a pause in typing.
void TestPreviewSession::typedBranchIsWrittenWhenItRests() {
    SessionTimings timings;
    timings.branchSaveDelay = 50ms;
    // Made directly, because makeSession() sets the poll interval and no other timing.
    PreviewSession session(*m_client, *m_credentials, m_settings, std::nullopt, timings);
    for (const QString& typed : {u"f"_qs, u"fe"_qs, u"feature"_qs})
        session.setBranch(typed);
    // The event loop has not run since the last change, so no timer can have fired yet.
    QVERIFY(!vekSettings()->contains(u"branch"_qs));
    QVERIFY(spinUntil([&] { return settingsBranch() == u"feature"_qs; }));
}

// Links reach the session through the router and directly. An invalid one fails at once and keeps
// the branch; a valid one selects its branch and starts a build if that is possible.
void TestPreviewSession::deepLinks() {
    auto session = makeSession();
    VekDeepLinkRouter::shared().routeTo(*session);
    session->setBranch(u"main"_qs);
    VekDeepLinkRouter::shared().deliver(QUrl(u"tessik-vek://preview?branch=-x"_qs));
    QCOMPARE(session->phase(), Phase::failed(u"Tessik Vek received an invalid preview link."_qs));
    QCOMPARE(session->branch(), u"main"_qs);

    // From the failure, a good link selects its branch and submits it.
    m_host->setStatusReplies({reply({job(u"1"_qs, kMe, u"queued"_qs)})});
    VekDeepLinkRouter::shared().deliver(QUrl(u"tessik-vek://preview?branch=feature%2Flogin"_qs));
    // The encoded slash, %2F, is decoded before the branch is used.
    QCOMPARE(session->branch(), u"feature/login"_qs);
    // Checked without running the event loop: a link that starts a build stores its branch
    // immediately, not after the typing delay.
    QCOMPARE(settingsBranch(), u"feature/login"_qs);
    QVERIFY(spinUntil([&] { return session->myJob().has_value(); }));
    QCOMPARE(session->phase(), Phase::queued());

    // While queued, a link only changes the branch.
    session->open(QUrl(u"tessik-vek://preview?branch=other"_qs));
    QCOMPARE(session->branch(), u"other"_qs);
    QVERIFY(settle(*session));
    // The job is queued, so the second link added no submission to the first.
    QCOMPARE(m_host->runCount(u"submit"_qs), 1);
    QCOMPARE(m_host->runs().at(0), (QStringList{u"submit"_qs, kMe, u"feature/login"_qs}));
}

void TestPreviewSession::routerHoldsTheSessionWeakly() {
    auto session = makeSession();
    VekDeepLinkRouter::shared().routeTo(*session);
    // The router still has its route to this session, so the next delivery must find that it is
    // gone.
    session.reset();
    VekDeepLinkRouter::shared().deliver(QUrl(u"tessik-vek://preview?branch=main"_qs));
    QVERIFY(!vekSettings()->contains(u"branch"_qs)); // a session stores it as the build starts
    // The next session takes the next link: a build request for the first would have been
    // under way before its own, and on record by the time its own is answered.
    auto next = makeSession();
    VekDeepLinkRouter::shared().routeTo(*next);
    VekDeepLinkRouter::shared().deliver(QUrl(u"tessik-vek://preview?branch=other"_qs));
    QTRY_COMPARE(m_host->finishedCount(u"submit"_qs), 1);
    QCOMPARE(m_host->runCount(u"submit"_qs), 1);
    QCOMPARE(m_host->runs().first(), (QStringList{u"submit"_qs, kMe, u"other"_qs}));
}

void TestPreviewSession::saveRelaySucceedsAndPollsThroughTheRelay() {
    // Declared before the session and so destroyed after it, which keeps the relay there for the
    // session's whole life.
    TestRelay relay;
    relay.acceptInvitations(kMe);
    // The relay reports building while ssh reports no jobs, so the phase tells which way an answer
    // came.
    relay.rpc.hostReply =
        QJsonObject{{u"ok"_qs, true}, {u"jobs"_qs, QJsonArray{job(u"1"_qs, kMe, u"building"_qs)}}};
    relay.rpc.replies = QList<TestRelay::Message>{};
    auto session = makeSession();
    session->refresh();
    QVERIFY(spinUntil([&] { return session->phase() == Phase::ready(); })); // over ssh
    relay.rpc.replies.reset();

    session->setRelayURL(relay.url().toString() + u"/"_qs);
    session->setPairingCode(u"abc-123"_qs);
    QList<Phase> seen;
    connect(session.get(), &PreviewSession::phaseChanged, this, [&] { seen << session->phase(); });
    session->saveRelay();
    const bool arrived = spinUntil([&] { return session->phase() == Phase::building(); });
    // On a timeout the session's failure text is printed, which says more than the bare condition.
    QVERIFY2(arrived, qPrintable(session->phase().failureText()));
    QCOMPARE(seen, (QList<Phase>{Phase::checking(), Phase::building()}));
    // The code was spent on joining, so the field is emptied; after a failure it stays, as the
    // next test checks.
    QCOMPARE(session->pairingCode(), QString());
    QCOMPARE(session->relayURL(), relay.url().toString() + u"/"_qs); // kept as typed
    // One join redeems the invitation once, however many status requests follow.
    QCOMPARE(relay.redeemRequests().size(), 1);
    QVERIFY(!relay.rpcExchanges().isEmpty());
}

// After a refused invitation the address and code stay in place, so the user can correct them
// instead of typing them again.
void TestPreviewSession::saveRelayFailureKeepsTheFields() {
    TestRelay relay;
    relay.redeem.status = 404;
    relay.redeem.body = R"({"error":"unknown invitation"})";
    auto session = makeSession();
    session->setRelayURL(relay.url().toString());
    session->setPairingCode(u"abc-123"_qs);
    session->saveRelay();
    QVERIFY(spinUntil([&] { return session->phase().is(Phase::Kind::Failed); }));
    QVERIFY(!session->phase().failureText().isEmpty());
    QCOMPARE(session->pairingCode(), u"abc-123"_qs);
    QCOMPARE(session->relayURL(), relay.url().toString());
    QVERIFY(m_host->runs().isEmpty()); // no status load follows a failure
}

// Runs the tests with an event loop but without a GUI. The .moc file is included after it because
// the Q_OBJECT class is defined in a source file, not in a header.
QTEST_GUILESS_MAIN(TestPreviewSession)
#include "tst_previewsession.moc"
