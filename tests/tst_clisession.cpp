/*
 * Runs the command line program as a child process against a scripted host and checks its output,
 * its exit code, the addresses it opens and the commands that reach the host. Before each data
 * row, `init` sets up a new host, a port and the settings, which the child process shares with the
 * test. A test then scripts the host's replies, starts the program with `hostArguments` plus a
 * subcommand, waits for a line or a run count, and brings about an ending. Replies are handed out
 * in order and the last one stands for later polls, so a single reply holds a job in one state.
 */
#include "core/VekConfiguration.h"
#include "tests/support/CliProcess.h"
#include "tests/support/CoroTest.h"
#include "tests/support/ScriptedHost.h"
#include "tests/support/SettingsFile.h"
#include "tests/support/TestFiles.h"
#include "tests/support/TestHttp.h"

#include <QDir>
#include <QHttpServer>
#include <QSettings>
#include <QTcpServer>
#include <QtTest>

#include <csignal>

using namespace std::chrono_literals;

namespace {
// `fields` must hold at least one JSON member and no comma at either end, because the fixed part
// already ends in one. `"state":"failed"` gives a job with id 7, Ana Lu's, on main, in that state.
// The teammate has to match the setting written in `init`.
QByteArray myJob(const QByteArray& fields) {
    return R"({"ok":true,"jobs":[{"id":"7","teammate":"Ana Lu","branch":"main",)" + fields + "}]}";
}

/// How many processes of this machine run `program` (as their command or its first argument).
int processesRunning(const QString& program) {
    int count = 0;
    // /proc also lists directories that are not processes, and a process may end before its file
    // is read. In both cases the open fails and the entry is skipped.
    for (const QString& entry : QDir(u"/proc"_qs).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile file(u"/proc/"_qs + entry + u"/cmdline"_qs);
        // The arguments in cmdline are separated by NUL bytes. A script started through its
        // interpreter has its own path in second place, hence the first two. `contains` adds 0 or
        // 1, so a process naming the path twice still counts once.
        if (file.open(QIODevice::ReadOnly))
            count += file.readAll().split('\0').mid(0, 2).contains(program.toUtf8());
    }
    return count;
}
} // namespace

/// watch, build and link as a terminal user meets them, against a scripted host.
class TestCliSession : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Qt Test calls this before each data row, not just once per test function, so no row sees the
    // run counts or settings of the one before.
    void init();
    void buildEndsAtItsFailure_data();
    void buildEndsAtItsFailure();
    void linkBuildsAndKeepsThePreviewUntilTerminated();
    void watchPrintsEachNewTitle();
    void everyEndOfTheTerminalFreesTheSlot_data();
    void everyEndOfTheTerminalFreesTheSlot();
    void terminationEndsTheHostCommandUnderWay_data();
    void terminationEndsTheHostCommandUnderWay();
    void watchOpensNothing();
    void withoutABrowserTheAddressIsShown();
    void buildEndsWhenItsJobIsReplaced_data();
    void buildEndsWhenItsJobIsReplaced();
    void buildEndsWhenItsJobIsEndedElsewhere_data();
    void buildEndsWhenItsJobIsEndedElsewhere();
    void takenPortIsReportedBeforeSubmitting_data();
    void takenPortIsReportedBeforeSubmitting();

private:
    QStringList hostArguments() const;

    std::unique_ptr<ScriptedHost> m_host;
    // Written to the settings for the program and also used by tests that serve or occupy the port
    // themselves; both sides have to agree on it.
    quint16 m_localPort = 0;
};

void TestCliSession::init() {
    m_host = std::make_unique<ScriptedHost>();
    m_localPort = freeLoopbackPort();
    // The program saves values too, such as the branch of a link, and these would otherwise carry
    // over into the next row.
    vekSettings()->clear();
    vekSettings()->setValue(u"teammate"_qs, u"Ana Lu"_qs);
    vekSettings()->setValue(u"localPort"_qs, m_localPort);
}

// These options go before the subcommand, so tests append theirs to the end of the list.
QStringList TestCliSession::hostArguments() const {
    return {u"--ssh"_qs,          m_host->sshPath(), u"--host"_qs, u"builder@build-host"_qs,
            u"--host-command"_qs, m_host->toolPath()};
}

