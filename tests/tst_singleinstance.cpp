/*
 * Runs the tray app as separate processes and checks what a later start does while another app
 * already serves the instance socket. `init()` gives each test a fresh home and environment; the
 * tests then judge a later start by its exit code, its error output and the submits recorded in
 * that home. `firstListens()` sends a real message over the instance channel, so it proves that an
 * app answers and not merely that a process exists. Some tests stop the first app with SIGSTOP to
 * make it too busy to answer, and it must be continued before it can be asked or ended.
 */
#include "app/VekInstanceChannel.h"
#include "tests/support/AppHome.h"
#include "tests/support/CoroTest.h"
#include "tests/support/ProcessStatus.h"

#include <QLocalServer>
#include <QLocalSocket>
#include <QtTest>

#include <csignal>
#include <memory>
#include <pwd.h>
#include <sys/stat.h>
#include <vector>

using namespace std::chrono_literals;

namespace {
// The branch is percent-encoded: `%2F` is read as a slash, so the submit to look for is
// `feature/login`.
const QString kLink = u"tessik-vek://preview?branch=feature%2Flogin"_qs;

// Counts processes in the Running state, leaving out those still starting. QProcess learns of an
// exit through the event loop, so a wait on this count has to keep the loop turning, as
// `spinUntil` does.
int running(const std::vector<std::unique_ptr<QProcess>>& apps) {
    int count = 0;
    for (const auto& app : apps)
        count += app->state() == QProcess::Running ? 1 : 0;
    return count;
}
} // namespace

/// Later starts of the tray app, as real processes on the offscreen platform: they hand their
/// request to the running app or fail, and never become a second app.
class TestSingleInstance : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();
    void startsAtTheSameMomentGiveOneApp();
    void failedHandOverEndsTheLaterStart_data();
    void failedHandOverEndsTheLaterStart();
    void linkGivenUpOnIsNotActedOn();
    void sharedFoldersHearNothing_data();
    void sharedFoldersHearNothing();
    void tooLongLinkIsAUsageError();
    void withoutADisplayItSaysSo();
    void linksAreReadAsTheRunningAppWould_data();
    void linksAreReadAsTheRunningAppWould();

private:
    /// Starts the first app and waits until it serves the instance socket.
    bool startFirst();
    // Each call delivers a "show" message to the app that owns the socket in `m_home`, whether or
    // not that app is `m_first`.
    bool firstListens() const;

    std::unique_ptr<AppHome> m_home;
    // The base environment for each start; tests that need another one change a copy.
    QProcessEnvironment m_environment;
    // Stays null in a test that keeps its processes in a list of its own, so `cleanup()` checks
    // it.
    std::unique_ptr<QProcess> m_first;
};

void TestSingleInstance::init() {
    m_home = std::make_unique<AppHome>();
    m_environment = m_home->environment(QProcessEnvironment::systemEnvironment());
    // Lets a GUI app start on a machine without a display. `withoutADisplayItSaysSo()` takes it
    // out again.
    m_environment.insert(u"QT_QPA_PLATFORM"_qs, u"offscreen"_qs);
}

void TestSingleInstance::cleanup() {
    if (m_first) {
        // A test that failed halfway may leave the app stopped, and a stopped process does not act
        // on a request to terminate until it is continued. For a running one the signal changes
        // nothing.
        signalProcess(m_first->processId(), SIGCONT);
        endProcess(*m_first);
    }
    // The process goes before the home it was started in.
    m_first.reset();
    m_home.reset();
}

bool TestSingleInstance::firstListens() const {
    return VekInstanceChannel(m_home->socketPath()).sendToRunning(InstanceMessage::show(), 1s) ==
           VekInstanceChannel::HandOver::Delivered;
}

bool TestSingleInstance::startFirst() {
    m_first = m_home->startInOwnGroup({}, m_environment);
    // A started process does not serve the socket at once. Without this wait a later start could
    // find nobody there and become the app itself.
    return spinUntil([&] { return firstListens(); });
}

