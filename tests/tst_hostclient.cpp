#include "core/SshSharing.h"
#include "core/VekConfiguration.h"
#include "hostclient/ForwardRecord.h"
#include "hostclient/HostClient.h"
#include "hostclient/LocalPort.h"
#include "tests/support/CoroTest.h"
#include "tests/support/FakeSsh.h"
#include "tests/support/ProcessStatus.h"
#include "tests/support/SettingsFile.h"
#include "tests/support/TestFiles.h"

#include <QHttpServer>
#include <QHttpServerResponse>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSettings>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <sys/stat.h>
#include <unistd.h>

namespace {
// What a command's ssh arguments start with when no connection is shared: four option words, the
// destination, then the remote program. The sharing test inserts its options at index 4, just
// before the destination, so the order here matters.
const QStringList kSshPrefix{u"-o"_qs,
                             u"BatchMode=yes"_qs,
                             u"-o"_qs,
                             u"ConnectTimeout=5"_qs,
                             u"builder@build.example"_qs,
                             u"/opt/tessik/bin/tessik-vek-host"_qs};

/// A preview stand-in: answers every GET with a scripted status, and counts the requests and
/// notes when each came (nanoseconds on a clock of its own).
struct PreviewServer {
    QHttpServer server;
    // Read anew for each request, so a test can set it after the server has started.
    int status = 200;
    int requests = 0;
    QElapsedTimer clock;
    // One entry per request, in order of arrival, so its size equals requests.
    QList<qint64> arrivals;

    // The route's handler keeps this pointer, so the object must stay where it was built. The
    // clock starts before the server listens, so the first arrival already has a valid time.
    explicit PreviewServer(quint16 port) {
        clock.start();
        server.route(u"/"_qs, [this] {
            ++requests;
            arrivals << clock.nsecsElapsed();
            return QHttpServerResponse(QByteArray("preview"),
                                       static_cast<QHttpServerResponse::StatusCode>(status));
        });
        // Takes the port that the client believes its forward holds. That works since FakeSsh
        // leaves the port free; with a real forward the two would compete for it.
        server.listen(QHostAddress::LocalHost, port);
    }
};
} // namespace

class TestHostClient : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Qt Test calls this before each test function and again before each data row, so rows share
    // no runs, settings or opened URLs.
    void init();

    void sendsQuotedArgumentsAfterTheDestination();
    void teammateFallsBackToTheComputerName();
    void sharedConnectionNeedsAPrivateFolder_data();
    void sharedConnectionNeedsAPrivateFolder();
    void sharingIsLeftToAUserWhoSetIt_data();
    void sharingIsLeftToAUserWhoSetIt();
    void failures_data();
    void failures();
    void replies_data();
    void replies();
    void invalidBranchStartsNoProcess_data();
    void invalidBranchStartsNoProcess();
    void unsafeHostStartsNoProcess_data();
    void unsafeHostStartsNoProcess();
    void missingSshClientIsThePlatformError();

    void openWaitsThenOpensTheBrowser();
    void openGivesUpAfterEveryAttempt();
    void reachabilityPausesAreNeverShort();
    void destroyedClientReapsItsForward();
    void openNoticesAForwardThatEnded();
    void secondOpenReplacesTheTunnel();
    void cancellingTheWaitKeepsTheTunnel();
    void stopEndsTheTunnelAndTellsTheHost();
    void stopDuringTheWaitEndsIt();
    void stopReportsTheHostsFailure();
    void newConfiguration_data();
    void newConfiguration();

    void commandsEndAtTheirDeadline();
    void hostileOutput_data();
    void hostileOutput();
    void relativeSshPathIsRefused_data();
    void relativeSshPathIsRefused();
    void cancelEndsTheOperation_data();
    void cancelEndsTheOperation();
    void deletingTheClientEndsItsOperations_data();
    void deletingTheClientEndsItsOperations();
    void switchingWaitsForTheOldForward_data();
    void switchingWaitsForTheOldForward();
    void interruptingASwitch_data();
    void interruptingASwitch();
    void forwardOfAKilledProgramIsEndedFromItsRecord_data();
    void forwardOfAKilledProgramIsEndedFromItsRecord();

private:
    VekConfiguration testConfiguration() const;
    // The second value is the pause between two requests and the third the number of requests
    // before open() gives up. The defaults keep a failing wait short: 29 pauses of 5 ms.
    HostClient makeClient(PreviewTimings timings = {std::chrono::milliseconds(500),
                                                    std::chrono::milliseconds(5), 30});

    // Configurations carry a pointer to this object. As a member of the test class it outlives the
    // clients that the tests make.
    VekSettings m_settings;
    std::unique_ptr<FakeSsh> m_ssh;
    // Addresses the client wanted shown in a browser; the callback in makeClient() records them
    // and no browser starts.
    QList<QUrl> m_opened;
    quint16 m_localPort = 0;
};

void TestHostClient::init() {
    // A new fake has no runs noted, so the tests can compare exact counts and positions in runs().
    m_ssh = std::make_unique<FakeSsh>();
    m_opened.clear();
    m_localPort = freeLoopbackPort();
    auto settings = vekSettings();
    // Clearing first removes what an earlier test stored. The name set next is the one the stop
    // test expects on its command line.
    settings->clear();
    settings->setValue(u"teammate"_qs, u"Ana"_qs);
}

// Leaves sshControlDirectory unset, and command lines then carry no sharing options; the sharing
// tests set it themselves. Call it after init(), which supplies the fake's path and the port.
VekConfiguration TestHostClient::testConfiguration() const {
    VekConfiguration configuration;
    configuration.host = u"builder@build.example"_qs;
    configuration.hostCommand = u"/opt/tessik/bin/tessik-vek-host"_qs;
    configuration.sshPath = m_ssh->path();
    configuration.localPort = m_localPort;
    configuration.settings = &m_settings;
    return configuration;
}

// The client is built straight in the caller's variable, with no copy or move. Its callback refers
// to this test object, which outlives it.
HostClient TestHostClient::makeClient(PreviewTimings timings) {
    return HostClient(
        testConfiguration(), nullptr, [this](const QUrl& url) { m_opened << url; }, timings);
}