void TestCliSession::buildEndsAtItsFailure_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("submitReply");
    QTest::addColumn<QList<QByteArray>>("statusReplies");
    QTest::addColumn<QString>("failure");
    // Expected number of submit runs: 0 where the input is refused on this computer, 1 where the
    // host was asked.
    QTest::addColumn<int>("submissions");
    const QByteArray accepted = R"({"ok":true})";
    const QByteArray queued = myJob(R"("state":"queued","position":1)");
    QTest::addRow("rejected") << QStringList{u"build"_qs, u"main"_qs}
                              << QByteArray(R"({"ok":false,"message":"Queue is full."})")
                              << QList<QByteArray>{} << u"Queue is full."_qs << 1;
    // A reply without a message makes the program fall back on a text of its own; the failed build
    // without a message below does the same.
    QTest::addRow("rejected without a word")
        << QStringList{u"build"_qs, u"main"_qs} << QByteArray(R"({"ok":false})")
        << QList<QByteArray>{} << u"The host rejected the preview."_qs << 1;
    QTest::addRow("build failed")
        << QStringList{u"build"_qs, u"main"_qs} << accepted
        << QList<QByteArray>{queued, myJob(R"("state":"failed","message":"xcodebuild: 65")")}
        << u"xcodebuild: 65"_qs << 1;
    QTest::addRow("build failed without message")
        << QStringList{u"build"_qs, u"main"_qs} << accepted
        << QList<QByteArray>{myJob(R"("state":"failed")")} << u"Build failed."_qs << 1;
    // The job is ready, but no test server listens on the local port in this row, so the wait for
    // the preview runs out.
    QTest::addRow("preview never answers")
        << QStringList{u"build"_qs, u"main"_qs} << accepted
        << QList<QByteArray>{myJob(R"("state":"ready","port":40123)")}
        << u"The preview did not become reachable on this computer."_qs << 1;
    // The `--` ends the options, so `-rf` arrives as a branch name and is refused as one, instead
    // of being taken for an unknown option.
    QTest::addRow("invalid branch") << QStringList{u"build"_qs, u"--"_qs, u"-rf"_qs} << accepted
                                    << QList<QByteArray>{} << u"Enter a valid Git branch."_qs << 0;
    QTest::addRow("link with a bad branch")
        << QStringList{u"link"_qs, u"tessik-vek://preview?branch=-x"_qs} << accepted
        << QList<QByteArray>{} << u"Tessik Vek received an invalid preview link."_qs << 0;
    // The query holds a valid branch, so it is the rest of the address that gets this link
    // refused.
    QTest::addRow("link of another kind")
        << QStringList{u"link"_qs, u"https://example.com/?branch=main"_qs} << accepted
        << QList<QByteArray>{} << u"Tessik Vek received an invalid preview link."_qs << 0;
}

void TestCliSession::buildEndsAtItsFailure() {
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, submitReply);
    QFETCH(QList<QByteArray>, statusReplies);
    QFETCH(QString, failure);
    QFETCH(int, submissions);
    // Replies are set before the start, since the program may ask for them at once.
    m_host->script(u"submit"_qs, submitReply);
    m_host->setStatusReplies(statusReplies);

    CliProcess cli;
    cli.start(hostArguments() + arguments);
    QCOMPARE(cli.finish(30s), 1);
    QCOMPARE(cli.errorOutput(), failure + u'\n'); // the failure is the only line
    QCOMPARE(m_host->runCount(u"submit"_qs), submissions);
    QVERIFY(cli.opened().isEmpty());
    // Holds for the row with a ready job too: giving up on an unreachable preview sends no stop.
    QCOMPARE(m_host->runCount(u"stop"_qs), 0);
}

