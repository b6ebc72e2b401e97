#include "core/VekConfiguration.h"
#include "hostclient/ForwardRecord.h"
#include "hostclient/HostClient.h"
#include "hostclient/LocalPort.h"
#include "relayclient/KeychainSecretStore.h"
#include "tests/support/CliProcess.h"
#include "tests/support/CoroTest.h"
#include "tests/support/LoopbackSshd.h"
#include "tests/support/ProcessStatus.h"
#include "tests/support/ScriptedHost.h"
#include "tests/support/SettingsFile.h"
#include "tests/support/TestFiles.h"
#include "tests/support/TestHttp.h"
#include "tests/support/TestRelay.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QHttpServer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <csignal>

using namespace std::chrono_literals;

namespace {
const QString kToken = u"team-device-credential-0002"_qs;

/// A status reply with Ana Lu's ready preview of `branch` on the host's `port`.
QByteArray readyJob(const QString& id, const QString& branch, quint16 port) {
    return u"{\"ok\":true,\"jobs\":[{\"id\":\"%1\",\"teammate\":\"Ana Lu\","
           "\"branch\":\"%2\",\"state\":\"ready\",\"port\":%3}]}"_qs.arg(id, branch)
               .arg(port)
               .toUtf8();
}
} // namespace

/// `tessik-vek build` from the submission to the open preview, over a real sshd and through the
/// relay, as a teammate runs it in a terminal.
class TestCliBuild : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void buildFollowsTheJobAndOpensItOnce_data();
    void buildFollowsTheJobAndOpensItOnce();
    void watchLeavesThePortToBuild();
    void interruptedBuildSaysWhenTheHostKeepsThePreview_data();
    void interruptedBuildSaysWhenTheHostKeepsThePreview();
    void secondBuildTakesThePortOverFromTheFirst();
    void openWaitsForAnotherPreviewOfOursToLetGo();
    void twoOpensOfOnePreviewShareTheForward_data();
    void twoOpensOfOnePreviewShareTheForward();
    void takenPortIsNamedWhenTheForwardFails();
    void openEndsWhenTheRelayRevokesTheDevice();
    void killedCommandLineLeavesNoForward();
    void forwardLeftByAKilledProgramIsEnded();
    void forwardBehindAWrapperLeavesNothing_data();
    void forwardBehindAWrapperLeavesNothing();
    void hostAddressCarriesItsPort();

private:
    /// Settings for the teammate Ana Lu on a free local port; returns the port.
    quint16 configureLocalUser();
    QStringList sshArguments(const ScriptedHost& host) const;
    /// The pid recorded for the forward on `localPort`, or 0.
    static qint64 recordedForward(quint16 localPort);

    LoopbackSshd m_sshd;
};

quint16 TestCliBuild::configureLocalUser() {
    const quint16 localPort = freeLoopbackPort();
    vekSettings()->clear();
    vekSettings()->setValue(u"teammate"_qs, u"Ana Lu"_qs);
    vekSettings()->setValue(u"localPort"_qs, localPort);
    return localPort;
}

QStringList TestCliBuild::sshArguments(const ScriptedHost& host) const {
    return {u"--host"_qs,    m_sshd.destination(), u"--host-command"_qs,
            host.toolPath(), u"--ssh"_qs,          m_sshd.sshPath()};
}

qint64 TestCliBuild::recordedForward(quint16 localPort) {
    QFile record(QDir(ForwardRecord::folder()).filePath(u"forward-%1"_qs.arg(localPort)));
    if (!record.open(QIODevice::ReadOnly))
        return 0;
    return record.readAll().split(' ').value(0).toLongLong();
}

void TestCliBuild::initTestCase() {
    QString error;
    QVERIFY2(m_sshd.start(&error), qPrintable(error));
}

void TestCliBuild::cleanupTestCase() {
    removeStoredRelayCredential();
}