void TestHostClient::sendsQuotedArgumentsAfterTheDestination() {
    // Blanks around the name must go and the one inside must stay. The apostrophe tests the
    // quoting.
    vekSettings()->setValue(u"teammate"_qs, u"  Ana's Mac \n"_qs);
    HostClient client = makeClient();
    QVERIFY(runCoro(client.submit(u"feature/login-2.0"_qs)).succeeded());
    QVERIFY(runCoro(client.cancel()).succeeded());
    QVERIFY(runCoro(client.status()).succeeded());
    const QList<QStringList> runs = m_ssh->runs();
    QCOMPARE(runs.size(), 3);
    // ssh joins the words after the destination into one line for the remote shell, so the name
    // must survive a second parse. The quote is closed, an escaped apostrophe added and the quote
    // opened again: Ana's Mac becomes 'Ana'\''s Mac'. The branch has no character that needs
    // quotes and goes as it is.
    QCOMPARE(runs.at(0), (kSshPrefix + QStringList{u"submit"_qs, u"'Ana'\\''s Mac'"_qs,
                                                   u"feature/login-2.0"_qs}));
    QCOMPARE(runs.at(1), (kSshPrefix + QStringList{u"cancel"_qs, u"'Ana'\\''s Mac'"_qs}));
    // Asking for the status sends no teammate, unlike the two commands before it.
    QCOMPARE(runs.at(2), kSshPrefix + QStringList{u"status"_qs});
}

void TestHostClient::sharedConnectionNeedsAPrivateFolder_data() {
    QTest::addColumn<QString>("folder"); // below a scratch folder
    QTest::addColumn<int>("mode");       // made beforehand with this mode, -1: left to the client
    QTest::addColumn<bool>("shared");
    QTest::addRow("private folder") << u"s"_qs << 0700 << true;
    QTest::addRow("missing folder is made") << u"new"_qs << -1 << true;
    QTest::addRow("folder others may enter") << u"open"_qs << 0755 << false;
    QTest::addRow("blank in the path") << u"a b"_qs << 0700 << false;
    // ssh expands percent signs in ControlPath, so %h would become the host name and the socket
    // would lie elsewhere.
    QTest::addRow("percent in the path") << u"a%h"_qs << 0700 << false;
    // The scratch path has 14 characters; with a slash and this name the folder alone takes 105. A
    // Unix socket address on Linux holds 108 with its closing zero, which leaves too little for
    // the socket's name.
    QTest::addRow("too long for a socket") << QString(90, u'x') << 0700 << false;
}

// Only a socket in a folder of ours that nobody else can enter may carry the commands; any
// other folder leaves sharing out, and the command connects on its own.
void TestHostClient::sharedConnectionNeedsAPrivateFolder() {
    QFETCH(QString, folder);
    QFETCH(int, mode);
    QFETCH(bool, shared);
    // A short template directly under /tmp, since the system's usual temporary folder may be so
    // long that even the good rows would exceed the socket limit.
    QTemporaryDir scratch(u"/tmp/tv-XXXXXX"_qs);
    const QString directory = scratch.filePath(folder);
    if (mode >= 0) {
        QVERIFY(QDir().mkpath(directory));
        // The mode is set explicitly because the one mkpath() gives depends on the umask of
        // whoever runs the test.
        QVERIFY(::chmod(QFile::encodeName(directory).constData(), mode_t(mode)) == 0);
    }
    VekConfiguration configuration = testConfiguration();
    configuration.sshControlDirectory = directory;
    m_ssh->play(R"({"ok":true,"jobs":[]})");
    HostClient client(configuration, nullptr, [](const QUrl&) {});
    QVERIFY(runCoro(client.status()).succeeded());

    // value(0) gives an empty list when nothing ran, so the comparison below fails with a message
    // where at(0) would stop the program.
    const QStringList run = m_ssh->runs().value(0);
    QStringList expected = kSshPrefix;
    if (shared) {
        const QStringList sharing{
            u"-o"_qs,
            u"ControlMaster=auto"_qs,
            u"-o"_qs,
            u"ControlPath="_qs +
                SshSharing::socketPath(directory, configuration.host, configuration.sshPath),
            u"-o"_qs,
            u"ControlPersist=60"_qs};
        // Inserting at 4 + i keeps the pairs in order and places them before the destination;
        // words after it belong to the remote command.
        for (int i = 0; i < sharing.size(); ++i)
            expected.insert(4 + i, sharing.at(i));
        // Qt's permission flags use hexadecimal digits: 0x0070 is the group and 0x0007 everyone
        // else. Both must be empty, also for the folder that the client made itself.
        QCOMPARE(QFileInfo(directory).permissions() & 0x0077, QFileDevice::Permissions{});
        // The owner's execute bit is what allows entering a folder; without it no socket could be
        // reached.
        QVERIFY(QFileInfo(directory).permissions() & QFileDevice::ExeOwner);
    }
    QCOMPARE(run, expected + QStringList{u"status"_qs});
}

void TestHostClient::sharingIsLeftToAUserWhoSetIt_data() {
    QTest::addColumn<QByteArray>("settings"); // as ssh -G prints them
    QTest::addColumn<bool>("shared");
    // ssh -G prints values for options that the user never set, so a controlmaster line alone does
    // not show a user's choice. Its value has to be read.
    QTest::addRow("defaults") << QByteArray(
                                     "user builder\ncontrolmaster false\ncontrolpersist no\n")
                              << true;
    // The word none switches ControlPath off, so it counts the same as no path.
    QTest::addRow("ControlPath none spelt out")
        << QByteArray("controlmaster false\ncontrolpath none\n") << true;
    QTest::addRow("ControlMaster auto")
        << QByteArray("controlmaster auto\ncontrolpath /home/ana/.ssh/cm-%C\n") << false;
    QTest::addRow("ControlMaster yes") << QByteArray("controlmaster true\n") << false;
    // With ControlMaster off, a ControlPath still makes ssh use a master that is already running
    // there. Replacing the path would cut the user off from it.
    QTest::addRow("ControlPath alone, a master of the user's")
        << QByteArray("controlmaster false\ncontrolpath /home/ana/.ssh/cm-builder\n") << false;
}