void TestCliSession::linkBuildsAndKeepsThePreviewUntilTerminated() {
    const QByteArray ready = R"({"ok":true,"jobs":[{"id":"7","teammate":"Ana Lu",)"
                             R"("branch":"feature/login","state":"ready","port":40123}]})";
    m_host->setStatusReplies({R"({"ok":true,"jobs":[{"id":"7","teammate":"Ana Lu",)"
                              R"("branch":"feature/login","state":"queued"}]})",
                              ready});

    CliProcess cli;
    cli.start(hostArguments() +
              QStringList{u"link"_qs, u"tessik-vek://preview?branch=feature%2Flogin"_qs});
    // The stand-in forward carries nothing: the test serves the local end itself, once the
    // command line has found the port free and asked for the build.
    QVERIFY(spinUntil([&] { return m_host->runCount(u"submit"_qs) == 1; }, 10s));
    QHttpServer preview;
    // `servePage` returns the port it got. It must be the configured one, because the program
    // looks for the preview there.
    QCOMPARE(servePage(preview, "preview", m_localPort), m_localPort);
    const QString local = u"http://127.0.0.1:%1"_qs.arg(m_localPort);
    QVERIFY2(cli.waitForLine(u"Preview open at %1. Press Ctrl+C to close it."_qs.arg(local), 30s),
             qPrintable(cli.outputLines().join(u'\n') + cli.errorOutput()));
    // Compares the whole output, so a line repeated by a later poll would fail here. The queued
    // reply carries no position, which gives "Waiting for the compiler"; with a position of 2,
    // `watchPrintsEachNewTitle` gets "Queue position 2".
    QCOMPARE(cli.outputLines(),
             (QStringList{u"Checking Mac mini…"_qs, u"Waiting in build queue"_qs,
                          u"  Waiting for the compiler"_qs, u"Your preview is ready"_qs,
                          u"Preview open at %1. Press Ctrl+C to close it."_qs.arg(local)}));
    // The submission is the first command to reach the host, ahead of any status poll, and the
    // `%2F` of the link has become a slash.
    QCOMPARE(m_host->runs().at(0), (QStringList{u"submit"_qs, u"Ana Lu"_qs, u"feature/login"_qs}));
    QCOMPARE(vekSettings()->value(u"branch"_qs).toString(), u"feature/login"_qs);

    // Polling goes on; the ready job is not opened a second time.
    const int polls = m_host->runCount(u"status"_qs);
    QVERIFY(spinUntil([&] { return m_host->runCount(u"status"_qs) > polls; }, 10s));
    cli.terminate();
    QCOMPARE(cli.finish(10s), 0);
    QCOMPARE(cli.errorOutput(), QString());
    QCOMPARE(cli.opened(), QList<QUrl>{QUrl(local)});
    // A single stop, although the program had already polled the ready job several times.
    QCOMPARE(m_host->runCount(u"stop"_qs), 1); // the host's slot is freed too
    QCOMPARE(m_host->forwardCount(), 1);
}

void TestCliSession::watchPrintsEachNewTitle() {
    // The four replies give seven lines: "Checking" comes before any reply, the empty list gives
    // "online", and the queued job a title and its position. Fetching and building share the title
    // "Building Ondrel…", so the last reply adds its detail line alone.
    m_host->setStatusReplies({R"({"ok":true,"jobs":[]})", myJob(R"("state":"queued","position":2)"),
                              myJob(R"("state":"fetching")"), myJob(R"("state":"building")")});
    CliProcess cli;
    cli.start(hostArguments() + QStringList{u"watch"_qs});
    QVERIFY2(cli.waitForLine(u"  Compiling the app"_qs, 30s),
             qPrintable(cli.outputLines().join(u'\n') + cli.errorOutput()));
    cli.terminate();
    QCOMPARE(cli.finish(10s), 0);
    QCOMPARE(cli.outputLines(), (QStringList{u"Checking Mac mini…"_qs, u"Tessik Vek online"_qs,
                                             u"Waiting in build queue"_qs, u"  Queue position 2"_qs,
                                             u"Building Ondrel…"_qs, u"  Preparing source"_qs,
                                             u"  Compiling the app"_qs}));
    QCOMPARE(m_host->runCount(u"submit"_qs), 0);
}

namespace {
/// How a terminal user's build is brought to its end.
enum class Ending { Signal, TerminalClosed, ReaderGone };
} // namespace

