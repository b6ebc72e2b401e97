#include "core/VekConfiguration.h"
#include "session/PreviewSession.h"
#include "tests/support/CoroTest.h"
#include "tests/support/HostToolFixture.h"
#include "tests/support/RelayServiceProcess.h"
#include "tests/support/SessionRig.h"
#include "tests/support/SettingsFile.h"
#include "tests/support/TestFiles.h"
#include "tests/support/TestRelay.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QtTest>

using namespace std::chrono_literals;
using Phase = PreviewSession::Phase;

namespace {
const QString kMe = u"Ana Lu"_qs;
const QByteArray kNoJobs = R"({"ok":true,"jobs":[]})";
// The text the session shows as its failed phase when the relay answers a redemption with 404.
const QString kInvalidInvitation = u"That invitation is invalid or has expired."_qs;

// A status reply with one job in the given state. Its teammate is spelled out here and must stay
// equal to kMe, the name the rig is built with, or the job is no longer the session's own.
QByteArray myJob(const QString& state) {
    return QStringLiteral(
               R"({"ok":true,"jobs":[{"id":"7","teammate":"Ana Lu","branch":"main","state":"%1","port":40100}]})")
        .arg(state)
        .toUtf8();
}

/// The host commands of every run after the first `skip`, without their arguments.
QStringList commandsAfter(const ScriptedHost& host, qsizetype skip) {
    // `skip` counts all runs, status included; the status runs are dropped only afterwards,
    // because polls fall between the commands at moments a test cannot predict.
    QStringList commands;
    const QList<QStringList> runs = host.runs();
    for (qsizetype i = skip; i < runs.size(); ++i)
        if (runs.at(i).value(0) != u"status"_qs)
            commands << runs.at(i).value(0);
    return commands;
}

/// Waits until `host` has answered `count` more status requests: the session has applied all but
/// the last of them by then.
bool answersMoreStatus(const ScriptedHost& host, int count) {
    const int before = host.runCount(u"status"_qs);
    return spinUntil([&] { return host.runCount(u"status"_qs) >= before + count; });
}

/// Writes the rig's build host into the settings, so that saving them changes only what the
/// test edits.
void storeRigHost(const SessionRig& rig) {
    const VekConfiguration& configuration = rig.client->configuration();
    const auto settings = vekSettings();
    settings->setValue(u"host"_qs, configuration.host);
    settings->setValue(u"hostCommand"_qs, configuration.hostCommand);
    settings->setValue(u"sshPath"_qs, configuration.sshPath);
    settings->setValue(u"localPort"_qs, configuration.localPort);
}

/// A relay whose redemption answers only after `delay`: long enough for a newer operation to
/// begin while the redemption is under way.
class SlowRedemption : public QObject {
public:
    // Listens on a free port picked by the system, so url() is valid as soon as the constructor
    // returns. The delay runs from the moment of connection, and the request itself is never read:
    // whatever is asked, the answer is `body`.
    SlowRedemption(std::chrono::milliseconds delay, QByteArray body)
        : m_delay(delay)
        , m_body(std::move(body)) {
        m_server.listen(QHostAddress::LocalHost);
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            // One signal may stand for several waiting connections, hence the loop. The socket is
            // the timer's context, so a client that is gone along with its socket gets no late
            // call to answer().
            while (QTcpSocket* socket = m_server.nextPendingConnection())
                QTimer::singleShot(m_delay, socket, [this, socket] { answer(socket); });
        });
    }
    QString url() const { return u"http://127.0.0.1:%1"_qs.arg(m_server.serverPort()); }

private:
    void answer(QTcpSocket* socket) {
        // The length is that of the body in bytes, which the client needs to know where the reply
        // ends.
        socket->write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                      QByteArray::number(m_body.size()) + "\r\nConnection: close\r\n\r\n" + m_body);
        // Closes only after the bytes still waiting have been written, so the reply is not cut
        // off.
        socket->disconnectFromHost();
    }

    QTcpServer m_server;
    std::chrono::milliseconds m_delay;
    QByteArray m_body;
};
} // namespace