// The client's own reading of the user's configuration decides, once per host: a user's
// ControlMaster or ControlPath is never overridden.
void TestHostClient::sharingIsLeftToAUserWhoSetIt() {
    QFETCH(QByteArray, settings);
    QFETCH(bool, shared);
    QTemporaryDir scratch(u"/tmp/tv-XXXXXX"_qs);
    VekConfiguration configuration = testConfiguration();
    configuration.sshControlDirectory = scratch.filePath(u"ssh"_qs);
    m_ssh->setSettings(settings);
    m_ssh->play(R"({"ok":true,"jobs":[]})");
    HostClient client(configuration, nullptr, [](const QUrl&) {});
    // Three commands from one client, to show below that the user's settings were asked for once
    // and the answer kept.
    for (int i = 0; i < 3; ++i)
        QVERIFY(runCoro(client.status()).succeeded());

    QCOMPARE(m_ssh->settingsQueries(), 1);
    for (const QStringList& run : m_ssh->runs()) {
        QCOMPARE(run.contains(u"ControlMaster=auto"_qs), shared);
        // Looks for any argument with Control in it. When sharing is left out, a lone ControlPath
        // or ControlPersist must not slip through either.
        QVERIFY(!run.filter(u"Control"_qs).isEmpty() == shared);
    }
    if (!shared)
        return;
    // A later program (each command line is one) that finds a connection of ours up asks
    // nothing: that connection was opened on the same answer.
    QFile socket(SshSharing::socketPath(configuration.sshControlDirectory, configuration.host,
                                        configuration.sshPath));
    // An ordinary file at the socket's path is enough to stand for a connection that is up.
    QVERIFY(socket.open(QIODevice::WriteOnly));
    // A second client has no answer remembered from the first. That the count stays at 1 must
    // therefore come from the file just made.
    HostClient later(configuration, nullptr, [](const QUrl&) {});
    QVERIFY(runCoro(later.status()).succeeded());
    QCOMPARE(m_ssh->settingsQueries(), 1);
    QVERIFY(m_ssh->runs().constLast().contains(u"ControlMaster=auto"_qs));
}

void TestHostClient::teammateFallsBackToTheComputerName() {
    // A name of nothing but white space counts as no name, so this must give the same result as
    // the removed setting further down.
    vekSettings()->setValue(u"teammate"_qs, u" \t\n"_qs);
    // Two steps back: the computer's name, and the login name when that is empty. The test
    // computes the expectation, as both depend on the machine.
    const QString expected = computerDisplayName().isEmpty() ? loginName() : computerDisplayName();
    QCOMPARE(makeClient().configuration().teammate(), expected);
    vekSettings()->remove(u"teammate"_qs);
    QCOMPARE(makeClient().configuration().teammate(), expected);
}

// Data columns carry this as an int, and the test functions cast it back.
enum class Operation { Status, Branches, Submit, Cancel };

namespace {
// Drops each result, so one test can treat all four operations alike. A failure leaves as an
// exception through co_await and ends up in the outcome of runCoro(). The client is held by
// reference and must outlive the task.
QCoro::Task<> perform(HostClient& client, Operation operation) {
    switch (operation) {
    case Operation::Status:
        co_await client.status();
        break;
    case Operation::Branches:
        co_await client.branches();
        break;
    case Operation::Submit:
        co_await client.submit(u"main"_qs);
        break;
    case Operation::Cancel:
        co_await client.cancel();
        break;
    }
}
} // namespace

void TestHostClient::failures_data() {
    QTest::addColumn<int>("operation");
    QTest::addColumn<QByteArray>("output");
    QTest::addColumn<QByteArray>("errorOutput");
    QTest::addColumn<int>("exitStatus");
    QTest::addColumn<QString>("message");
    // Would satisfy any of the four operations if it were read. The rows that use it therefore
    // fail because of the exit status or the extra line, not because of the reply.
    const QByteArray reply = R"({"ok": true, "branches": ["main"]})";
    const struct {
        const char* name;
        QByteArray output, errorOutput;
        int exitStatus;
        QString message;
    } cases[] = {
        {"unreachable, trimmed",
         {},
         "ssh: connect to host build.example port 22: Connection refused\r\n",
         255,
         u"ssh: connect to host build.example port 22: Connection refused"_qs},
        {"silent failure", {}, " \n", 255, u"Mac mini unavailable."_qs},
        {"reply ignored on failure", reply, "tool crashed\n", 1, u"tool crashed"_qs},
        {"empty reply", {}, {}, 0, u"The Mac mini returned an unreadable response."_qs},
        {"log line before reply",
         "starting\n" + reply,
         {},
         0,
         u"The Mac mini returned an unreadable response."_qs},
    };
    const struct {
        const char* name;
        Operation operation;
    } operations[] = {{"status", Operation::Status},
                      {"branches", Operation::Branches},
                      {"submit", Operation::Submit},
                      {"cancel", Operation::Cancel}};
    // Crosses four operations with five answers, 20 rows in all: a broken connection must read the
    // same whatever was asked.
    for (const auto& operation : operations)
        for (const auto& c : cases)
            QTest::addRow("%s: %s", operation.name, c.name)
                << int(operation.operation) << c.output << c.errorOutput << c.exitStatus
                << c.message;
}

void TestHostClient::failures() {
    QFETCH(QByteArray, output);
    QFETCH(QByteArray, errorOutput);
    QFETCH(int, exitStatus);
    QFETCH(QString, message);
    QFETCH(int, operation);
    m_ssh->play(output, errorOutput, exitStatus);
    HostClient client = makeClient();
    const auto outcome = runCoro(perform(client, Operation(operation)));
    // Checked before the text, since another kind of exception could carry a matching message.
    QVERIFY(outcome.vekError());
    QCOMPARE(outcome.failureText(), message);
}

void TestHostClient::replies_data() {
    QTest::addColumn<int>("operation");
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<QString>("failure");
    // The null QString in the last column means that success is expected; the test tells it apart
    // from an empty text.
    QTest::addRow("status with ok false is a reply")
        << int(Operation::Status) << QByteArray(R"({"ok": false})") << QString();
    QTest::addRow("branches absent")
        << int(Operation::Branches) << QByteArray(R"({"ok": true})") << QString();
    QTest::addRow("branches refused, own text")
        << int(Operation::Branches) << QByteArray(R"({"ok": false, "message": "No git here"})")
        << u"No git here"_qs;
    QTest::addRow("branches refused, fixed text")
        << int(Operation::Branches) << QByteArray(R"({"ok": false, "message": null})")
        << u"Could not load branches."_qs;
    QTest::addRow("submit refused, fixed text")
        << int(Operation::Submit) << QByteArray(R"({"ok": false})")
        << u"The host rejected the preview."_qs;
    // An empty message from the host is still its own and is passed on as it is. The fixed text
    // steps in when the message is absent or null, as in the rows above.
    QTest::addRow("submit refused, empty text")
        << int(Operation::Submit) << QByteArray(R"({"ok": false, "message": ""})") << u""_qs;
    QTest::addRow("cancel ignores ok false")
        << int(Operation::Cancel) << QByteArray(R"({"ok": false, "message": "no"})") << QString();
}