void TestCliSession::everyEndOfTheTerminalFreesTheSlot_data() {
    QTest::addColumn<Ending>("ending");
    // Sent by the test in the rows that end by signal and in the one whose reader is gone. The row
    // with the closed terminal does not use it, as closing is the ending there.
    QTest::addColumn<int>("signal");
    QTest::addRow("SIGINT") << Ending::Signal << SIGINT;
    QTest::addRow("SIGTERM") << Ending::Signal << SIGTERM;
    QTest::addRow("SIGHUP") << Ending::Signal << SIGHUP;
    QTest::addRow("SIGQUIT") << Ending::Signal << SIGQUIT;
    QTest::addRow("terminal window closed") << Ending::TerminalClosed << SIGHUP;
    QTest::addRow("reader of the output gone") << Ending::ReaderGone << SIGTERM;
}

// Ctrl+C, a service manager, a closed terminal window or Ctrl+\ end a queued build: each way
// the build is cancelled and the preview stopped on the host, so the slot is not left taken.
// Output that can no longer be written does not end the program before that.
void TestCliSession::everyEndOfTheTerminalFreesTheSlot() {
    QFETCH(Ending, ending);
    QFETCH(int, signal);
    const QByteArray queued = myJob(R"("state":"queued","position":1)");
    // One queued reply keeps the build waiting for as long as the row needs.
    m_host->setStatusReplies({queued});
    CliProcess cli;
    const QStringList build = hostArguments() + QStringList{u"build"_qs, u"main"_qs};
    if (ending == Ending::TerminalClosed)
        cli.startOnTerminal(build);
    else if (ending == Ending::ReaderGone)
        cli.startIntoPipe(build);
    else
        cli.start(build);
    // Once this title is out, the host has accepted the job and there is something to cancel. An
    // earlier ending would test a different case.
    QVERIFY2(cli.waitForLine(u"Waiting in build queue"_qs, 30s), qPrintable(cli.transcript()));
    if (ending == Ending::ReaderGone) {
        // The next title is written after the reader has gone.
        cli.closeOutput();
        // Changed after the output is closed, so that the "Building" title is what meets the
        // broken pipe.
        m_host->setStatusReplies({myJob(R"("state":"building")")});
        const int polls = m_host->runCount(u"status"_qs);
        // Waits for two further polls: with 3 counted, it goes on until 5. The first of them
        // leaves the program time to take in the new reply and try to print its title.
        QVERIFY(spinUntil([&] { return m_host->runCount(u"status"_qs) > polls + 1; }, 10s));
    }
    if (ending == Ending::TerminalClosed)
        cli.closeOutput();
    else
        cli.signal(signal);
    // Any exit code from 0 up will do, as the ways of ending may differ in it. What matters is
    // what the host was told, checked below.
    QVERIFY2(cli.finish(15s) >= 0, qPrintable(cli.transcript() + cli.exitDescription()));
    QCOMPARE(m_host->runCount(u"cancel"_qs), 1);
    QCOMPARE(m_host->runCount(u"stop"_qs), 1);
}

void TestCliSession::terminationEndsTheHostCommandUnderWay_data() {
    QTest::addColumn<QStringList>("arguments");
    // The host command that is held up, and so is still running when the program is terminated.
    QTest::addColumn<QString>("command");
    QTest::addRow("watch, loading the status") << QStringList{u"watch"_qs} << u"status"_qs;
    QTest::addRow("build, submitting") << QStringList{u"build"_qs, u"main"_qs} << u"submit"_qs;
    QTest::addRow("link, submitting")
        << QStringList{u"link"_qs, u"tessik-vek://preview?branch=main"_qs} << u"submit"_qs;
}

void TestCliSession::terminationEndsTheHostCommandUnderWay() {
    QFETCH(QStringList, arguments);
    QFETCH(QString, command);
    // Has to outlast the termination and the waits after it; otherwise the command could end by
    // itself and the test would prove nothing.
    m_host->delay(command, 30);
    CliProcess cli;
    cli.start(hostArguments() + arguments);
    // `runCount` already counts a command when it starts, so 1 means under way here, while
    // `finishedCount` covers those that ran to their end.
    QVERIFY2(spinUntil([&] { return m_host->runCount(command) == 1; }, 30s),
             qPrintable(cli.transcript()));
    // A status load may be running beside the command.
    QVERIFY(processesRunning(m_host->toolPath()) >= 1);
    cli.terminate();
    QVERIFY(cli.finish(10s) >= 0);
    // The ssh child and the host tool behind it went with the program.
    QVERIFY2(spinUntil([&] { return processesRunning(m_host->toolPath()) == 0; }, 3s),
             qPrintable(cli.transcript()));
    // Shows that the command was cut off. Without this, a tool that had simply completed would
    // also be gone from /proc.
    QCOMPARE(m_host->finishedCount(command), 0);
}