void TestCliBuild::buildFollowsTheJobAndOpensItOnce_data() {
    QTest::addColumn<bool>("throughRelay");
    QTest::addColumn<bool>("keep");
    QTest::addRow("ssh") << false << false;
    QTest::addRow("relay") << true << false;
    QTest::addRow("ssh, kept live") << false << true;
    QTest::addRow("relay, kept live") << true << true;
}

void TestCliBuild::buildFollowsTheJobAndOpensItOnce() {
    QFETCH(bool, throughRelay);
    QFETCH(bool, keep);
    QHttpServer preview;
    const quint16 previewPort = servePage(preview, "the preview of feature/login");
    const quint16 localPort = freeLoopbackPort();
    vekSettings()->clear();
    vekSettings()->setValue(u"teammate"_qs, u"Ana Lu"_qs);
    vekSettings()->setValue(u"localPort"_qs, localPort);

    // The job as the host moves it: queued, building, ready. Each state answers two polls.
    const qint64 started = QDateTime::currentSecsSinceEpoch() - 5;
    const auto job = [&](const QString& state) {
        QJsonObject object{{u"id"_qs, u"41"_qs},
                           {u"teammate"_qs, u"Ana Lu"_qs},
                           {u"branch"_qs, u"feature/login"_qs},
                           {u"state"_qs, state},
                           {u"started"_qs, started}};
        if (state == u"queued"_qs)
            object.insert(u"position"_qs, 1);
        if (state == u"ready"_qs)
            object.insert(u"port"_qs, previewPort);
        return QJsonObject{{u"ok"_qs, true}, {u"jobs"_qs, QJsonArray{object}}};
    };
    const QList<QJsonObject> states{job(u"queued"_qs), job(u"queued"_qs), job(u"building"_qs),
                                    job(u"building"_qs), job(u"ready"_qs)};

    ScriptedHost host(m_sshd.filePath(u"scripted-%1-%2"_qs.arg(throughRelay).arg(keep)));
    TestRelay relay;
    QTimer relayScript;
    QStringList arguments;
    if (throughRelay) {
        QVERIFY(runCoro(KeychainSecretStore(VekSettings()).write(kToken.toUtf8()))
                    .value.value_or(false));
        vekSettings()->setValue(u"relayURL"_qs, relay.url().toString());
        relay.tunnel.token = kToken;
        relay.rpc.hostReply = states.first();
        // Each status request gets the next state.
        connect(&relayScript, &QTimer::timeout, this, [&] {
            qsizetype polls = 0;
            for (const auto& exchange : relay.rpcExchanges())
                polls += !exchange.received.isEmpty() &&
                         exchange.received.at(0).data.contains("\"status\"");
            relay.rpc.hostReply = states.at(std::min(polls, states.size() - 1));
        });
        relayScript.start(5);
        arguments = QStringList{u"--ssh=/nonexistent/ssh"_qs};
    } else {
        QList<QByteArray> replies;
        for (const QJsonObject& state : states)
            replies << QJsonDocument(state).toJson(QJsonDocument::Compact);
        host.setStatusReplies(replies);
        arguments = QStringList{u"--host"_qs,    m_sshd.destination(), u"--host-command"_qs,
                                host.toolPath(), u"--ssh"_qs,          m_sshd.sshPath()};
    }

    CliProcess cli;
    if (keep)
        arguments << u"--keep"_qs;
    cli.start(arguments + QStringList{u"build"_qs, u"feature/login"_qs});
    const QUrl local(u"http://127.0.0.1:%1"_qs.arg(localPort));
    const QString openLine =
        u"Preview open at %1. Press Ctrl+C to close it."_qs.arg(local.toString());
    QVERIFY2(cli.waitForLine(openLine, 60s),
             qPrintable(cli.outputLines().join(u'\n') + u'\n' + cli.errorOutput()));
    const QStringList lines = cli.outputLines();
    QCOMPARE(lines.size(), 7);
    QCOMPARE(lines.at(0), u"Checking Mac mini…"_qs);
    QCOMPARE(lines.at(1), u"Waiting in build queue"_qs);
    QVERIFY2(lines.at(2).startsWith(u"  Queue position 1 · 0:"_qs), qPrintable(lines.at(2)));
    QCOMPARE(lines.at(3), u"Building Ondrel…"_qs);
    QVERIFY2(lines.at(4).startsWith(u"  Compiling the app · 0:"_qs), qPrintable(lines.at(4)));
    QCOMPARE(lines.at(5), u"Your preview is ready"_qs);
    QCOMPARE(lines.at(6), openLine);
    QCOMPARE(fetch(local), QByteArray("the preview of feature/login"));

    cli.terminate();
    QCOMPARE(cli.finish(15s), 0);
    QCOMPARE(cli.errorOutput(), QString());
    QCOMPARE(cli.opened(), QList<QUrl>{local});
    const QString keptLine =
        u"The preview stays live on the build host. Stop it with `tessik-vek stop`."_qs;
    QCOMPARE(cli.outputLines().size(), keep ? 8 : 7);
    QCOMPARE(cli.outputLines().contains(keptLine), keep);
    // The build was asked for once; ending it here stopped the preview on the host, unless it
    // was to be kept.
    if (throughRelay) {
        QStringList commands;
        for (const auto& exchange : relay.rpcExchanges())
            if (!exchange.received.isEmpty())
                commands << QString::fromUtf8(exchange.received.at(0).data);
        QCOMPARE(commands.filter(u"\"submit\""_qs),
                 QStringList{u"{\"arguments\":[\"submit\",\"Ana Lu\",\"feature/login\"]}"_qs});
        QCOMPARE(commands.filter(u"\"stop\""_qs),
                 keep ? QStringList{} : QStringList{u"{\"arguments\":[\"stop\",\"Ana Lu\"]}"_qs});
        QCOMPARE(relay.rpcExchanges().at(0).request.header("Authorization"),
                 QByteArray("Bearer " + kToken.toUtf8()));
    } else {
        QCOMPARE(host.runCount(u"submit"_qs), 1);
        QCOMPARE(host.runs().at(0), (QStringList{u"submit"_qs, u"Ana Lu"_qs, u"feature/login"_qs}));
        QCOMPARE(host.runCount(u"stop"_qs), keep ? 0 : 1);
    }
}