void TestHostClient::replies() {
    QFETCH(int, operation);
    QFETCH(QByteArray, reply);
    QFETCH(QString, failure);
    m_ssh->play(reply);
    HostClient client = makeClient();
    const auto outcome = runCoro(perform(client, Operation(operation)));
    // isNull() and not isEmpty(): the row whose expected text is empty but not null is a failure
    // and must take the other branch.
    if (failure.isNull()) {
        QVERIFY2(outcome.succeeded(), qPrintable(outcome.failureText()));
    } else {
        QVERIFY(outcome.vekError());
        QCOMPARE(outcome.vekError()->kind(), VekError::Kind::Host);
        QCOMPARE(outcome.failureText(), failure);
    }
}

void TestHostClient::invalidBranchStartsNoProcess_data() {
    QTest::addColumn<QString>("branch");
    QTest::addRow("empty") << QString();
    // A leading dash would let the name be read as an option further along.
    QTest::addRow("option-like") << u"-main"_qs;
    QTest::addRow("blank inside") << u"my branch"_qs;
    // In many regular expression dialects $ also matches before a final line break, so a check
    // written that way would let this name pass.
    QTest::addRow("trailing line break") << u"main\n"_qs;
}

void TestHostClient::invalidBranchStartsNoProcess() {
    QFETCH(QString, branch);
    HostClient client = makeClient();
    const auto outcome = runCoro(client.submit(branch));
    QVERIFY(outcome.vekError());
    QCOMPARE(outcome.vekError()->kind(), VekError::Kind::InvalidBranch);
    QCOMPARE(outcome.failureText(), u"Enter a valid Git branch."_qs);
    // The right error is not enough: the name must be refused before any ssh starts.
    QVERIFY(m_ssh->runs().isEmpty());
}

void TestHostClient::unsafeHostStartsNoProcess_data() {
    QTest::addColumn<QString>("host");
    // ssh takes a destination with a leading dash for an option, and this one names a command to
    // run on the local machine.
    QTest::addRow("option") << u"-oProxyCommand=touch /tmp/owned"_qs;
    QTest::addRow("empty") << QString();
    QTest::addRow("blank") << u"builder@mini local"_qs;
    QTest::addRow("line break") << u"builder@mini\n-oProxyCommand=x"_qs;
    QTest::addRow("control character") << u"builder@mini\u0001"_qs;
}

void TestHostClient::unsafeHostStartsNoProcess() {
    QFETCH(QString, host);
    VekConfiguration configuration;
    configuration.host = host;
    configuration.sshPath = m_ssh->path();
    configuration.localPort = m_localPort;
    HostClient client(configuration, nullptr, [](const QUrl&) {});
    const auto status = runCoro(client.status());
    QVERIFY(status.vekError());
    QCOMPARE(status.vekError()->kind(), VekError::Kind::Configuration);
    QVERIFY(!status.failureText().isEmpty());
    // The forward is started on a path of its own, so the host has to be refused there as well as
    // for commands.
    QVERIFY(!runCoro(client.open(8080)).succeeded());
    QVERIFY(m_ssh->runs().isEmpty());
}

void TestHostClient::missingSshClientIsThePlatformError() {
    VekConfiguration configuration;
    // An absolute path passes the check on sshPath, so what fails is starting the program. That is
    // reported as a PlatformError, not as a VekError.
    configuration.sshPath = u"/nonexistent/ssh"_qs;
    HostClient client(configuration, nullptr, [](const QUrl&) {});
    const auto outcome = runCoro(client.status());
    QVERIFY(outcome.failedWith<PlatformError>());
}

void TestHostClient::openWaitsThenOpensTheBrowser() {
    m_ssh->delay(30); // the forward stays up
    PreviewServer preview(m_localPort);
    HostClient client = makeClient();
    const auto outcome = runCoro(client.open(4711));
    QVERIFY2(outcome.succeeded(), qPrintable(outcome.failureText()));
    // The first answer with status 200 ends the wait, so one request is exact and not a lower
    // bound.
    QCOMPARE(preview.requests, 1);
    QCOMPARE(m_opened, QList<QUrl>{QUrl(u"http://127.0.0.1:%1"_qs.arg(m_localPort))});
    // The fake notes its arguments after it has started, which can be later than the answer from
    // the preview server.
    QVERIFY(spinUntil([&] { return m_ssh->runs().size() == 1; }));
    // -N asks for no remote command. ControlMaster=no and ControlPath=none give the forward a
    // connection of its own: through a shared master the port would be held by the master and
    // would stay open after this process ended.
    QCOMPARE(m_ssh->runs().at(0),
             (QStringList{
                 u"-N"_qs, u"-o"_qs, u"BatchMode=yes"_qs, u"-o"_qs, u"ExitOnForwardFailure=yes"_qs,
                 u"-o"_qs, u"ControlMaster=no"_qs, u"-o"_qs, u"ControlPath=none"_qs, u"-L"_qs,
                 u"127.0.0.1:%1:127.0.0.1:4711"_qs.arg(m_localPort), u"builder@build.example"_qs}));
    QVERIFY(client.hasRunningTunnel());
    client.closeLocalEnd();
}

void TestHostClient::openGivesUpAfterEveryAttempt() {
    m_ssh->delay(30);
    PreviewServer preview(m_localPort);
    // An answer with an error status counts as not reachable yet, just like no answer.
    preview.status = 503;
    HostClient client = makeClient();
    const auto outcome = runCoro(client.open(4711));
    QCOMPARE(outcome.failureText(), u"The preview did not become reachable on this computer."_qs);
    // Equal to the number of attempts in the default timings: each was used, and none was added.
    QCOMPARE(preview.requests, 30);
    QVERIFY(m_opened.isEmpty());
    QVERIFY(client.hasRunningTunnel()); // the forward stays up for another try
    client.closeLocalEnd();
}