/// The session's commands when operations overlap and when the program ends, against a
/// scripted host behind a stand-in ssh.
class TestSessionCommands : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();
    void cleanupTestCase();

    void buildRequestRunsToItsEndUnderANewerOperation_data();
    void buildRequestRunsToItsEndUnderANewerOperation();
    void failedCancelOrStopIsReported();
    void redemptionKeepsItsCredentialButNotThePhase();
    void endingCancelsTheBuildThenStops_data();
    void endingCancelsTheBuildThenStops();
    void endingEndsEveryCommandUnderWay();
    void endingKeepsItsBound();
    void branchIsStoredWhenABuildStartsNotOnEveryEdit();
    void builtBranchesAreRememberedNewestFirst();
    void relayConnectedFollowsTheStoredRelay();
    void revokedCredentialIsShownNotUnavailable();
    void anotherHostStartsAfresh();
    void leavingTheRelayGoesBackToSsh();
    void hostNamesItselfUnlessTheUserDid();
    void refusedBuildStaysUntilTheUserActs_data();
    void refusedBuildStaysUntilTheUserActs();
    void shownFailureLeavesTheJobsCommands();
    void relayRefusingAnotherNameStaysShown();
    void brokenRecipeOutlastsTheUnavailableHost();

private:
    std::unique_ptr<SessionRig> m_rig;
    // Takes the rigs that cleanup() hands over; it belongs to the test object and so lasts beyond
    // the single test.
    std::vector<std::unique_ptr<SessionRig>> m_retired;
};

void TestSessionCommands::init() {
    m_rig = std::make_unique<SessionRig>(kMe);
}

void TestSessionCommands::cleanup() {
    SessionRig::retire(std::move(m_rig), m_retired);
}

void TestSessionCommands::cleanupTestCase() {
    SessionRig::drain();
}

void TestSessionCommands::buildRequestRunsToItsEndUnderANewerOperation_data() {
    QTest::addColumn<QString>("newer");
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<QList<Phase>>("phases");
    // The same rejection can surface in two ways: as this phase when the request is still the
    // newest operation, or through commandFailed when a newer one has taken over.
    const Phase full = Phase::failed(u"Queue is full."_qs);
    const Phase invitation = Phase::failed(kInvalidInvitation);
    QTest::addRow("another build, accepted")
        << u"start"_qs << true << QList<Phase>{Phase::queued(), Phase::ready()};
    QTest::addRow("another build, rejected") << u"start"_qs << false << QList<Phase>{full};
    // The build's own outcome never appears in these two rows: the refused invitation is the newer
    // operation and the sole writer of the phase.
    QTest::addRow("joining a relay, build accepted")
        << u"connect"_qs << true << QList<Phase>{invitation};
    QTest::addRow("joining a relay, build rejected")
        << u"connect"_qs << false << QList<Phase>{invitation};
}

// A build request changes the host: a newer operation neither kills it nor hides its failure;
// it only keeps the older request from writing the phase.
void TestSessionCommands::buildRequestRunsToItsEndUnderANewerOperation() {
    QFETCH(QString, newer);
    QFETCH(bool, accepted);
    QFETCH(QList<Phase>, phases);
    TestRelay relay;
    relay.redeem.status = 404;
    m_rig->host.script(u"submit"_qs,
                       accepted ? QByteArray(R"({"ok":true})")
                                : QByteArray(R"({"ok":false,"message":"Queue is full."})"));
    // Holds the submission open long enough for the newer operation to begin while it runs.
    m_rig->host.delay(u"submit"_qs, 0.5);
    auto session = m_rig->makeSession();
    QSignalSpy failures(session.get(), &PreviewSession::commandFailed);
    QList<Phase> seen;
    connect(session.get(), &PreviewSession::phaseChanged, this, [&] { seen << session->phase(); });
    session->setBranch(u"main"_qs);
    session->start();
    // The request must have reached the host before the newer operation starts, otherwise the two
    // would not overlap.
    QVERIFY(spinUntil([&] { return m_rig->host.runCount(u"submit"_qs) == 1; }));

    if (newer == u"start"_qs) {
        session->start();
    } else {
        session->setRelayURL(relay.url().toString());
        session->setPairingCode(u"abc-123"_qs);
        session->saveRelay();
    }
    // A second start() submits again, so both submissions have to finish; joining a relay adds
    // none.
    const int submissions = newer == u"start"_qs ? 2 : 1;
    QVERIFY2(spinUntil([&] { return m_rig->host.finishedCount(u"submit"_qs) == submissions; }),
             "a build request was cut short");
    QVERIFY(spinUntil([&] { return seen.size() >= phases.size(); }));
    // The failure of the older request goes to whoever listens; the newer one shows its own.
    QVERIFY(spinUntil([&] { return failures.size() == (accepted ? 0 : 1); }));
    // Compare only once no child is left: a command still running could add a phase or a failure
    // after the check.
    QVERIFY(spinUntil([] { return countChildProcesses() == 0; }));
    QCOMPARE(seen, phases);
    QCOMPARE(failures.size(), accepted ? 0 : 1);
    if (!accepted)
        QCOMPARE(failures.first().first().toString(), u"Queue is full."_qs);
}