void TestSingleInstance::startsAtTheSameMomentGiveOneApp() {
    // Which start wins is a race, so one round proves little.
    for (int round = 0; round < 5; ++round) {
        std::vector<std::unique_ptr<QProcess>> apps;
        for (int i = 0; i < 3; ++i)
            apps.push_back(m_home->start({}, m_environment));
        // The later ones hand their request over and end; exactly one stays.
        QVERIFY2(spinUntil([&] { return running(apps) == 1; }, 15s),
                 qPrintable(u"round %1: %2 apps running"_qs.arg(round).arg(running(apps))));
        for (const auto& app : apps) {
            // Handing over to the winner counts as success, so the losers end with 0.
            if (app->state() == QProcess::NotRunning)
                QCOMPARE(app->exitCode(), 0);
        }
        // The survivor must also answer. The second count shows that it is still alone after that.
        QVERIFY(firstListens());
        QCOMPARE(running(apps), 1);
        for (const auto& app : apps)
            endProcess(*app);
    }
}

void TestSingleInstance::failedHandOverEndsTheLaterStart_data() {
    QTest::addColumn<QString>("link");
    QTest::addColumn<bool>("busy");
    QTest::addColumn<QString>("message");
    QTest::addRow("running app busy") << kLink << true << u"did not answer within 3 seconds"_qs;
    QTest::addRow("plain start, running app busy")
        << QString() << true << u"did not answer within 3 seconds"_qs;
    // The bracket of the IPv6 address is never closed, so the link cannot be parsed. This fails
    // without the running app being busy.
    QTest::addRow("unreadable link")
        << u"tessik-vek://[::1/preview?branch=main"_qs << false << u"could not read the link"_qs;
}

void TestSingleInstance::failedHandOverEndsTheLaterStart() {
    QFETCH(QString, link);
    QFETCH(bool, busy);
    QFETCH(QString, message);
    QVERIFY(startFirst());
    const qint64 first = m_first->processId();
    // The signal takes effect a little later, so the test waits until the process is seen to be
    // stopped. The kernel still accepts connections on its socket, so the later start connects and
    // then gets no answer.
    if (busy)
        QVERIFY(signalProcess(first, SIGSTOP) &&
                spinUntil([&] { return isProcessStopped(first); }));
    auto later = m_home->start(link.isEmpty() ? QStringList() : QStringList{link}, m_environment);
    // 15 seconds leave ample room for the 3 seconds after which the hand-over gives up.
    QVERIFY2(later->waitForFinished(15000), "the later start stayed as a second app");
    // If the app had been woken in between, its silence would prove nothing. Rows that are not
    // busy pass here without a check.
    QVERIFY2(!busy || isProcessStopped(first), "something else woke the running app");
    QCOMPARE(later->exitCode(), 1);
    const QString error = QString::fromLocal8Bit(later->readAllStandardError());
    QVERIFY2(error.contains(message), qPrintable(error));
    QCOMPARE(m_first->state(), QProcess::Running);
    // The busy rows need this before the app can answer again; the other row is not affected.
    signalProcess(first, SIGCONT);
    QVERIFY(spinUntil([&] { return firstListens(); }));
}

void TestSingleInstance::linkGivenUpOnIsNotActedOn() {
    QVERIFY(startFirst());
    const qint64 first = m_first->processId();
    QVERIFY(signalProcess(first, SIGSTOP) && spinUntil([&] { return isProcessStopped(first); }));
    auto later = m_home->start({u"tessik-vek://preview?branch=given-up"_qs}, m_environment);
    QVERIFY(later->waitForFinished(15000));
    QVERIFY2(isProcessStopped(first), "something else woke the running app");
    QCOMPARE(later->exitCode(), 1);
    QVERIFY(QString::fromLocal8Bit(later->readAllStandardError())
                .contains(u"did not answer within 3 seconds"_qs));

    // The app wakes with the request that was given up on still waiting in its socket. The
    // user tries again with another link: only that one is built.
    QVERIFY(signalProcess(first, SIGCONT));
    // Started right after the wake-up, so the old request is still ahead of this one in the app's
    // queue.
    auto retry = m_home->start({u"tessik-vek://preview?branch=retried"_qs}, m_environment);
    QVERIFY(retry->waitForFinished(15000));
    QCOMPARE(retry->exitCode(), 0);
    // The submit happens in the running app, possibly after the retry has ended, hence the wait.
    QVERIFY(spinUntil([&] { return m_home->runsOf(u"submit"_qs) > 0; }));
    QVERIFY(m_home->submitted(u"retried"_qs));
    QVERIFY(!m_home->submitted(u"given-up"_qs));
    // A count of one rules out a second submit under any other name too.
    QCOMPARE(m_home->runsOf(u"submit"_qs), 1);
}