// The pause runs from one failed answer to the next request, never shorter (a coarse timer
// would end some up to 5 % early).
void TestHostClient::reachabilityPausesAreNeverShort() {
    m_ssh->delay(30);
    PreviewServer preview(m_localPort);
    preview.status = 503;
    const auto pause = std::chrono::milliseconds(300);
    // Eight attempts give seven gaps. The long pause makes an early timer plain: 5 % of 300 ms is
    // 15 ms.
    HostClient client = makeClient({std::chrono::milliseconds(1000), pause, 8});
    QVERIFY(!runCoro(client.open(4711)).succeeded());
    const QList<qint64>& arrivals = preview.arrivals;
    QCOMPARE(arrivals.size(), 8);
    for (qsizetype i = 1; i < arrivals.size(); ++i) {
        const qint64 gap = arrivals.at(i) - arrivals.at(i - 1);
        // Each gap also holds the answer's way back and the next request's way here, so a correct
        // pause can only measure longer. Comparing nanoseconds avoids rounding: 299.9 ms must
        // fail.
        QVERIFY2(gap >= std::chrono::nanoseconds(pause).count(),
                 qPrintable(u"pause %1: %2 ms"_qs.arg(i).arg(double(gap) / 1e6)));
    }
    client.closeLocalEnd();
}

// An owner that goes without settle() first still leaves no forward running, and Qt nothing
// to complain of.
void TestHostClient::destroyedClientReapsItsForward() {
    m_ssh->delay(30);
    PreviewServer preview(m_localPort);
    // Qt warns when a QProcess is destroyed while its program still runs; this turns such a
    // warning into a failure.
    QTest::failOnWarning(QRegularExpression(u"QProcess"_qs));
    // Declared after the preview server, so it is destroyed first, at the end of the function.
    // There is no closeLocalEnd() here, since the destructor is what is being tested.
    HostClient client = makeClient();
    QVERIFY(runCoro(client.open(4711)).succeeded());
    QVERIFY(client.hasRunningTunnel());
}

void TestHostClient::openNoticesAForwardThatEnded() {
    // ssh ends at once and no preview server is started, so the end of the forward is the one
    // thing open() can notice. The user gets a fixed text, not what ssh wrote.
    m_ssh->play({}, "Permission denied (publickey).\n", 255);
    HostClient client = makeClient();
    const auto outcome = runCoro(client.open(4711));
    QCOMPARE(outcome.failureText(), u"The private preview connection closed unexpectedly."_qs);
    QVERIFY(m_opened.isEmpty());
}

void TestHostClient::secondOpenReplacesTheTunnel() {
    m_ssh->delay(30);
    // Two quick attempts let the first open() give up soon, since nothing answers on the port yet.
    HostClient client =
        makeClient({std::chrono::milliseconds(100), std::chrono::milliseconds(5), 2});
    QVERIFY(!runCoro(client.open(1111)).succeeded()); // nothing listens: gives up, forward stays
    QVERIFY(client.hasRunningTunnel());
    // The first forward is started, but on a busy machine its shell may not yet have noted
    // its arguments: the second open ends it, so wait for the note first.
    QVERIFY(spinUntil([&] { return m_ssh->runs().size() == 1; }));
    // Started only now: had it been there before, the first open() would have succeeded.
    PreviewServer preview(m_localPort);
    QVERIFY(runCoro(client.open(2222)).succeeded());
    QVERIFY(spinUntil([&] { return m_ssh->runs().size() == 2; }));
    // The remote port tells the two runs apart; the local port is the same in both.
    QVERIFY(m_ssh->runs().at(0).contains(u"127.0.0.1:%1:127.0.0.1:1111"_qs.arg(m_localPort)));
    QVERIFY(m_ssh->runs().at(1).contains(u"127.0.0.1:%1:127.0.0.1:2222"_qs.arg(m_localPort)));
    client.closeLocalEnd();
}

void TestHostClient::cancellingTheWaitKeepsTheTunnel() {
    m_ssh->delay(30);
    // No server listens, so the first attempt fails and the client enters a pause of 5 seconds.
    // The cancel comes at 300 ms and runCoro() waits 4 seconds at most, so a cancel that waited
    // for the pause to end would show as a time-out.
    HostClient client =
        makeClient({std::chrono::milliseconds(50), std::chrono::milliseconds(5000), 30});
    auto cancel = CancelToken::create();
    QTimer::singleShot(300, cancel.get(), &CancelToken::cancel);
    const auto outcome = runCoro(client.open(4711, cancel), std::chrono::seconds(4));
    QVERIFY(!outcome.timedOut);
    QVERIFY(outcome.failedWith<CancelledError>());
    // Giving up the wait is not the same as stopping the preview: the forward is left for another
    // try.
    QVERIFY(client.hasRunningTunnel());
    client.closeLocalEnd();
}

void TestHostClient::stopEndsTheTunnelAndTellsTheHost() {
    m_ssh->delay(30);
    PreviewServer preview(m_localPort);
    HostClient client = makeClient();
    QVERIFY(runCoro(client.open(4711)).succeeded());
    // The stop command is a second run of the fake and has to answer at once, while the forward
    // already running keeps its long delay.
    m_ssh->delay(0);
    QVERIFY(runCoro(client.stop()).succeeded());
    QVERIFY(!client.hasRunningTunnel());
    const QList<QStringList> runs = m_ssh->runs();
    // The forward was the first run, so the command to the host is the last. Ana needs no quotes,
    // unlike the name in the quoting test.
    QCOMPARE(runs.constLast(), (kSshPrefix + QStringList{u"stop"_qs, u"Ana"_qs}));
}

void TestHostClient::stopDuringTheWaitEndsIt() {
    m_ssh->delay(30);
    // A hundred attempts 20 ms apart take about 2 seconds with nothing listening, so the close at
    // 200 ms falls well inside the wait.
    HostClient client =
        makeClient({std::chrono::milliseconds(50), std::chrono::milliseconds(20), 100});
    QTimer::singleShot(200, &client, [&client] { client.closeLocalEnd(); });
    const auto outcome = runCoro(client.open(4711), std::chrono::seconds(5));
    // The same text as for a forward that ended by itself.
    QCOMPARE(outcome.failureText(), u"The private preview connection closed unexpectedly."_qs);
}

void TestHostClient::stopReportsTheHostsFailure() {
    m_ssh->delay(30);
    PreviewServer preview(m_localPort);
    HostClient client = makeClient();
    QVERIFY(runCoro(client.open(4711)).succeeded());
    m_ssh->delay(0);
    // The forward is already up, so this answer is for the stop command alone.
    m_ssh->play({}, "ssh: Could not resolve hostname\n", 255);
    const auto outcome = runCoro(client.stop());
    // The host never heard of it: that is no success, but the local end is down anyway.
    QCOMPARE(outcome.failureText(), u"ssh: Could not resolve hostname"_qs);
    QVERIFY(!client.hasRunningTunnel());
}