void TestSessionCommands::failedCancelOrStopIsReported() {
    // No reply at all and exit status 255, which ssh uses for its own errors: the message then has
    // to come from the error output, without its line end.
    m_rig->host.script(u"cancel"_qs, {}, 255, "ssh: connect to host build-host: No route\n");
    // Here the host tool did answer, but with a refusal and a failing exit status. The test asks
    // for some message, not for a certain one.
    m_rig->host.script(u"stop"_qs, R"({"ok":false,"message":"No such preview."})", 1,
                       "host tool failed\n");
    m_rig->host.setStatusReplies({myJob(u"building"_qs)});
    auto session = m_rig->makeSession();
    QSignalSpy failures(session.get(), &PreviewSession::commandFailed);
    session->cancel();
    // The phase still follows the status load that comes after it.
    QVERIFY(spinUntil([&] { return session->phase() == Phase::building(); }));
    // The status load after the failed cancel succeeded, so the count shows that the failure was
    // reported once and that the load added none.
    QCOMPARE(failures.size(), 1);
    QCOMPARE(failures.at(0).at(0).toString(), u"ssh: connect to host build-host: No route"_qs);
    session->stop();
    QVERIFY(spinUntil([&] { return failures.size() == 2; }));
    QVERIFY(!failures.at(1).at(0).toString().isEmpty());
}

// A redemption spends the invitation: a newer operation lets it finish and keep the credential,
// but the phase stays the newer operation's.
void TestSessionCommands::redemptionKeepsItsCredentialButNotThePhase() {
    const QString credential = u"device-credential-0123456789abcdef"_qs;
    // The address in the reply differs from the one typed in, so the test can tell which of them
    // gets stored.
    SlowRedemption relay(
        400ms, QJsonDocument(QJsonObject{
                                 {u"device"_qs, QJsonObject{{u"credential"_qs, credential}}},
                                 {u"member"_qs, QJsonObject{{u"display_name"_qs, kMe}}},
                                 {u"relay_url"_qs, u"http://127.0.0.1:1"_qs},
                             })
                   .toJson(QJsonDocument::Compact));
    m_rig->host.setStatusReplies({myJob(u"queued"_qs)});
    auto session = m_rig->makeSession();
    QSignalSpy connected(session.get(), &PreviewSession::relayConnectedChanged);
    QList<Phase> seen;
    connect(session.get(), &PreviewSession::phaseChanged, this, [&] { seen << session->phase(); });
    session->setRelayURL(relay.url());
    session->setPairingCode(u"abc-123"_qs);
    // The redemption is now under way and takes 400 ms; start() follows without a return to the
    // event loop, so the build is certainly the newer operation when the relay answers.
    session->saveRelay();
    session->setBranch(u"main"_qs);
    session->start();

    // The emptied pairing code marks the end of the redemption; the credential and the address
    // must be stored by then, since they are checked without further waiting.
    QVERIFY(spinUntil([&] { return session->pairingCode().isEmpty(); }));
    QCOMPARE(m_rig->store.secret(), std::optional<QByteArray>(credential.toUtf8()));
    QCOMPARE(vekSettings()->value(u"relayURL"_qs).toString(), u"http://127.0.0.1:1"_qs);
    QVERIFY(session->relayConnected());
    QCOMPARE(connected.size(), 1);
    // The build's phases only: no "checking" from the redemption over them.
    QVERIFY(spinUntil([&] { return session->myJob().has_value(); }));
    // Lets events already queued run, so that a phase change still pending is in the list before
    // it is compared.
    QTest::qWait(0);
    QCOMPARE(seen, QList<Phase>{Phase::queued()});
}