void TestSingleInstance::sharedFoldersHearNothing_data() {
    QTest::addColumn<bool>("sessionFolder"); // an XDG_RUNTIME_DIR that anybody may write to
    QTest::addRow("no session folder") << false;
    QTest::addRow("session folder open to all") << true;
}

void TestSingleInstance::sharedFoldersHearNothing() {
    QFETCH(bool, sessionFolder);
    // Another user got there first: the runtime folder that Qt would fall back to exists and is
    // open to all, and listeners wait in it and in the temporary folder itself.
    QTemporaryDir scratch;
    const QString tmp = scratch.filePath(u"tmp"_qs);
    const QString home = scratch.filePath(u"home"_qs);
    const QString shared = scratch.filePath(u"session"_qs);
    // For a user named ana this is `runtime-ana` inside the temporary folder.
    const QString fallback = QDir(tmp).filePath(
        u"runtime-"_qs + QString::fromLocal8Bit(::getpwuid(::geteuid())->pw_name));
    QStringList open{tmp, fallback};
    if (sessionFolder)
        open << shared;
    for (const QString& folder : open) {
        QVERIFY(QDir().mkpath(folder));
        // The umask limits the mode that `mkpath` gives, so the folder is opened to all in a
        // separate step.
        QCOMPARE(::chmod(QFile::encodeName(folder).constData(), 0777), 0);
    }
    QVERIFY(QDir().mkpath(home));
    std::vector<std::unique_ptr<QLocalServer>> listeners;
    // Collects connections and the bytes sent over them, from all listeners. It has to stay empty
    // to the end.
    QByteArray heard;
    for (const QString& folder : open) {
        auto& listener = listeners.emplace_back(std::make_unique<QLocalServer>());
        // The same file name that the app gives its own socket, so a start that looked in this
        // folder would find a listener.
        QVERIFY(listener->listen(QDir(folder).filePath(u"tessik-vek.socket"_qs)));
        QLocalServer* server = listener.get();
        connect(server, &QLocalServer::newConnection, server, [server, &heard] {
            // One signal may stand for several connections, so the queue is emptied each time.
            while (QLocalSocket* caller = server->nextPendingConnection()) {
                heard += "connection\n";
                // It answers as an app would, to be taken for one.
                connect(caller, &QLocalSocket::readyRead, caller, [caller, &heard] {
                    heard += caller->readAll();
                    caller->write("ok\n");
                });
            }
        });
    }

    QProcessEnvironment environment = m_environment;
    // The variable is inherited from the system environment, so it has to go before the row
    // decides whether to set one.
    environment.remove(u"XDG_RUNTIME_DIR"_qs);
    if (sessionFolder)
        environment.insert(u"XDG_RUNTIME_DIR"_qs, shared);
    environment.insert(u"TMPDIR"_qs, tmp);
    environment.insert(u"HOME"_qs, home);
    // The link carries a code on purpose: had it gone to a listener, the code would show up in
    // `heard`.
    const QString link = u"tessik-vek://join?relay=https%3A%2F%2Frelay.example.com"
                         u"&code=SECRET-CODE&pin=sha256%3A"_qs +
                         QString(64, u'a');
    // `startFirst()` will not do here: it asks at the socket path of `m_home`, while this app has
    // another home. The test waits for the socket file instead.
    m_first = m_home->start({link}, environment);
    // The start becomes the app itself, in a private folder of its own.
    const QString own = QDir(home).filePath(u".cache/tessik-vek/run"_qs);
    const QString socket = QDir(own).filePath(u"tessik-vek.socket"_qs);
    QVERIFY2(spinUntil([&] { return QFileInfo::exists(socket); }, 15s),
             qPrintable(u"state %1, exit %2"_qs.arg(m_first->state()).arg(m_first->exitCode())));
    QCOMPARE(m_first->state(), QProcess::Running);
    struct stat info = {};
    // `lstat` does not follow a symbolic link, so a link put in place of the folder would be
    // judged by its own mode and not by its target's.
    QCOMPARE(::lstat(QFile::encodeName(own).constData(), &info), 0);
    QCOMPARE(info.st_mode & 0777, 0700u);
    // A later start finds it there.
    auto later = m_home->start({}, environment);
    QVERIFY(later->waitForFinished(15000));
    QCOMPARE(later->exitCode(), 0);
    QVERIFY2(heard.isEmpty(), heard.constData());
}