// `watch` in one terminal and `build` in another: the watch shows the ready preview but leaves
// the local port to the build, which opens it, and whose Ctrl+C frees the host's slot.
void TestCliBuild::watchLeavesThePortToBuild() {
    QHttpServer preview;
    const quint16 previewPort = servePage(preview, "the preview of feature/sunrise");
    const quint16 localPort = configureLocalUser();
    ScriptedHost host(m_sshd.filePath(u"two-terminals"_qs));
    host.setStatusReplies({readyJob(u"5"_qs, u"feature/sunrise"_qs, previewPort)});

    CliProcess watch;
    watch.start(sshArguments(host) + QStringList{u"watch"_qs});
    QVERIFY2(watch.waitForLine(u"Your preview is ready"_qs, 30s), qPrintable(watch.transcript()));
    const int polls = host.runCount(u"status"_qs);
    QVERIFY(spinUntil([&] { return host.runCount(u"status"_qs) > polls + 1; }, 20s));

    CliProcess build;
    build.start(sshArguments(host) + QStringList{u"build"_qs, u"feature/sunrise"_qs});
    const QUrl local(u"http://127.0.0.1:%1"_qs.arg(localPort));
    QVERIFY2(build.waitForLine(CliProcess::previewOpenLine(local), 60s),
             qPrintable(build.transcript() + u"\n--- watch:\n"_qs + watch.transcript()));
    QCOMPARE(fetch(local), QByteArray("the preview of feature/sunrise"));
    build.terminate();
    QCOMPARE(build.finish(15s), 0);
    QCOMPARE(build.opened(), QList<QUrl>{local});
    QCOMPARE(host.runCount(u"stop"_qs), 1);

    watch.terminate();
    QCOMPARE(watch.finish(15s), 0);
    QVERIFY(watch.opened().isEmpty());
    QCOMPARE(watch.errorOutput(), QString());
}