// `commands` lists what ending must send after the state in `status` has been loaded. A job not
// yet ready is cancelled and then stopped; a stop goes out even when there is no job.
void TestSessionCommands::endingCancelsTheBuildThenStops_data() {
    QTest::addColumn<QByteArray>("status");
    QTest::addColumn<bool>("submitting");
    QTest::addColumn<QStringList>("commands");
    const QStringList cancelAndStop{u"cancel"_qs, u"stop"_qs};
    QTest::addRow("queued") << myJob(u"queued"_qs) << false << cancelAndStop;
    // The host's state "launching" counts as a build still in progress, so it is cancelled like a
    // queued one.
    QTest::addRow("building") << myJob(u"launching"_qs) << false << cancelAndStop;
    QTest::addRow("previewing") << myJob(u"ready"_qs) << false << QStringList{u"stop"_qs};
    QTest::addRow("no job") << kNoJobs << false << QStringList{u"stop"_qs};
    // The host may have queued it already: the cancel makes sure it does not run for nobody.
    QTest::addRow("build request under way") << kNoJobs << true << cancelAndStop;
}

void TestSessionCommands::endingCancelsTheBuildThenStops() {
    QFETCH(QByteArray, status);
    QFETCH(bool, submitting);
    QFETCH(QStringList, commands);
    m_rig->host.setStatusReplies({status});
    auto session = m_rig->makeSession();
    session->refresh();
    QVERIFY(spinUntil([&] { return !session->phase().is(Phase::Kind::Checking); }));
    if (submitting) {
        m_rig->host.delay(u"submit"_qs, 30);
        session->setBranch(u"main"_qs);
        session->start();
        QVERIFY(spinUntil([&] { return m_rig->host.runCount(u"submit"_qs) == 1; }));
    }
    const qsizetype before = m_rig->host.runs().size() - (submitting ? 1 : 0);
    const auto ended = runCoro(session->end(SessionEnd::EndPreview), 10s);
    QVERIFY(ended.succeeded());
    QStringList expected = commands;
    if (submitting)
        expected.prepend(u"submit"_qs);
    QCOMPARE(commandsAfter(m_rig->host, before), expected);
    QCOMPARE(m_rig->host.finishedCount(u"submit"_qs), 0);

    // An ended session starts nothing more.
    m_rig->host.delay(u"submit"_qs, 0);
    const qsizetype runs = m_rig->host.runs().size();
    session->start();
    session->cancel();
    session->refresh();
    // A session made afterwards polls twice, one interval apart: what the ended one would send
    // goes at once, and a loop of its own would have polled by then too.
    auto later = m_rig->makeSession();
    const int polled = m_rig->host.runCount(u"status"_qs);
    later->refresh();
    QVERIFY(spinUntil([&] { return m_rig->host.runCount(u"status"_qs) == polled + 2; }));
    later.reset();
    QCOMPARE(m_rig->host.runs().size(), runs + 2);
}

// A watcher that ends keeps the user's build, but no ssh child of a command under way outlives
// it: the status load listens too.
void TestSessionCommands::endingEndsEveryCommandUnderWay() {
    // Both commands hang, so neither can be gone at the check below because it finished by itself.
    m_rig->host.setStatusReplies({kNoJobs}, {30});
    m_rig->host.delay(u"branches"_qs, 30);
    auto session = m_rig->makeSession();
    QList<Phase> seen;
    connect(session.get(), &PreviewSession::phaseChanged, this, [&] { seen << session->phase(); });
    session->refresh();
    session->refreshBranches();
    QVERIFY(spinUntil([&] {
        return m_rig->host.runCount(u"status"_qs) == 1 && m_rig->host.runCount(u"branches"_qs) == 1;
    }));
    QVERIFY(countChildProcesses() >= 2);
    const auto ended = runCoro(session->end(SessionEnd::KeepPreview), 10s);
    QVERIFY(ended.succeeded());
    // Checked without spinning: end() must not complete before its children are gone.
    QCOMPARE(countChildProcesses(), 0);
    // KeepPreview sends neither cancel nor stop; the one command besides status is the branch list
    // asked for above.
    QCOMPARE(commandsAfter(m_rig->host, 0), QStringList{u"branches"_qs});
    QVERIFY(seen.isEmpty()); // a cut-short load is no "unavailable"
}