void TestSingleInstance::tooLongLinkIsAUsageError() {
    const QString longLink = u"tessik-vek://preview?branch="_qs + QString(5000, u'a');
    // Alone, and with an app running: refused before anything is sent.
    for (const bool withApp : {false, true}) {
        if (withApp)
            QVERIFY(startFirst());
        auto start = m_home->start({longLink}, m_environment);
        QVERIFY2(start->waitForFinished(15000), "the start became an app");
        // A usage error ends with 2, unlike a failed hand-over, which ends with 1.
        QCOMPARE(start->exitCode(), 2);
        const QString error = QString::fromLocal8Bit(start->readAllStandardError());
        QVERIFY2(error.contains(u"too long"_qs), qPrintable(error));
    }
    // The refused link neither disturbed the running app nor led to a submit.
    QVERIFY(firstListens());
    QCOMPARE(m_home->runsOf(u"submit"_qs), 0);
}

void TestSingleInstance::withoutADisplayItSaysSo() {
    // A terminal outside the desktop: no display of any kind, no platform named.
    QProcessEnvironment bare = m_environment;
    for (const QString& name : {u"DISPLAY"_qs, u"WAYLAND_DISPLAY"_qs, u"QT_QPA_PLATFORM"_qs})
        bare.remove(name);
    auto start = m_home->start({}, bare);
    QVERIFY2(start->waitForFinished(15000), "the start became an app");
    // Qt aborts a GUI program that finds no usable platform, which would count as a crash. A
    // normal exit shows that the app noticed first.
    QCOMPARE(start->exitStatus(), QProcess::NormalExit);
    QCOMPARE(start->exitCode(), 1);
    // The whole text is compared, so an extra line from Qt would fail the test too.
    QCOMPARE(QString::fromLocal8Bit(start->readAllStandardError()),
             u"Tessik Vek needs a desktop session; for the command line, see `tessik-vek "
             "--help`.\n"_qs);

    // With the app running in the desktop, a link from that terminal still reaches it.
    QVERIFY(startFirst());
    // `bare` still has no display, so the hand-over must come before the check for a desktop
    // session.
    auto link = m_home->start({kLink}, bare);
    QVERIFY(link->waitForFinished(15000));
    QCOMPARE(link->exitCode(), 0);
    QVERIFY(spinUntil([&] { return m_home->submitted(u"feature/login"_qs); }));
}

void TestSingleInstance::linksAreReadAsTheRunningAppWould_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("submitted");
    QTest::addColumn<QString>("notSubmitted");
    QTest::addRow("two links: the first") << QStringList{u"tessik-vek://preview?branch=first"_qs,
                                                         u"tessik-vek://preview?branch=second"_qs}
                                          << u"first"_qs << u"second"_qs;
    // Ports end at 65535, so a strict URL parser refuses 99999. The branch has to be submitted all
    // the same.
    QTest::addRow("port out of range is ignored")
        << QStringList{u"tessik-vek://preview:99999?branch=main"_qs} << u"main"_qs << QString();
    QTest::addRow("port is ignored")
        << QStringList{u"tessik-vek://preview:8080/x?branch=dev"_qs} << u"dev"_qs << QString();
}

void TestSingleInstance::linksAreReadAsTheRunningAppWould() {
    QFETCH(QStringList, arguments);
    QFETCH(QString, submitted);
    QFETCH(QString, notSubmitted);
    QVERIFY(startFirst());
    auto later = m_home->start(arguments, m_environment);
    QVERIFY(later->waitForFinished(15000));
    QCOMPARE(later->exitCode(), 0);
    QVERIFY(spinUntil([&] { return m_home->submitted(submitted); }));
    // Checked after the expected branch has arrived. An empty value means that the row has nothing
    // to rule out.
    if (!notSubmitted.isEmpty())
        QVERIFY(!m_home->submitted(notSubmitted));
}

QTEST_GUILESS_MAIN(TestSingleInstance)
#include "tst_singleinstance.moc"