// Ctrl+C on an open preview stops it on the host; when the stop cannot be sent, or gets no answer
// within the bound, the preview may still be live there and the user is told so.
void TestCliBuild::interruptedBuildSaysWhenTheHostKeepsThePreview_data() {
    QTest::addColumn<QByteArray>("stopReply");
    QTest::addColumn<int>("stopExit");
    QTest::addColumn<double>("stopDelay");
    QTest::addColumn<bool>("taken");
    QTest::addColumn<bool>("terminalClosed");
    QTest::addRow("taken") << QByteArray("{\"ok\":true}") << 0 << 0.0 << true << false;
    QTest::addRow("ssh fails") << QByteArray() << 255 << 0.0 << false << false;
    QTest::addRow("no answer in time")
        << QByteArray("{\"ok\":true}") << 0 << 30.0 << false << false;
    // The hang-up reaches the program, not its ssh forward (in a group of its own, the
    // program's to end); the stop goes over ssh although nothing can be written any more.
    QTest::addRow("taken, terminal window closed")
        << QByteArray("{\"ok\":true}") << 0 << 0.0 << true << true;
}

void TestCliBuild::interruptedBuildSaysWhenTheHostKeepsThePreview() {
    QFETCH(QByteArray, stopReply);
    QFETCH(int, stopExit);
    QFETCH(double, stopDelay);
    QFETCH(bool, taken);
    QFETCH(bool, terminalClosed);
    QHttpServer preview;
    const quint16 previewPort = servePage(preview, "the preview of main");
    const quint16 localPort = configureLocalUser();
    ScriptedHost host(m_sshd.filePath(
        u"stop-"_qs + QString::fromLatin1(QTest::currentDataTag()).replace(u' ', u'-')));
    host.setStatusReplies({readyJob(u"7"_qs, u"main"_qs, previewPort)});
    host.script(u"stop"_qs, stopReply, stopExit);
    host.delay(u"stop"_qs, stopDelay);

    CliProcess build;
    const QStringList arguments = sshArguments(host) + QStringList{u"build"_qs, u"main"_qs};
    if (terminalClosed)
        build.startOnTerminal(arguments);
    else
        build.start(arguments);
    const QUrl local(u"http://127.0.0.1:%1"_qs.arg(localPort));
    QVERIFY2(build.waitForLine(CliProcess::previewOpenLine(local), 60s),
             qPrintable(build.transcript()));
    const qint64 forward = recordedForward(localPort);
    QVERIFY(forward > 0);
    if (terminalClosed)
        build.closeOutput();
    else
        build.terminate();
    QVERIFY2(build.finish(15s) == (taken ? 0 : 1), qPrintable(build.exitDescription()));
    QCOMPARE(host.runCount(u"stop"_qs), 1);
    QCOMPARE(build.errorOutput().trimmed(),
             taken ? QString()
                   : u"The build host did not take the stop: your preview may still be live "
                     "there. Stop it with `tessik-vek stop`."_qs);
    QVERIFY(spinUntil([&] { return !isProcessRunning(forward); }, 10s));
    QVERIFY(spinUntil([&] { return !isTakenOnLoopback(localPort); }, 10s));
}