// A host that stops answering after the connection is up must not hold a command for minutes.
void TestHostClient::newConfiguration_data() {
    QTest::addColumn<QString>("host");
    QTest::addColumn<bool>("otherPort");
    QTest::addColumn<bool>("forwardKept");
    // The longer time-out is set in each row. It does not concern the forward, so by itself it
    // must not end it.
    QTest::addRow("same host and port, longer time-out")
        << u"builder@build.example"_qs << false << true;
    QTest::addRow("another host") << u"builder@other.example"_qs << false << false;
    QTest::addRow("another local port") << u"builder@build.example"_qs << true << false;
}

void TestHostClient::newConfiguration() {
    QFETCH(QString, host);
    QFETCH(bool, otherPort);
    QFETCH(bool, forwardKept);
    m_ssh->delay(30);
    PreviewServer preview(m_localPort);
    HostClient client = makeClient();
    QVERIFY(runCoro(client.open(4711)).succeeded());
    QVERIFY(client.hasRunningTunnel());

    VekConfiguration next = testConfiguration();
    next.host = host;
    next.commandTimeout = std::chrono::seconds(40);
    if (otherPort)
        next.localPort = freeLoopbackPort();
    client.setConfiguration(next);
    // Asked right after setConfiguration() with no waiting: a forward that no longer fits must be
    // given up by the time the call returns.
    QCOMPARE(client.hasRunningTunnel(), forwardKept);
    QCOMPARE(client.localAddress(), QUrl(u"http://127.0.0.1:%1"_qs.arg(next.localPort)));

    // The next command goes where the new configuration says.
    m_ssh->delay(0);
    QVERIFY(runCoro(client.status()).succeeded());
    // The address of the host is an argument of its own, so this compares the whole word.
    QVERIFY(m_ssh->runs().constLast().contains(host));
    client.closeLocalEnd();
}

void TestHostClient::commandsEndAtTheirDeadline() {
    m_ssh->delay(30);
    VekConfiguration configuration = testConfiguration();
    // The fake would take 30 seconds. Ending under the 10 second bound below shows that the
    // deadline ended the command and not the fake.
    configuration.commandTimeout = std::chrono::milliseconds(300);
    HostClient client(configuration, nullptr, [](const QUrl&) {});
    QElapsedTimer clock;
    clock.start();
    const auto outcome = runCoro(client.status(), std::chrono::seconds(20));
    QVERIFY(outcome.vekError());
    QCOMPARE(outcome.vekError()->kind(), VekError::Kind::TimedOut);
    QCOMPARE(outcome.failureText(), u"The Mac mini did not answer in time."_qs);
    QVERIFY(clock.elapsed() < 10000);
}

void TestHostClient::hostileOutput_data() {
    QTest::addColumn<QString>("script");
    QTest::addColumn<int>("kind");
    QTest::addColumn<int>("maxTextLength");
    // Each line is a valid reply, but together they never end; the client has to stop reading by
    // itself. exec puts yes in place of the shell, so ending the ssh process ends the writer too.
    QTest::addRow("endless reply")
        << u"exec yes '{\"ok\":true}'"_qs << int(VekError::Kind::InvalidResponse) << 100;
    // 5,000,000 letters are more than 4 MiB, which is 4,194,304 bytes. The reply is otherwise
    // complete JSON, so its size is the reason to refuse it.
    QTest::addRow("reply over 4 MiB")
        << u"printf '{\"ok\":true,\"message\":\"'; head -c 5000000 /dev/zero | tr '\\0' a; "
           "printf '\"}'"_qs
        << int(VekError::Kind::InvalidResponse) << 100;
    // Exit status 255 makes this a connection failure whose text comes from the error output. 20
    // million characters have to shrink to 4096 or fewer.
    QTest::addRow("flood of errors") << u"head -c 20000000 /dev/zero | tr '\\0' e >&2; exit 255"_qs
                                     << int(VekError::Kind::Connection) << 4096;
}

// What a misbehaving host tool writes is kept only up to a cap.
void TestHostClient::hostileOutput() {
    QFETCH(QString, script);
    QFETCH(int, kind);
    QFETCH(int, maxTextLength);
    QTemporaryDir dir;
    const QString ssh = dir.filePath(u"ssh"_qs);
    // A script for each row takes the place of FakeSsh, since these rows need output that is
    // produced without end or in bulk.
    QVERIFY(writeExecutable(ssh, u"#!/bin/sh\n"_qs + script + u"\n"_qs));
    VekConfiguration configuration = testConfiguration();
    configuration.sshPath = ssh;
    HostClient client(configuration, nullptr, [](const QUrl&) {});
    const auto outcome = runCoro(client.status(), std::chrono::seconds(30));
    QVERIFY(!outcome.timedOut);
    QVERIFY(outcome.vekError());
    QCOMPARE(int(outcome.vekError()->kind()), kind);
    QVERIFY(outcome.failureText().size() <= maxTextLength);
}

void TestHostClient::relativeSshPathIsRefused_data() {
    QTest::addColumn<QString>("sshPath");
    QTest::addRow("bare name") << u"ssh"_qs;
    QTest::addRow("relative path") << u"bin/ssh"_qs;
    QTest::addRow("empty") << QString();
}

// A bare name would be looked up in PATH, where anything may answer to it.
void TestHostClient::relativeSshPathIsRefused() {
    QFETCH(QString, sshPath);
    QTemporaryDir dir;
    // If the script ever ran, it would leave a file named after its own path with .ran added,
    // which the end of the test looks for.
    QVERIFY(writeExecutable(dir.filePath(u"ssh"_qs), u"#!/bin/sh\ntouch \"$0.ran\"\n"_qs));
    // With this as the current folder, the bare name ssh would also resolve here if it were
    // treated as a relative path.
    QVERIFY(QDir::setCurrent(dir.path()));
    VekConfiguration configuration = testConfiguration();
    configuration.sshPath = sshPath;
    HostClient client(configuration, nullptr, [](const QUrl&) {});
    const auto status = runCoro(client.status());
    QVERIFY(status.vekError());
    QCOMPARE(status.vekError()->kind(), VekError::Kind::Configuration);
    // The message has to name the setting, so that the user knows what to change.
    QVERIFY(status.failureText().contains(u"sshPath"_qs));
    // open() starts ssh separately from the commands, so the refusal is checked there as well.
    const auto open = runCoro(client.open(8080));
    QVERIFY(open.vekError());
    QCOMPARE(open.vekError()->kind(), VekError::Kind::Configuration);
    QVERIFY(!QFile::exists(dir.filePath(u"ssh.ran"_qs)));
}