void TestSessionCommands::endingKeepsItsBound() {
    m_rig->host.setStatusReplies({myJob(u"building"_qs)});
    m_rig->host.delay(u"cancel"_qs, 30);
    auto session = m_rig->makeSession();
    session->refresh();
    QVERIFY(spinUntil([&] { return session->phase() == Phase::building(); }));
    QElapsedTimer clock;
    clock.start();
    // The cancel would take far longer than the bound of 300 ms. The limit of 5000 ms below is
    // deliberately loose, so a slow machine does not fail the test while waiting for the whole
    // cancel still would.
    const auto ended = runCoro(session->end(SessionEnd::EndPreview, 300ms), 10s);
    QVERIFY(ended.succeeded());
    QVERIFY2(clock.elapsed() < 5000, qPrintable(QString::number(clock.elapsed())));
    // Unlike the previous test this one spins: after the bound has passed, the child may need a
    // moment more to disappear.
    QVERIFY(spinUntil([] { return countChildProcesses() == 0; }));
    QCOMPARE(m_rig->host.finishedCount(u"cancel"_qs), 0);
}

void TestSessionCommands::branchIsStoredWhenABuildStartsNotOnEveryEdit() {
    auto session = m_rig->makeSession();
    // Stands for typing: intermediate texts such as "fe" must not reach the settings.
    for (const QString& typed : {u"f"_qs, u"fe"_qs, u"feature/x"_qs})
        session->setBranch(typed);
    QVERIFY(!vekSettings()->contains(u"branch"_qs));
    session->start();
    // Read right after start(), so the branch must be stored within that call and not when the
    // submission succeeds.
    QCOMPARE(vekSettings()->value(u"branch"_qs).toString(), u"feature/x"_qs);

    // Edited again and not built: the end of the session keeps it.
    QVERIFY(spinUntil([&] { return m_rig->host.finishedCount(u"submit"_qs) == 1; }));
    session->setBranch(u"feature/y"_qs);
    QCOMPARE(vekSettings()->value(u"branch"_qs).toString(), u"feature/x"_qs);
    QVERIFY(runCoro(session->end(SessionEnd::KeepPreview)).succeeded());
    QCOMPARE(vekSettings()->value(u"branch"_qs).toString(), u"feature/y"_qs);
}

void TestSessionCommands::builtBranchesAreRememberedNewestFirst() {
    vekSettings()->setValue(u"recentBranches"_qs, QStringList{u"main"_qs, u"feature/x"_qs});
    auto session = m_rig->makeSession();
    session->setBranch(u"feature/x"_qs);
    session->start();
    // The branch was second in the stored list and moves to the front without appearing twice:
    // main, feature/x becomes feature/x, main.
    const QStringList expected{u"feature/x"_qs, u"main"_qs};
    QCOMPARE(session->recentBranches(), expected);
    QCOMPARE(vekSettings()->value(u"recentBranches"_qs).toStringList(), expected);
    // Typing alone remembers nothing.
    session->setBranch(u"feature/typed"_qs);
    QCOMPARE(session->recentBranches(), expected);
}

void TestSessionCommands::relayConnectedFollowsTheStoredRelay() {
    m_rig->store.setSecret(QByteArray("stored-credential-0123456789"));
    {
        // A credential without a stored address is no relay.
        auto session = m_rig->makeSession();
        QSignalSpy settled(session.get(), &PreviewSession::commandsSettled);
        session->refresh();
        QVERIFY(settled.wait());
        QVERIFY(!session->relayConnected());
    }
    vekSettings()->setValue(u"relayURL"_qs, u"http://127.0.0.1:1"_qs);
    auto session = m_rig->makeSession();
    QSignalSpy changed(session.get(), &PreviewSession::relayConnectedChanged);
    session->refresh(); // reads the keychain, as the panel does when it opens
    QVERIFY(spinUntil([&] { return session->relayConnected(); }));
    QCOMPARE(changed.size(), 1);
    m_rig->store.setSecret(std::nullopt);
    session->refresh();
    QVERIFY(spinUntil([&] { return !session->relayConnected(); }));
}

// A host out of reach is merely unavailable; a credential the relay refuses needs the user.
void TestSessionCommands::revokedCredentialIsShownNotUnavailable() {
    TestRelay relay;
    // The relay refuses commands with 401, the answer to a credential it does not accept; the
    // session must turn that into a failure with advice.
    relay.rpc.refuseStatus = 401;
    vekSettings()->setValue(u"relayURL"_qs, relay.url().toString());
    m_rig->store.setSecret(QByteArray("revoked-credential-0123456789"));
    auto session = m_rig->makeSession();
    session->refresh();
    QVERIFY(spinUntil([&] { return session->phase().is(Phase::Kind::Failed); }));
    QCOMPARE(session->phase().failureText(),
             u"This computer's access to the relay was revoked or has expired. Join again with a "
             "new invitation code."_qs);
    QVERIFY(runCoro(session->end(SessionEnd::KeepPreview)).succeeded());
}