// `build main` previewing in one terminal, `build feature/x` in another: the second is not
// turned away for the port the first holds; the first is told it was replaced and lets go, and
// the second opens its own preview there.
void TestCliBuild::secondBuildTakesThePortOverFromTheFirst() {
    QHttpServer mainPreview;
    const quint16 mainPort = servePage(mainPreview, "the preview of main");
    QHttpServer featurePreview;
    const quint16 featurePort = servePage(featurePreview, "the preview of feature/x");
    const quint16 localPort = configureLocalUser();
    ScriptedHost host(m_sshd.filePath(u"two-builds"_qs));
    host.setStatusReplies({readyJob(u"1"_qs, u"main"_qs, mainPort)});

    CliProcess first;
    first.start(sshArguments(host) + QStringList{u"build"_qs, u"main"_qs});
    const QUrl local(u"http://127.0.0.1:%1"_qs.arg(localPort));
    QVERIFY2(first.waitForLine(CliProcess::previewOpenLine(local), 60s),
             qPrintable(first.transcript()));
    QCOMPARE(fetch(local), QByteArray("the preview of main"));

    // The host takes the new submission in place of the old job while it answers it.
    host.delay(u"submit"_qs, 2);
    CliProcess second;
    second.start(sshArguments(host) + QStringList{u"build"_qs, u"feature/x"_qs});
    QVERIFY2(spinUntil([&] { return host.runCount(u"submit"_qs) == 2; }, 30s),
             qPrintable(second.transcript()));
    host.setStatusReplies({readyJob(u"2"_qs, u"feature/x"_qs, featurePort)});

    QCOMPARE(first.finish(30s), 1);
    QVERIFY2(first.errorOutput().contains(
                 u"Your build of main was replaced by a build of feature/x."_qs),
             qPrintable(first.transcript()));
    QVERIFY2(second.waitForLine(CliProcess::previewOpenLine(local), 60s),
             qPrintable(second.transcript() + u"\n--- first:\n"_qs + first.transcript()));
    QCOMPARE(fetch(local), QByteArray("the preview of feature/x"));
    second.terminate();
    QCOMPARE(second.finish(15s), 0);
    QCOMPARE(second.opened(), QList<QUrl>{local});
}

// A second `open` of the preview that a first one forwards already uses that forward, which
// stays the first one's.
void TestCliBuild::twoOpensOfOnePreviewShareTheForward_data() {
    QTest::addColumn<bool>("throughRelay");
    QTest::addRow("ssh forward") << false;
    QTest::addRow("relay proxy") << true;
}

void TestCliBuild::twoOpensOfOnePreviewShareTheForward() {
    QFETCH(bool, throughRelay);
    QHttpServer preview;
    const quint16 previewPort = servePage(preview, "shared preview");
    const quint16 localPort = configureLocalUser();
    ScriptedHost host(m_sshd.filePath(u"shared-%1"_qs.arg(throughRelay)));
    TestRelay relay;
    QStringList open = sshArguments(host);
    if (throughRelay) {
        QVERIFY(runCoro(KeychainSecretStore(VekSettings()).write(kToken.toUtf8()))
                    .value.value_or(false));
        vekSettings()->setValue(u"relayURL"_qs, relay.url().toString());
        relay.tunnel.token = kToken;
        open = QStringList{u"--ssh=/nonexistent/ssh"_qs};
    }
    open << u"open"_qs << QString::number(previewPort);
    const QUrl local(u"http://127.0.0.1:%1"_qs.arg(localPort));

    CliProcess first;
    first.start(open);
    QVERIFY2(first.waitForLine(CliProcess::previewOpenLine(local), 30s),
             qPrintable(first.transcript()));
    // The relay proxy runs inside the program: its record names the program.
    const qint64 forward = recordedForward(localPort);
    QVERIFY(forward > 0);

    CliProcess second;
    second.start(open);
    QVERIFY2(second.waitForLine(CliProcess::previewOpenLine(local), 30s),
             qPrintable(second.transcript()));
    QCOMPARE(second.opened(), QList<QUrl>{local});
    QCOMPARE(recordedForward(localPort), forward);
    second.terminate();
    QCOMPARE(second.finish(15s), 0);
    QVERIFY(isProcessRunning(forward));
    QCOMPARE(fetch(local), QByteArray("shared preview")); // still the first one's

    first.terminate();
    QCOMPARE(first.finish(15s), 0);
    QVERIFY(spinUntil([&] { return !isTakenOnLoopback(localPort); }, 10s));
}