// watch shows a ready preview of the user's but leaves the local port to build, link, open and
// the app.
void TestCliSession::watchOpensNothing() {
    m_host->setStatusReplies(
        {myJob(R"("state":"building")"), myJob(R"("state":"ready","port":40123)")});
    CliProcess cli;
    cli.start(hostArguments() + QStringList{u"watch"_qs});
    QVERIFY2(cli.waitForLine(u"Your preview is ready"_qs, 30s), qPrintable(cli.transcript()));
    // A few more polls, in which an open would have started.
    const int polls = m_host->runCount(u"status"_qs);
    QVERIFY(spinUntil([&] { return m_host->runCount(u"status"_qs) > polls + 1; }, 10s));
    cli.terminate();
    QCOMPARE(cli.finish(10s), 0);
    QCOMPARE(m_host->forwardCount(), 0);
    QVERIFY(cli.opened().isEmpty());
    // Unlike build and link, watch leaves a ready preview running on the host when it is
    // terminated.
    QCOMPARE(m_host->runCount(u"stop"_qs), 0);
    QCOMPARE(cli.errorOutput(), QString());
}

// On a machine without a browser the opener's complaints stay off the terminal, and the user
// learns where the preview is.
void TestCliSession::withoutABrowserTheAddressIsShown() {
    m_host->setStatusReplies({myJob(R"("state":"ready","port":40123)")});
    CliProcess cli;
    cli.breakOpener();
    cli.start(hostArguments() + QStringList{u"build"_qs, u"main"_qs});
    // The port must stay free until the submission, because the program refuses to start a build
    // on a taken one.
    QVERIFY(spinUntil([&] { return m_host->runCount(u"submit"_qs) == 1; }, 10s));
    QHttpServer preview; // the stand-in forward carries nothing: serve the local end itself
    QCOMPARE(servePage(preview, "preview", m_localPort), m_localPort);
    const QString local = u"http://127.0.0.1:%1"_qs.arg(m_localPort);
    QVERIFY2(cli.waitForLine(u"Press Ctrl+C to close it."_qs, 30s), qPrintable(cli.transcript()));
    // Looks at the last two lines alone; the titles before them are covered by other tests.
    QCOMPARE(cli.outputLines().mid(cli.outputLines().size() - 2),
             (QStringList{u"Could not open a browser. The preview is at %1"_qs.arg(local),
                          u"Press Ctrl+C to close it."_qs}));
    // The broken opener still records what it was asked to open, so this proves that an attempt
    // was made.
    QCOMPARE(cli.opened(), QList<QUrl>{QUrl(local)});
    cli.terminate();
    QCOMPARE(cli.finish(10s), 0);
    QCOMPARE(cli.errorOutput(), QString());
}

void TestCliSession::buildEndsWhenItsJobIsReplaced_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::addRow("build") << QStringList{u"build"_qs, u"main"_qs};
    QTest::addRow("link") << QStringList{u"link"_qs, u"tessik-vek://preview?branch=main"_qs};
}

// A newer submission of the same teammate (another terminal, the app) takes over the one job:
// the older build says so and ends, without opening or stopping the newer one.
void TestCliSession::buildEndsWhenItsJobIsReplaced() {
    QFETCH(QStringList, arguments);
    // Another id and branch, and ready at once, so a program that went by the teammate alone would
    // open this preview.
    const QByteArray other = R"({"ok":true,"jobs":[{"id":"8","teammate":"Ana Lu",)"
                             R"("branch":"feature/night","state":"ready","port":40124}]})";
    // The first reply lets the program see its own job 7 before job 8 takes its place.
    m_host->setStatusReplies({myJob(R"("state":"queued","position":1)"), other});
    CliProcess cli;
    cli.start(hostArguments() + arguments);
    // Being replaced counts as a failure and is reported on the error output, whereas a job ended
    // elsewhere exits with 0.
    QCOMPARE(cli.finish(30s), 1);
    QCOMPARE(cli.errorOutput(),
             u"Your build of main was replaced by a build of feature/night.\n"_qs);
    QCOMPARE(m_host->runCount(u"submit"_qs), 1);
    QCOMPARE(m_host->runCount(u"stop"_qs), 0);
    QCOMPARE(m_host->runCount(u"cancel"_qs), 0);
    QCOMPARE(m_host->forwardCount(), 0);
    QVERIFY(cli.opened().isEmpty());
}