// The settings name another build host while the old one is still answering: the session
// drops what the old one said, late answers included, and asks the new one at once.
void TestSessionCommands::anotherHostStartsAfresh() {
    auto session = m_rig->makeSession();
    QVERIFY(m_rig->reach(*session, myJob(u"building"_qs), Phase::Kind::Building));
    m_rig->host.delay(u"status"_qs, 0.6); // the next answer of the old host comes late
    // More runs started than finished means that a status request to the old host is in flight,
    // which is the moment the settings have to change.
    QVERIFY(spinUntil([&] {
        return m_rig->host.runCount(u"status"_qs) > m_rig->host.finishedCount(u"status"_qs);
    }));
    // Includes the request in flight, so this number may be reached by the finished count but must
    // not grow.
    const int oldRuns = m_rig->host.runCount(u"status"_qs);

    ScriptedHost other;
    other.setStatusReplies({kNoJobs});
    const auto settings = vekSettings();
    settings->setValue(u"host"_qs, u"builder@other-host"_qs);
    settings->setValue(u"hostCommand"_qs, other.toolPath());
    settings->setValue(u"sshPath"_qs, other.sshPath());
    // Keeps the client's current port across the reload, so that the host is what changes and not
    // the port.
    settings->setValue(u"localPort"_qs, m_rig->client->configuration().localPort);
    session->reloadSettings();
    QCOMPARE(m_rig->client->configuration().host, u"builder@other-host"_qs);
    // These checks follow without spinning: reloadSettings() itself has to drop the old phase and
    // jobs, before any answer from the new host.
    QVERIFY(session->phase().is(Phase::Kind::Checking));
    QVERIFY(session->jobs().isEmpty());
    QVERIFY(!session->myJob());

    QList<Phase::Kind> phases;
    // Connected after the reload, so the change to Checking is not in the list and Ready must be
    // its single entry.
    connect(session.get(), &PreviewSession::phaseChanged, this,
            [&] { phases << session->phase().kind(); });
    QVERIFY(spinUntil([&] { return session->phase().is(Phase::Kind::Ready); }));
    // The old host's late answer (still the build) changes nothing, and it is not asked again.
    QVERIFY(spinUntil([&] { return m_rig->host.finishedCount(u"status"_qs) >= oldRuns; }, 3s));
    const int newRuns = other.runCount(u"status"_qs);
    // Two further polls of the new host give the old answer time to do harm before the phases are
    // compared.
    QVERIFY(spinUntil([&] { return other.runCount(u"status"_qs) >= newRuns + 2; }));
    QCOMPARE(phases, QList<Phase::Kind>{Phase::Kind::Ready});
    QCOMPARE(m_rig->host.runCount(u"status"_qs), oldRuns);
    QVERIFY(runCoro(session->end(SessionEnd::KeepPreview)).succeeded());
}

void TestSessionCommands::leavingTheRelayGoesBackToSsh() {
    TestRelay relay;
    relay.rpc.hostReply = QJsonDocument::fromJson(myJob(u"queued"_qs)).object();
    vekSettings()->setValue(u"relayURL"_qs, relay.url().toString());
    m_rig->store.setSecret(QByteArray("relay-credential-0123456789"));
    auto session = m_rig->makeSession();
    session->refresh();
    QVERIFY(spinUntil([&] { return session->phase().is(Phase::Kind::Queued); }));
    QVERIFY(session->relayConnected());
    // While joined, the status came from the relay; not one went over ssh.
    QCOMPARE(m_rig->host.runCount(u"status"_qs), 0);

    session->leaveRelay();
    QVERIFY(spinUntil([&] { return !session->relayConnected(); }));
    QVERIFY(!vekSettings()->contains(u"relayURL"_qs));
    QCOMPARE(m_rig->store.secret(), std::nullopt);
    QVERIFY(session->relayURL().isEmpty());
    // The scripted host behind ssh answers from now on: no job of mine there.
    QVERIFY(spinUntil([&] { return m_rig->host.runCount(u"status"_qs) >= 1; }));
    QVERIFY(spinUntil([&] { return session->phase().is(Phase::Kind::Ready); }));
    QVERIFY(runCoro(session->end(SessionEnd::KeepPreview)).succeeded());
}