enum class Wait { Command, Open };

namespace {
// Takes a pointer because the client may be deleted while this waits; nothing here touches it
// after co_await. The token is held by value, so it lives as long as the task.
QCoro::Task<> performWait(HostClient* client, Wait wait, std::shared_ptr<CancelToken> cancel) {
    if (wait == Wait::Command)
        co_await client->status(cancel);
    else
        co_await client->open(4711, cancel);
}
} // namespace

void TestHostClient::cancelEndsTheOperation_data() {
    QTest::addColumn<int>("wait");
    QTest::addColumn<int>("cancelAfter");
    // A negative time means that the token is fired before the operation starts.
    QTest::addRow("command, token fired before") << int(Wait::Command) << -1;
    QTest::addRow("command, while ssh runs") << int(Wait::Command) << 200;
    QTest::addRow("open, token fired before") << int(Wait::Open) << -1;
    QTest::addRow("open, during the wait") << int(Wait::Open) << 300;
}

// A token that already fired ends the operation before anything starts; one that fires later
// ends it at once, not at the next time-out.
void TestHostClient::cancelEndsTheOperation() {
    QFETCH(int, wait);
    QFETCH(int, cancelAfter);
    m_ssh->delay(30);
    // Time-out and pause are both 5 seconds, longer than the 3 seconds allowed below, so a cancel
    // that was noticed only at the next one would fail the test.
    HostClient client = makeClient({std::chrono::seconds(5), std::chrono::seconds(5), 30});
    auto cancel = CancelToken::create();
    if (cancelAfter < 0)
        cancel->cancel();
    else
        QTimer::singleShot(cancelAfter, cancel.get(), &CancelToken::cancel);
    QElapsedTimer clock;
    clock.start();
    const auto outcome =
        runCoro(performWait(&client, Wait(wait), cancel), std::chrono::seconds(20));
    QVERIFY(outcome.failedWith<CancelledError>());
    QVERIFY2(clock.elapsed() < 3000, "the cancel waited for a time-out");
    // Checked just for the tokens fired beforehand; in the other rows ssh has already been started
    // when the cancel comes.
    if (cancelAfter < 0)
        QVERIFY(m_ssh->runs().isEmpty());
    client.closeLocalEnd();
}

void TestHostClient::deletingTheClientEndsItsOperations_data() {
    QTest::addColumn<int>("wait");
    QTest::addRow("during a command") << int(Wait::Command);
    QTest::addRow("during the reachability wait") << int(Wait::Open);
}

// The client can go while an operation waits (the app quits mid-poll): the operation ends with
// a cancel, without touching the gone client, and its ssh child ends too.
void TestHostClient::deletingTheClientEndsItsOperations() {
    QFETCH(int, wait);
    m_ssh->delay(30);
    // On the heap, since the timer below deletes it in the middle of the operation. The test must
    // not use the pointer after runCoro().
    auto* client =
        new HostClient(testConfiguration(), nullptr, [this](const QUrl& url) { m_opened << url; },
                       {std::chrono::seconds(5), std::chrono::seconds(5), 30});
    QTimer::singleShot(300, [client] { delete client; });
    QElapsedTimer clock;
    clock.start();
    // No token is passed, so the CancelledError can come from nothing but the end of the client.
    const auto outcome = runCoro(performWait(client, Wait(wait), {}), std::chrono::seconds(20));
    QVERIFY(outcome.failedWith<CancelledError>());
    QVERIFY(clock.elapsed() < 5000);
    QVERIFY(m_opened.isEmpty());
}

void TestHostClient::switchingWaitsForTheOldForward_data() {
    QTest::addColumn<int>("exitDelay");
    QTest::addColumn<int>("releaseTimeout");
    // The old forward needs 300 ms and is given 2000, so it ends on its own within the limit.
    QTest::addRow("old forward takes a moment to end") << 300 << 2000;
    // The old forward would stay for a minute but is given 300 ms, so the switch succeeds only if
    // the client kills it.
    QTest::addRow("old forward does not end in time") << 60000 << 300;
}

// Every forward really holds the local port. A new one started while the old one still holds
// it would fail as ssh does with ExitOnForwardFailure, so each switch must wait for the old one
// (and kill it when it takes too long).
void TestHostClient::switchingWaitsForTheOldForward() {
    QFETCH(int, exitDelay);
    QFETCH(int, releaseTimeout);
    // The forward programs inherit this variable, so it has to be set before the first open()
    // starts one.
    qputenv("FAKE_FORWARD_EXIT_DELAY_MS", QByteArray::number(exitDelay));
    VekConfiguration configuration = testConfiguration();
    configuration.sshPath = QStringLiteral(VEK_FAKE_FORWARD_PATH);
    PreviewTimings timings{std::chrono::milliseconds(500), std::chrono::milliseconds(20), 50};
    timings.releaseTimeout = std::chrono::milliseconds(releaseTimeout);
    HostClient client(
        configuration, nullptr, [](const QUrl&) {}, timings);
    QNetworkAccessManager http;
    // The first open() has nothing to replace and the next two are switches. Going back to 1111
    // shows that an earlier port can be opened again.
    for (const qint64 port : {1111, 2222, 1111}) {
        const auto outcome = runCoro(client.open(port), std::chrono::seconds(20));
        QVERIFY2(outcome.succeeded(), qPrintable(outcome.failureText()));
        std::unique_ptr<QNetworkReply> reply(http.get(QNetworkRequest(client.localAddress())));
        QVERIFY(spinUntil([&] { return reply->isFinished(); }));
        // The answer names the remote port of the forward that gave it. If the old one still held
        // the local port, the second round would read 1111 where 2222 is expected.
        QCOMPARE(reply->readAll(), "forwarded to " + QByteArray::number(port));
    }
    client.closeLocalEnd();
    // The environment belongs to the whole test program, and later tests start forwards as well.
    qunsetenv("FAKE_FORWARD_EXIT_DELAY_MS");
}

void TestHostClient::interruptingASwitch_data() {
    QTest::addColumn<bool>("deleteClient");
    QTest::addRow("cancelled") << false;
    QTest::addRow("client deleted") << true;
}