// The port is held by another program of ours forwarding another preview: an open waits for it
// to let go, within a bound, and then says whose the port is.
void TestCliBuild::openWaitsForAnotherPreviewOfOursToLetGo() {
    QHttpServer preview;
    const quint16 previewPort = servePage(preview, "the other preview");
    const quint16 localPort = configureLocalUser();
    ScriptedHost host(m_sshd.filePath(u"held"_qs));
    CliProcess holder;
    holder.start(sshArguments(host) + QStringList{u"open"_qs, u"9"_qs});
    const QUrl local(u"http://127.0.0.1:%1"_qs.arg(localPort));
    // Listening, as a connection shows (a probe that binds could take the port from ssh).
    QVERIFY(spinUntil(
        [&] {
            QTcpSocket probe;
            probe.connectToHost(QHostAddress::LocalHost, localPort);
            return recordedForward(localPort) > 0 && probe.waitForConnected(200);
        },
        30s));

    VekConfiguration configuration;
    configuration.host = m_sshd.destination();
    configuration.hostCommand = host.toolPath();
    configuration.sshPath = m_sshd.sshPath();
    configuration.localPort = localPort;
    const auto client = [&](std::chrono::milliseconds holderTimeout) {
        PreviewTimings timings;
        timings.holderTimeout = holderTimeout;
        return std::make_unique<HostClient>(
            configuration, nullptr, [](const QUrl&) {}, timings);
    };
    // The port check counts it as ours; an open gives up once the bound has passed.
    const auto impatient = client(500ms);
    QVERIFY(runCoro(impatient->checkLocalPort()).succeeded());
    const auto refused = runCoro(impatient->open(previewPort));
    QCOMPARE(refused.failureText(), localPortInUseMessage(localPort));
    QVERIFY(isProcessRunning(recordedForward(localPort)));

    // Once the other program ends, the open goes on.
    const auto patient = client(10s);
    QTimer::singleShot(200ms, this, [&] { holder.terminate(); });
    const auto opened = runCoro(patient->open(previewPort));
    QVERIFY2(opened.succeeded(), qPrintable(opened.failureText() + holder.transcript()));
    QCOMPARE(fetch(local), QByteArray("the other preview"));
    QCOMPARE(holder.finish(15s), 130); // interrupted before its preview answered
    patient->closeLocalEnd();
    runCoro(patient->settle(5s));
}

// ssh cannot bind a port that another program holds: the user reads which port and what to do.
void TestCliBuild::takenPortIsNamedWhenTheForwardFails() {
    const quint16 localPort = configureLocalUser();
    QTcpServer other;
    QVERIFY(other.listen(QHostAddress::LocalHost, localPort));
    ScriptedHost host(m_sshd.filePath(u"taken"_qs));
    CliProcess cli;
    cli.start(sshArguments(host) + QStringList{u"open"_qs, u"9"_qs});
    QCOMPARE(cli.finish(30s), 1);
    QCOMPARE(cli.errorOutput().split(u'\n', Qt::SkipEmptyParts).constLast(),
             u"Port %1 on this computer is in use by another program. Set `localPort` to a free "
             "port."_qs.arg(localPort));
}

// The device is revoked while `open` keeps a preview reachable through the relay: the relay
// ends the tunnels and refuses every new one, and `open` ends with what the app says of a
// refused credential instead of holding a port through which nothing can pass.
void TestCliBuild::openEndsWhenTheRelayRevokesTheDevice() {
    QHttpServer preview;
    const quint16 previewPort = servePage(preview, "preview through the relay");
    const quint16 localPort = configureLocalUser();
    TestRelay relay;
    QVERIFY(
        runCoro(KeychainSecretStore(VekSettings()).write(kToken.toUtf8())).value.value_or(false));
    vekSettings()->setValue(u"relayURL"_qs, relay.url().toString());
    relay.tunnel.token = kToken;
    // As the relay service does: the proxy keeps spares, whose renewal finds the revocation.
    relay.tunnel.connectLate = true;

    CliProcess open;
    open.start({u"--ssh=/nonexistent/ssh"_qs, u"open"_qs, QString::number(previewPort)});
    const QUrl local(u"http://127.0.0.1:%1"_qs.arg(localPort));
    QVERIFY2(open.waitForLine(CliProcess::previewOpenLine(local), 30s),
             qPrintable(open.transcript()));
    QCOMPARE(fetch(local), QByteArray("preview through the relay"));

    relay.tunnel.token = u"the credential of another device"_qs;
    const QList<TestRelay::TunnelRecord> tunnels = relay.tunnels();
    for (qsizetype i = 0; i < tunnels.size(); ++i)
        if (tunnels.at(i).accepted && !tunnels.at(i).disconnected)
            relay.closeTunnel(int(i), 1008);
    QCOMPARE(open.finish(30s), 1);
    QCOMPARE(open.errorOutput(),
             u"This computer's access to the relay was revoked or has expired. Join again with a "
             "new invitation code.\n"_qs);
    QVERIFY(spinUntil([&] { return !isTakenOnLoopback(localPort); }, 10s));
}