void TestSessionCommands::hostNamesItselfUnlessTheUserDid() {
    storeRigHost(*m_rig);
    auto session = m_rig->makeSession();
    QSignalSpy naming(session.get(), &PreviewSession::namingChanged);
    QVERIFY(m_rig->reach(
        *session, R"({"ok":true,"label":" local build host ","appName":"the demo app","jobs":[]})",
        Phase::Kind::Ready));
    QCOMPARE(session->naming(), (StatusTexts::Naming{u"the demo app"_qs, u"local build host"_qs}));
    QCOMPARE(StatusTexts::header(Phase::unavailable(), session->naming()).title,
             u"Local build host unavailable"_qs);
    QCOMPARE(naming.count(), 1);

    // The user's own name wins; a name of two lines from the host is not shown.
    EditableSettings edited = m_rig->settings.editable();
    edited.hostLabel = u"Build box"_qs;
    m_rig->settings.storeEditable(edited);
    QVERIFY(m_rig->reach(*session, R"({"ok":true,"label":"x","appName":"Kes\ntrel","jobs":[]})",
                         Phase::Kind::Ready));
    QCOMPARE(session->naming(), (StatusTexts::Naming{u"Ondrel"_qs, u"Build box"_qs}));
    QVERIFY(runCoro(session->end(SessionEnd::KeepPreview)).succeeded());
}

void TestSessionCommands::refusedBuildStaysUntilTheUserActs_data() {
    QTest::addColumn<QString>("act");
    QTest::addColumn<Phase::Kind>("then");
    QTest::addRow("edits the branch") << u"branch"_qs << Phase::Kind::Ready;
    QTest::addRow("saves the settings") << u"settings"_qs << Phase::Kind::Ready;
    QTest::addRow("cancels") << u"cancel"_qs << Phase::Kind::Ready;
    QTest::addRow("types a relay address") << u"relay"_qs << Phase::Kind::Ready;
    QTest::addRow("the job changes on the host") << u"job"_qs << Phase::Kind::Queued;
}

// A refused build request outlasts the status replies after it: the user may not be looking.
void TestSessionCommands::refusedBuildStaysUntilTheUserActs() {
    QFETCH(QString, act);
    QFETCH(Phase::Kind, then);
    m_rig->host.script(u"submit"_qs, R"({"ok":false,"message":"Queue is full."})");
    storeRigHost(*m_rig);
    auto session = m_rig->makeSession();
    QSignalSpy requestFailed(session.get(), &PreviewSession::requestFailed);
    QVERIFY(m_rig->reach(*session, kNoJobs, Phase::Kind::Ready));
    session->setBranch(u"main"_qs);
    session->start();
    const Phase refused = Phase::failed(u"Queue is full."_qs);
    QVERIFY(spinUntil([&] { return session->phase() == refused; }));
    QCOMPARE(requestFailed.count(), 1);
    QCOMPARE(requestFailed.first().first().toString(), u"Queue is full."_qs);
    QVERIFY(answersMoreStatus(m_rig->host, 4));
    QCOMPARE(session->phase(), refused);

    if (act == u"branch"_qs) {
        session->setBranch(u"feature/login"_qs);
    } else if (act == u"settings"_qs) {
        EditableSettings edited = m_rig->settings.editable();
        edited.hostLabel = u"Build box"_qs;
        m_rig->settings.storeEditable(edited);
    } else if (act == u"cancel"_qs) {
        session->cancel();
    } else if (act == u"relay"_qs) {
        session->setRelayURL(u"https://relay.example"_qs);
    } else {
        m_rig->host.setStatusReplies({myJob(u"queued"_qs)});
    }
    QVERIFY(spinUntil([&] { return session->phase().is(then); }));
    QVERIFY(runCoro(session->end(SessionEnd::KeepPreview)).succeeded());
}

// While a refused request is shown, what the user's job allows stays on offer: a live preview
// can still be stopped.
void TestSessionCommands::shownFailureLeavesTheJobsCommands() {
    m_rig->host.script(u"submit"_qs, R"({"ok":false,"message":"Queue is full."})");
    auto session = m_rig->makeSession();
    session->setAutomaticOpen(false);
    QVERIFY(m_rig->reach(*session, myJob(u"ready"_qs), Phase::Kind::Previewing));
    QCOMPARE(session->commandPhase(), Phase::previewing());
    session->setBranch(u"feature/login"_qs);
    session->start();
    QVERIFY(spinUntil([&] { return session->phase() == Phase::failed(u"Queue is full."_qs); }));
    QCOMPARE(session->commandPhase(), Phase::previewing());
    QVERIFY(runCoro(session->end(SessionEnd::KeepPreview)).succeeded());
}