// While a switch waits for the old forward to let the port go, a cancel or the client's end
// stops it at once, and no new forward starts.
void TestHostClient::interruptingASwitch() {
    QFETCH(bool, deleteClient);
    // The old forward stays for 60 seconds and the client would wait 10 for it. Both are beyond
    // the 3 seconds allowed below, so an early end can come from the interruption alone.
    qputenv("FAKE_FORWARD_EXIT_DELAY_MS", "60000");
    VekConfiguration configuration = testConfiguration();
    configuration.sshPath = QStringLiteral(VEK_FAKE_FORWARD_PATH);
    PreviewTimings timings{std::chrono::milliseconds(500), std::chrono::milliseconds(20), 50};
    timings.releaseTimeout = std::chrono::seconds(10);
    // A QPointer becomes null when its object is deleted, which is how the code after the wait
    // knows whether the client still exists.
    QPointer<HostClient> client = new HostClient(
        configuration, nullptr, [](const QUrl&) {}, timings);
    QVERIFY(runCoro(client->open(1111)).succeeded());

    auto cancel = CancelToken::create();
    // The lambda holds its own copies of the pointer and the token, and the cancel or deletion
    // falls into the wait for the port.
    QTimer::singleShot(200, [client, cancel, deleteClient] {
        if (deleteClient)
            delete client.get();
        else
            cancel->cancel();
    });
    QElapsedTimer clock;
    clock.start();
    const auto outcome = runCoro(client->open(2222, cancel), std::chrono::seconds(20));
    QVERIFY(outcome.failedWith<CancelledError>());
    QVERIFY2(clock.elapsed() < 3000, "the switch waited for the old forward regardless");
    if (client) {
        // Unlike a cancel during the reachability wait, this one leaves no tunnel: the old forward
        // was already being ended and the new one had not begun.
        QVERIFY(!client->hasRunningTunnel());
        delete client.get();
    }
    qunsetenv("FAKE_FORWARD_EXIT_DELAY_MS");
}

void TestHostClient::forwardOfAKilledProgramIsEndedFromItsRecord_data() {
    QTest::addColumn<bool>("wrapped");
    QTest::addRow("earlier record, the forward itself") << false;
    QTest::addRow("record with a group, ssh left by its wrapper") << true;
}

// The record a killed program left: one without a group (as programs wrote them before) names
// the forward; one with a group may name a wrapper that has gone, and its ssh is found by the
// group. Either way the port is free for the next program.
void TestHostClient::forwardOfAKilledProgramIsEndedFromItsRecord() {
    QFETCH(bool, wrapped);
    const quint16 localPort = freeLoopbackPort();
    // Contains the free port just chosen, so as an argument it also identifies this row's
    // processes among all those running.
    const QString forwarding = u"127.0.0.1:%1:127.0.0.1:9"_qs.arg(localPort);
    const auto forwards = [&] { return processesWithArgument(forwarding.toUtf8()); };
    // A failed check returns from the function at once; the guard still ends the forwards, which
    // would otherwise keep the port.
    const auto endForwards = qScopeGuard([&] {
        for (const qint64 pid : forwards())
            ::kill(pid_t(pid), SIGKILL);
    });
    QProcess gone; // the program that started the forward, long gone
    gone.start(u"/bin/true"_qs);
    QVERIFY(gone.waitForFinished(5000));
    // QProcess reports 0 once its program has ended, and the fallback number then stands for the
    // owner.
    const qint64 owner = gone.processId() > 0 ? gone.processId() : 999999;

    QProcess forward;
    const QStringList forwardArguments{u"-N"_qs, u"-L"_qs, forwarding, u"builder@host"_qs};
    if (wrapped) {
        forward.setProgram(u"/bin/sh"_qs);
        // The shell gets the program's path as $0 and its arguments as $@, so ssh runs as its
        // child and both command lines contain the forwarding.
        forward.setArguments(
            QStringList{u"-c"_qs, u"\"$0\" \"$@\""_qs, QStringLiteral(VEK_FAKE_FORWARD_PATH)} +
            forwardArguments);
        // Makes the shell the leader of a new process group, whose number is the shell's pid; the
        // ssh it starts belongs to it too. This runs between fork and exec, where little more than
        // plain system calls is allowed.
        forward.setChildProcessModifier([] { ::setpgid(0, 0); });
    } else {
        forward.setProgram(QStringLiteral(VEK_FAKE_FORWARD_PATH));
        forward.setArguments(forwardArguments);
    }
    forward.start();
    QVERIFY(forward.waitForStarted());
    // Listening, as a connection shows (a probe that binds could take the port from it).
    QVERIFY(spinUntil([&] {
        QTcpSocket probe;
        probe.connectToHost(QHostAddress::LocalHost, localPort);
        return probe.waitForConnected(200);
    }));
    const qint64 pid = forward.processId();
    QString record =
        u"%1 %2 %3 0 9 builder%40host"_qs.arg(pid).arg(processStartTime(pid)).arg(owner);
    if (wrapped) {
        record += u" %1"_qs.arg(pid); // the wrapper led the group
        forward.kill();               // as the parent-death signal ends it, leaving ssh
        QVERIFY(forward.waitForFinished(5000));
        // Both processes carried the forwarding before. One left means that the wrapper is gone
        // and its ssh still holds the port, while the pid in the record names a process that has
        // ended.
        QCOMPARE(forwards().size(), 1);
    }
    QDir().mkpath(ForwardRecord::folder());
    // The record is named after the local port, so a client set to the same port can find it.
    const QString path = QDir(ForwardRecord::folder()).filePath(u"forward-%1"_qs.arg(localPort));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(record.toUtf8() + '\n');
    // Closing writes out the buffered text; the client opened next has to find the whole line.
    file.close();

    VekConfiguration configuration = testConfiguration();
    configuration.localPort = localPort;
    HostClient client(configuration, nullptr, [](const QUrl&) {});
    // Looks at the port without opening a preview; this is where the leftover forward is found and
    // ended.
    const auto checked = runCoro(client.checkLocalPort(), std::chrono::seconds(10));
    QVERIFY2(checked.succeeded(), qPrintable(checked.failureText()));
    // A signal takes effect a little later, so this waits. The port is checked afterwards, as it
    // is free only once its holder has gone.
    QVERIFY(spinUntil([&] { return forwards().isEmpty(); }));
    QVERIFY(!isTakenOnLoopback(localPort));
    // The record goes with its forward; left behind, it would name processes that no longer exist.
    QVERIFY(!QFile::exists(path));
}

// Makes an application object without a user interface: timers, sockets and the coroutines all
// need its event loop.
QTEST_GUILESS_MAIN(TestHostClient)
#include "tst_hostclient.moc"