// A command line that is killed outright takes its ssh forward with it.
void TestCliBuild::killedCommandLineLeavesNoForward() {
    QHttpServer preview;
    const quint16 previewPort = servePage(preview, "preview");
    const quint16 localPort = configureLocalUser();
    ScriptedHost host(m_sshd.filePath(u"killed"_qs));
    CliProcess cli;
    cli.start(sshArguments(host) + QStringList{u"open"_qs, QString::number(previewPort)});
    const QUrl local(u"http://127.0.0.1:%1"_qs.arg(localPort));
    QVERIFY2(cli.waitForLine(CliProcess::previewOpenLine(local), 30s),
             qPrintable(cli.transcript()));
    const qint64 forward = recordedForward(localPort);
    QVERIFY(forward > 0);
    cli.kill();
    QVERIFY2(spinUntil([&] { return !isProcessRunning(forward); }, 10s),
             "the forward outlived its command line");
    QVERIFY(spinUntil([&] { return !isTakenOnLoopback(localPort); }, 10s));
}

// Where no parent-death signal ends it (other systems, or a forward that ignores it), the
// forward of a killed program stays; the next program of ours that wants the port ends it.
void TestCliBuild::forwardLeftByAKilledProgramIsEnded() {
    QHttpServer preview;
    const quint16 previewPort = servePage(preview, "preview");
    const quint16 localPort = configureLocalUser();
    ScriptedHost host(m_sshd.filePath(u"left"_qs));
    QTemporaryDir dir;
    const QString stubborn = dir.filePath(u"ssh"_qs);
    QVERIFY(writeExecutable(
        stubborn, u"#!/bin/sh\ntrap '' TERM\nexec '%1' \"$@\"\n"_qs.arg(m_sshd.sshPath())));
    QStringList arguments = sshArguments(host);
    arguments.last() = stubborn;

    CliProcess first;
    first.start(arguments + QStringList{u"open"_qs, QString::number(previewPort)});
    const QUrl local(u"http://127.0.0.1:%1"_qs.arg(localPort));
    QVERIFY2(first.waitForLine(CliProcess::previewOpenLine(local), 30s),
             qPrintable(first.transcript()));
    const qint64 forward = recordedForward(localPort);
    QVERIFY(forward > 0);
    // It ignores SIGTERM: should the test fail, nothing else would end it.
    const auto endForward = qScopeGuard([forward] {
        if (isProcessRunning(forward))
            ::kill(pid_t(forward), SIGKILL);
    });
    first.kill();
    QVERIFY(first.finish(10s) != 0);
    QVERIFY(isProcessRunning(forward)); // left behind, holding the port

    CliProcess second;
    second.start(sshArguments(host) + QStringList{u"open"_qs, QString::number(previewPort)});
    QVERIFY2(second.waitForLine(CliProcess::previewOpenLine(local), 30s),
             qPrintable(second.transcript()));
    QVERIFY2(spinUntil([&] { return !isProcessRunning(forward); }, 5s),
             qPrintable(second.transcript()));
    second.terminate();
    QCOMPARE(second.finish(15s), 0);
}