// The relay acts only for the member whose device this is: a build under another teammate's
// name is refused there, and that refusal stays on screen while the relay's status replies
// keep saying all is well.
void TestSessionCommands::relayRefusingAnotherNameStaysShown() {
    RelayServiceProcess relay({{u"hostCommand"_qs, u"\"%1\""_qs.arg(m_rig->host.toolPath())}});
    QVERIFY2(relay.start(), qPrintable(relay.log()));
    const RelayServiceProcess::Device device = relay.joinAs(u"Ann"_qs);
    QVERIFY(!device.credential.isEmpty());
    vekSettings()->setValue(u"relayURL"_qs, relay.url().toString());
    m_rig->store.setSecret(device.credential.toUtf8());
    auto session = m_rig->makeSession();
    QVERIFY(m_rig->reach(*session, kNoJobs, Phase::Kind::Ready));

    session->setBranch(u"main"_qs);
    session->start();
    const Phase refused =
        Phase::failed(u"This device belongs to Ann; it cannot act for %1."_qs.arg(kMe));
    QVERIFY(spinUntil([&] { return session->phase() == refused; }, 10s));
    QSignalSpy phase(session.get(), &PreviewSession::phaseChanged);
    QVERIFY(answersMoreStatus(m_rig->host, 4));
    QCOMPARE(session->phase(), refused);
    QCOMPARE(phase.count(), 0);
    QCOMPARE(m_rig->host.runCount(u"submit"_qs), 0);
    QVERIFY(runCoro(session->end(SessionEnd::KeepPreview)).succeeded());
}

// A host tool whose recipe cannot be read refuses every command: the build request's refusal
// stays in front of the unavailable host until the user acts again.
void TestSessionCommands::brokenRecipeOutlastsTheUnavailableHost() {
    HostToolFixture tool;
    QString problem;
    QVERIFY2(tool.setUp(&problem), qPrintable(problem));
    tool.setRawSetting(u"build"_qs, u"build=make -C app \"$TESSIK_BRANCH\""_qs);
    const QString runs = QDir(tool.directory()).filePath(u"runs"_qs);
    const QString wrapper = QDir(tool.directory()).filePath(u"host-tool"_qs);
    QVERIFY(writeExecutable(wrapper, u"#!/bin/sh\necho \"$1\" >> '%1'\n"
                                     "TESSIK_VEK_HOST_CONFIG='%2' exec '%3' \"$@\"\n"_qs.arg(
                                         runs, tool.configFile(), tool.toolPath())));
    VekConfiguration configuration = m_rig->client->configuration();
    configuration.hostCommand = wrapper;
    m_rig->client->setConfiguration(configuration);
    const auto statusRuns = [&] {
        QFile file(runs);
        return file.open(QIODevice::ReadOnly) ? file.readAll().count("status\n") : 0;
    };

    auto session = m_rig->makeSession();
    session->refresh();
    QVERIFY(spinUntil([&] { return session->phase().is(Phase::Kind::Unavailable); }, 10s));
    const QString reason = session->unavailableReason();
    QVERIFY2(reason.contains(u"“build”"_qs), qPrintable(reason));
    session->setBranch(u"main"_qs);
    session->start();
    QVERIFY(spinUntil([&] { return session->phase().is(Phase::Kind::Failed); }, 10s));
    QCOMPARE(session->phase().failureText(), reason);
    const int before = statusRuns();
    QVERIFY(spinUntil([&] { return statusRuns() >= before + 4; }, 20s));
    QCOMPARE(session->phase(), Phase::failed(reason));

    session->setBranch(u"feature/sunrise"_qs);
    QVERIFY(spinUntil([&] { return session->phase().is(Phase::Kind::Unavailable); }, 10s));
    QVERIFY(runCoro(session->end(SessionEnd::KeepPreview)).succeeded());
}

// Runs with a core application, without a GUI, since no widget is used here.
QTEST_GUILESS_MAIN(TestSessionCommands)
#include "tst_sessioncommands.moc"