void TestCliSession::buildEndsWhenItsJobIsEndedElsewhere_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("job");
    QTest::addColumn<QString>("shown");
    QTest::addColumn<QString>("ending");
    const QByteArray ready = myJob(R"("state":"ready","port":40123)");
    // The `%1` stays open because Qt Test builds the rows before it calls `init` for them, when
    // the port of the row is not yet known.
    const QString preview = u"Preview open at http://127.0.0.1:%1. Press Ctrl+C to close it."_qs;
    QTest::addRow("preview stopped") << QStringList{u"build"_qs, u"main"_qs} << ready << preview
                                     << u"Your preview of main was stopped."_qs;
    QTest::addRow("preview of a link stopped")
        << QStringList{u"link"_qs, u"tessik-vek://preview?branch=main"_qs} << ready << preview
        << u"Your preview of main was stopped."_qs;
    QTest::addRow("build cancelled")
        << QStringList{u"build"_qs, u"main"_qs} << myJob(R"("state":"building")")
        << u"Building Ondrel…"_qs << u"Your build of main was cancelled."_qs;
}

// `tessik-vek stop` in another terminal, or the app's Stop or Cancel: the host no longer has the
// job, and the build says so and ends as a success, with nothing more to stop.
void TestCliSession::buildEndsWhenItsJobIsEndedElsewhere() {
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, job);
    QFETCH(QString, shown);
    QFETCH(QString, ending);
    // A text without `%1`, such as the title in the cancelled row, comes back unchanged.
    shown = shown.arg(m_localPort);
    m_host->setStatusReplies({job});
    CliProcess cli;
    cli.start(hostArguments() + arguments);
    QVERIFY(spinUntil([&] { return m_host->runCount(u"submit"_qs) == 1; }, 10s));
    QHttpServer preview; // the stand-in forward carries nothing: serve the local end itself
    QCOMPARE(servePage(preview, "preview", m_localPort), m_localPort);
    QVERIFY2(cli.waitForLine(shown, 30s), qPrintable(cli.transcript()));

    // Swapped in after the expected line has appeared, so the program has seen its job and can
    // tell that it is now missing.
    m_host->setStatusReplies({R"({"ok":true,"jobs":[]})"});
    QCOMPARE(cli.finish(30s), 0);
    // The closing message goes to the standard output, in keeping with the exit code of 0.
    QCOMPARE(cli.outputLines().constLast(), ending);
    QCOMPARE(cli.errorOutput(), QString());
    QCOMPARE(m_host->runCount(u"stop"_qs), 0);
    QCOMPARE(m_host->runCount(u"cancel"_qs), 0);
}

void TestCliSession::takenPortIsReportedBeforeSubmitting_data() {
    // Adds the same build and link rows to this test's own table; a row added there also runs
    // here.
    buildEndsWhenItsJobIsReplaced_data();
}

void TestCliSession::takenPortIsReportedBeforeSubmitting() {
    QFETCH(QStringList, arguments);
    QTcpServer other; // another program on the configured port
    // Has to listen before the program starts and for as long as it runs, since the port is
    // checked early on.
    QVERIFY(other.listen(QHostAddress::LocalHost, m_localPort));
    CliProcess cli;
    cli.start(hostArguments() + arguments);
    QCOMPARE(cli.finish(30s), 1);
    QCOMPARE(cli.errorOutput(), u"Port %1 on this computer is in use by another program. Set "
                                "`localPort` to a free port.\n"_qs.arg(m_localPort));
    // The check comes before the submission, so a build that could not be shown takes no slot on
    // the host.
    QCOMPARE(m_host->runCount(u"submit"_qs), 0);
}

// Runs with a core application and no display, which still provides the event loop that the
// preview servers in this process need.
QTEST_GUILESS_MAIN(TestCliSession)
#include "tst_clisession.moc"