// An `sshPath` wrapper that runs ssh as its child instead of becoming it: the parent-death
// signal and a plain terminate reach only the wrapper. Stopped, or killed and followed by
// another program that wants the port, no ssh is left on it.
void TestCliBuild::forwardBehindAWrapperLeavesNothing_data() {
    QTest::addColumn<bool>("killed");
    QTest::addRow("stopped") << false;
    QTest::addRow("killed, then opened again") << true;
}

void TestCliBuild::forwardBehindAWrapperLeavesNothing() {
    QFETCH(bool, killed);
    QHttpServer preview;
    const quint16 previewPort = servePage(preview, "preview behind a wrapper");
    const quint16 localPort = configureLocalUser();
    ScriptedHost host(m_sshd.filePath(u"wrapped-%1"_qs.arg(killed)));
    QTemporaryDir dir;
    const QString wrapper = dir.filePath(u"ssh"_qs);
    QVERIFY(writeExecutable(wrapper, u"#!/bin/sh\n'%1' \"$@\"\n"_qs.arg(m_sshd.sshPath())));
    QStringList open = sshArguments(host);
    open.last() = wrapper;
    open << u"open"_qs << QString::number(previewPort);
    const QUrl local(u"http://127.0.0.1:%1"_qs.arg(localPort));
    // The wrapper and ssh, both with the forward's arguments.
    const auto forwards = [localPort] {
        return processesWithArgument(u"127.0.0.1:%1:127.0.0.1:"_qs.arg(localPort).toUtf8());
    };
    // Should the test fail, nothing else would end what is left.
    const auto endForwards = qScopeGuard([&] {
        for (const qint64 pid : forwards())
            ::kill(pid_t(pid), SIGKILL);
    });

    CliProcess first;
    first.start(open);
    QVERIFY2(first.waitForLine(CliProcess::previewOpenLine(local), 30s),
             qPrintable(first.transcript()));
    QCOMPARE(forwards().size(), 2);
    if (killed) {
        first.kill();
        QVERIFY(first.finish(10s) != 0);
        CliProcess second;
        second.start(open);
        QVERIFY2(second.waitForLine(CliProcess::previewOpenLine(local), 30s),
                 qPrintable(second.transcript()));
        QCOMPARE(fetch(local), QByteArray("preview behind a wrapper"));
        QCOMPARE(forwards().size(), 2); // the second one's own
        second.terminate();
        QCOMPARE(second.finish(15s), 0);
    } else {
        first.terminate();
        QCOMPARE(first.finish(15s), 0);
    }
    QVERIFY2(spinUntil([&] { return forwards().isEmpty(); }, 10s), "ssh outlived its program");
    QVERIFY(spinUntil([&] { return !isTakenOnLoopback(localPort); }, 10s));
}

// An ssh:// address names the build host's port: commands and the forward both reach the
// server on it (nothing listens on 22 here).
void TestCliBuild::hostAddressCarriesItsPort() {
    QHttpServer preview;
    const quint16 previewPort = servePage(preview, "preview on a port");
    const quint16 localPort = configureLocalUser();
    ScriptedHost host(m_sshd.filePath(u"address"_qs));
    host.setStatusReplies({R"({"ok":true,"jobs":[]})"});
    QStringList arguments = sshArguments(host);
    arguments[1] = m_sshd.addressWithPort();

    CliProcess status;
    status.start(arguments + QStringList{u"status"_qs});
    QCOMPARE(status.finish(30s), 0);
    QCOMPARE(status.outputLines(), QStringList{u"0/3 live"_qs});

    CliProcess open;
    open.start(arguments + QStringList{u"open"_qs, QString::number(previewPort)});
    const QUrl local(u"http://127.0.0.1:%1"_qs.arg(localPort));
    QVERIFY2(open.waitForLine(CliProcess::previewOpenLine(local), 30s),
             qPrintable(open.transcript()));
    QCOMPARE(fetch(local), QByteArray("preview on a port"));
    open.terminate();
    QCOMPARE(open.finish(15s), 0);
}

QTEST_GUILESS_MAIN(TestCliBuild)
#include "tst_clibuild.moc"
