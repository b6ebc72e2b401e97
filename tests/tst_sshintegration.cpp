/*
 * Drives the host client and the command line program through real ssh connections to a server on
 * this machine, with a small shell script in place of the host tool. The script records its
 * arguments and prints fixed answers, so a test can compare what was sent with what arrived, and
 * what came back with what the user sees. One server and one script serve the whole class;
 * `init()` removes the record and clears the settings before each test. Tests that need another
 * login shell, ssh configuration or connection master start a server of their own. The preview
 * servers run inside the test process, so waits for a page must keep the event loop turning.
 */
#include "core/SshSharing.h"
#include "core/VekConfiguration.h"
#include "hostclient/HostClient.h"
#include "hostclient/ProcessRunner.h"
#include "hostclient/ShellWord.h"
#include "tests/support/CoroTest.h"
#include "tests/support/LoginShells.h"
#include "tests/support/LoopbackSshd.h"
#include "tests/support/SettingsFile.h"
#include "tests/support/TestFiles.h"
#include "tests/support/TestHttp.h"

#include <QFile>
#include <QHttpServer>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>

/// Everything here crosses a real OpenSSH client and server on loopback.
class TestSshIntegration : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();

    void quotedWordsSurviveTheRemoteShell_data();
    void quotedWordsSurviveTheRemoteShell();
    void teammateNamesArriveUnaltered_data();
    void teammateNamesArriveUnaltered();
    void commandLineAgainstTheHost_data();
    void commandLineAgainstTheHost();
    void unreachableHostReportsSshsMessage();
    void openForwardsThePreview();
    void forwardSwitchesBetweenTwoPreviews();
    void commandLineOpenKeepsTheForwardUntilTerminated();
    void commandLineOpenThatFailsEndsItsForwardFirst();
    void forwardIsItsOwnBesideAUsersMaster();
    void hostCommandsShareOneConnection();
    void usersOwnMasterCarriesTheCommands();
    void usersOwnKeyExchangeReachesTheHost();

private:
    // Picks a new local port on each call, so a test that needs to know the port keeps the
    // returned copy.
    VekConfiguration configuration() const;
    // The runs of the recording tool since `init()`, one list of arguments per run.
    QList<QStringList> toolRuns() const;
    struct Run {
        int exitCode;
        QString out;
        QString err;
    };
    // Blocks until the program ends, so it does not suit a command that stays open or one that
    // needs a server in this process.
    Run runCli(const QStringList& arguments) const;

    // Configurations hold a pointer to this, so they must not outlive the test object.
    VekSettings m_settings;
    // Started once and shared. Its folder also holds the host tool and the record of its runs.
    LoopbackSshd m_sshd;
    QString m_tool;
};

void TestSshIntegration::initTestCase() {
    QString error;
    // When this fails, Qt Test runs none of the test functions.
    QVERIFY2(m_sshd.start(&error), qPrintable(error));
    // The script finds its record through its own path (`dirname "$0"`), so the record lies beside
    // it whichever server or login shell runs it.
    m_tool = m_sshd.filePath(u"tessik-vek-host"_qs);
    // A host tool that records its arguments and answers each command.
    QVERIFY(writeExecutable(m_tool, uR"(#!/bin/sh
dir=$(dirname "$0")
)"_qs + recordArgumentsShell(u"\"$dir/tool-runs\""_qs) +
                                        uR"(case "$1" in
  status) printf '{"ok":true,"jobs":[{"id":"j1","teammate":"Ana Lu","branch":"main","state":"queued","position":2,"started":9007199254740993}]}\n' ;;
  branches) printf '{"ok":true,"branches":["main","feature/login"]}\n' ;;
  submit) if [ "$3" = "broken" ]; then echo "tool broke: no disk" >&2; exit 3; fi; printf '{"ok":true}' ;;
  *) printf '{"ok":true}' ;;
esac
)"_qs));
}

void TestSshIntegration::init() {
    // The record is appended to across runs of the tool, so a leftover would show up in the next
    // test's `toolRuns()`.
    QFile::remove(m_sshd.filePath(u"tool-runs"_qs));
    // Tests store a teammate or a local port here, which would otherwise carry over to later ones.
    vekSettings()->clear();
}

VekConfiguration TestSshIntegration::configuration() const {
    VekConfiguration configuration;
    configuration.host = m_sshd.destination();
    configuration.hostCommand = m_tool;
    configuration.sshPath = m_sshd.sshPath();
    configuration.localPort = freeLoopbackPort();
    configuration.settings = &m_settings;
    return configuration;
}

QList<QStringList> TestSshIntegration::toolRuns() const {
    return readRecordedArguments(m_sshd.filePath(u"tool-runs"_qs));
}

TestSshIntegration::Run TestSshIntegration::runCli(const QStringList& arguments) const {
    QProcess cli;
    // The connection options come first, so callers pass just the command and its own arguments.
    cli.start(QStringLiteral(VEK_CLI_PATH),
              QStringList{u"--host"_qs, m_sshd.destination(), u"--host-command"_qs, m_tool,
                          u"--ssh"_qs, m_sshd.sshPath()} +
                  arguments);
    cli.waitForFinished(30000);
    return {cli.exitCode(), QString::fromUtf8(cli.readAllStandardOutput()),
            QString::fromUtf8(cli.readAllStandardError())};
}

void TestSshIntegration::quotedWordsSurviveTheRemoteShell_data() {
    addLoginShellRows();
}

// The same words the host client sends, through ssh and a build account's login shell.
void TestSshIntegration::quotedWordsSurviveTheRemoteShell() {
    QFETCH(QString, loginShell);
    // The login shell has to be set before the server starts, so the shared one cannot be used.
    LoopbackSshd sshd;
    sshd.setLoginShell(loginShell);
    QString error;
    QVERIFY2(sshd.start(&error), qPrintable(error));
    ProcessRunner runner;
    // The remote command is read by that shell: $$ is the shell itself.
    const auto shell =
        runCoro(runner.run(sshd.sshPath(), {sshd.destination(), u"readlink /proc/$$/exe; :"_qs}));
    QVERIFY2(shell.succeeded(), qPrintable(shell.failureText()));
    // The trailing `:` matters: a shell may replace itself with its last command, and
    // `/proc/$$/exe` would then name readlink. The expected path is made canonical because a shell
    // such as `/bin/sh` is often a symbolic link.
    QCOMPARE(shell.value->output.trimmed(), QFileInfo(loginShell).canonicalFilePath());

    const QStringList words{
        u"feature/a b"_qs, u"it's"_qs,     u"O'Neil"_qs, u"$(touch /tmp/vek-owned)"_qs,
        u"`id`"_qs,        u"Zoë 日本"_qs, u""_qs,       u"line\nbreak"_qs,
        u"\"double\""_qs,  u"a;b|c&d"_qs,  u"=ls"_qs,    u"~root"_qs,
        u"\u202Eevil"_qs,  u"*"_qs};
    // ssh joins these arguments with blanks into one line for the remote shell, so each test word
    // must be quoted on its own. `record` has no case in the script and gets the plain "ok"
    // answer.
    QStringList arguments{sshd.destination(), m_tool, u"record"_qs};
    for (const QString& word : words)
        arguments << shellWord(word);
    const auto outcome = runCoro(runner.run(sshd.sshPath(), arguments));
    QVERIFY2(outcome.succeeded(), qPrintable(outcome.failureText()));
    QCOMPARE(outcome.value->exitStatus, 0);
    // The tool belongs to the shared server's folder, so its record is read there although another
    // server ran it. The empty word must arrive as an argument of its own, or the lists differ.
    QCOMPARE(toolRuns(), QList<QStringList>{QStringList{u"record"_qs} + words});
    // One of the words would create this file if a shell ever ran it as a command.
    QVERIFY(!QFile::exists(u"/tmp/vek-owned"_qs));
}

void TestSshIntegration::teammateNamesArriveUnaltered_data() {
    QTest::addColumn<QString>("teammate");
    QTest::addRow("blank") << u"Ana Lu"_qs;
    QTest::addRow("apostrophe") << u"Ana's MacBook Pro"_qs;
    QTest::addRow("substitution") << u"$(id) `id`"_qs;
    QTest::addRow("non-ASCII") << u"Zoë Łukasz 日本"_qs;
}

void TestSshIntegration::teammateNamesArriveUnaltered() {
    QFETCH(QString, teammate);
    // `submit()` and `cancel()` take no name: the client reads the teammate from the settings.
    vekSettings()->setValue(u"teammate"_qs, teammate);
    HostClient client(configuration(), nullptr, [](const QUrl&) {});
    const auto submitted = runCoro(client.submit(u"feature/login-2.0_b"_qs));
    QVERIFY2(submitted.succeeded(), qPrintable(submitted.failureText()));
    QVERIFY(runCoro(client.cancel()).succeeded());
    // Comparing the whole list checks the order of the two calls and that nothing else was sent.
    QCOMPARE(toolRuns(), (QList<QStringList>{{u"submit"_qs, teammate, u"feature/login-2.0_b"_qs},
                                             {u"cancel"_qs, teammate}}));
}

void TestSshIntegration::commandLineAgainstTheHost_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("out");
    QTest::addColumn<QString>("err");
    // The one job is queued, so none is live, and its position 2 is shown as `#2`. Columns are as
    // wide as their longest entry plus two blanks.
    QTest::addRow("status")
        << QStringList{u"status"_qs} << 0
        << u"0/3 live\nTEAMMATE  BRANCH  STATE   QUEUE\nAna Lu    main    queued  #2\n"_qs
        << QString();
    // 9007199254740993 is 2^53 + 1, which a double rounds to 9007199254740992. The row fails if
    // the number passes through a double on its way to the output.
    QTest::addRow("status as JSON")
        << QStringList{u"status"_qs, u"--json"_qs} << 0
        << u"{\"ok\":true,\"jobs\":[{\"id\":\"j1\",\"teammate\":\"Ana Lu\",\"branch\":\"main\","
           "\"state\":\"queued\",\"position\":2,\"started\":9007199254740993}]}\n"_qs
        << QString();
    QTest::addRow("branches") << QStringList{u"branches"_qs} << 0 << u"main\nfeature/login\n"_qs
                              << QString();
    QTest::addRow("submit") << QStringList{u"submit"_qs, u"main"_qs} << 0 << QString() << QString();
    QTest::addRow("cancel") << QStringList{u"cancel"_qs} << 0 << QString() << QString();
    QTest::addRow("stop") << QStringList{u"stop"_qs} << 0 << QString() << QString();
    // The tool gets the teammate as its second argument and the branch as its third, which is what
    // the script compares with `broken`. It exits with 3; the program passes its message on and
    // ends with 1.
    QTest::addRow("host tool fails")
        << QStringList{u"submit"_qs, u"broken"_qs} << 1 << QString() << u"tool broke: no disk\n"_qs;
    // `--` ends the options, so `-rf` is taken as a branch name and then refused.
    QTest::addRow("invalid branch") << QStringList{u"submit"_qs, u"--"_qs, u"-rf"_qs} << 1
                                    << QString() << u"Enter a valid Git branch.\n"_qs;
}

void TestSshIntegration::commandLineAgainstTheHost() {
    QFETCH(QStringList, arguments);
    const Run run = runCli(arguments);
    // The error text is compared first, because it tells most when a row fails.
    QTEST(run.err, "err");
    QTEST(run.out, "out");
    QTEST(run.exitCode, "exitCode");
}

void TestSshIntegration::unreachableHostReportsSshsMessage() {
    // The real client, pointed at a loopback port where nothing listens.
    const quint16 closedPort = freeLoopbackPort();
    const QString ssh = m_sshd.filePath(u"ssh-to-closed-port"_qs);
    // The wrapper ignores the user's ssh configuration and forces the port, then hands all other
    // arguments on unchanged.
    QVERIFY(writeExecutable(
        ssh, u"#!/bin/sh\nexec /usr/bin/ssh -F /dev/null -o Port=%1 \"$@\"\n"_qs.arg(closedPort)));
    QProcess cli;
    cli.start(QStringLiteral(VEK_CLI_PATH),
              {u"--host"_qs, u"nobody@127.0.0.1"_qs, u"--ssh"_qs, ssh, u"status"_qs});
    QVERIFY(cli.waitForFinished(30000));
    QCOMPARE(cli.exitCode(), 1);
    // ssh's own line must come through whole, with nothing put before or after it.
    QCOMPARE(QString::fromUtf8(cli.readAllStandardError()),
             u"ssh: connect to host 127.0.0.1 port %1: Connection refused\n"_qs.arg(closedPort));
}

void TestSshIntegration::openForwardsThePreview() {
    QHttpServer preview;
    // The ssh server runs on this machine, so the preview's port here is also its port on the
    // "host".
    const quint16 previewPort = servePage(preview, "hello from the preview");
    QVERIFY(previewPort != 0);

    QList<QUrl> opened;
    const VekConfiguration config = configuration();
    HostClient client(config, nullptr, [&opened](const QUrl& url) { opened << url; },
                      {std::chrono::milliseconds(1000), std::chrono::milliseconds(200), 50});
    const auto outcome = runCoro(client.open(previewPort));
    // The client is given the port on the host; the local port comes from the configuration.
    QVERIFY2(outcome.succeeded(), qPrintable(outcome.failureText()));
    // The address is opened exactly once, and it names the local end of the forward.
    QCOMPARE(opened, QList<QUrl>{QUrl(u"http://127.0.0.1:%1"_qs.arg(config.localPort))});

    QNetworkAccessManager http;
    std::unique_ptr<QNetworkReply> reply(http.get(QNetworkRequest(opened.at(0))));
    // The preview is served by this process, so a wait that blocked the event loop would also keep
    // it from answering.
    QVERIFY(spinUntil([&] { return reply->isFinished(); }));
    // The page text shows that the forward leads to the preview, not just that something listens
    // on the port.
    QCOMPARE(reply->readAll(), QByteArray("hello from the preview"));

    // Stopping the preview must end the forward as well.
    QVERIFY(runCoro(client.stop()).succeeded());
    QVERIFY(!client.hasRunningTunnel());
}

// Switching previews reuses the one local port: each new forward must find it free, every time.
void TestSshIntegration::forwardSwitchesBetweenTwoPreviews() {
    QHttpServer first;
    QHttpServer second;
    const quint16 ports[] = {servePage(first, "first preview"),
                             servePage(second, "second preview")};
    const QByteArray bodies[] = {"first preview", "second preview"};

    const VekConfiguration config = configuration();
    HostClient client(config, nullptr, [](const QUrl&) {},
                      {std::chrono::milliseconds(1000), std::chrono::milliseconds(50), 100});
    // Even rounds open the first preview and odd rounds the second, so each `open` has to replace
    // the forward of the round before.
    for (int round = 0; round < 50; ++round) {
        const auto outcome = runCoro(client.open(ports[round % 2]));
        QVERIFY2(outcome.succeeded(),
                 qPrintable(u"switch %1: %2"_qs.arg(round).arg(outcome.failureText())));
        // Both previews appear under the same local address. A fresh manager and `Connection:
        // close` keep a connection through the old forward from being used again.
        QNetworkAccessManager http;
        QNetworkRequest request(client.localAddress());
        request.setRawHeader("Connection", "close");
        std::unique_ptr<QNetworkReply> reply(http.get(request));
        QVERIFY(spinUntil([&] { return reply->isFinished(); }));
        // A forward left over from the round before would deliver the other page.
        QCOMPARE(reply->readAll(), bodies[round % 2]);
    }
    QVERIFY(runCoro(client.stop()).succeeded());
}

void TestSshIntegration::commandLineOpenKeepsTheForwardUntilTerminated() {
    QHttpServer preview;
    const quint16 previewPort = servePage(preview, "served through ssh");
    const quint16 localPort = freeLoopbackPort();
    // The program takes its local port from the settings. Storing one here lets the test predict
    // the address in the message.
    vekSettings()->setValue(u"localPort"_qs, localPort);

    QProcess cli;
    // A browser that complies, whether this machine has one or not.
    QTemporaryDir bin;
    QVERIFY(writeExecutable(bin.filePath(u"xdg-open"_qs), u"#!/bin/sh\nexit 0\n"_qs));
    auto environment = QProcessEnvironment::systemEnvironment();
    // Put in front, the folder wins the search for `xdg-open`, while the other programs are still
    // found on the old path.
    environment.insert(u"PATH"_qs, bin.path() + u':' + environment.value(u"PATH"_qs));
    cli.setProcessEnvironment(environment);
    cli.start(QStringLiteral(VEK_CLI_PATH),
              {u"--host"_qs, m_sshd.destination(), u"--host-command"_qs, m_tool, u"--ssh"_qs,
               m_sshd.sshPath(), u"open"_qs, QString::number(previewPort)});
    // Also ends when the program quits early, so a failure shows at once instead of after 40
    // seconds.
    QVERIFY(spinUntil([&] { return cli.canReadLine() || cli.state() == QProcess::NotRunning; },
                      std::chrono::seconds(40)));
    QCOMPARE(QString::fromUtf8(cli.readLine()),
             u"Preview open at http://127.0.0.1:%1. Press Ctrl+C to close it.\n"_qs.arg(localPort));

    QNetworkAccessManager http;
    std::unique_ptr<QNetworkReply> reply(
        http.get(QNetworkRequest(QUrl(u"http://127.0.0.1:%1/"_qs.arg(localPort)))));
    QVERIFY(spinUntil([&] { return reply->isFinished(); }));
    QCOMPARE(reply->readAll(), QByteArray("served through ssh"));

    // Sends SIGTERM. A program that did not handle it would be killed by the signal, and the exit
    // status below would be CrashExit.
    cli.terminate();
    QVERIFY(cli.waitForFinished(10000));
    QCOMPARE(cli.exitStatus(), QProcess::NormalExit);
    QCOMPARE(cli.exitCode(), 0);
    QCOMPARE(cli.readAllStandardError(), QByteArray());
    // Only the local end was closed: no "stop" reached the host.
    QVERIFY(toolRuns().isEmpty());
}

namespace {
// Tries to listen on the loopback address. The probe closes on return, so the port is free again
// for the caller.
bool portIsFree(quint16 port) {
    QTcpServer probe;
    return probe.listen(QHostAddress::LocalHost, port);
}
} // namespace

// A preview that never answers makes open fail with the app's one line: the forward is ended
// and reaped before the program goes, so Qt has nothing to say about it.
void TestSshIntegration::commandLineOpenThatFailsEndsItsForwardFirst() {
    const quint16 localPort = freeLoopbackPort();
    vekSettings()->setValue(u"localPort"_qs, localPort);
    // The port asked for is a second free one, where no preview listens: the forward can come up,
    // but nothing answers behind it.
    const Run run = runCli({u"open"_qs, QString::number(freeLoopbackPort())});
    QCOMPARE(run.err, u"The preview did not become reachable on this computer.\n"_qs);
    QCOMPARE(run.exitCode, 1);
    // A leftover ssh process would still hold the local port.
    QVERIFY(portIsFree(localPort));
}

// A user whose own ssh configuration shares connections already has a master up: the forward
// must not be handed to it, or ssh exits at once and the master keeps the port for good.
void TestSshIntegration::forwardIsItsOwnBesideAUsersMaster() {
    LoopbackSshd sshd;
    QString error;
    QVERIFY2(sshd.start(&error), qPrintable(error));
    // The master has to be up before the client connects, or there would be nothing to share.
    QVERIFY2(!sshd.startUserMaster(&error).isEmpty(), qPrintable(error));
    QHttpServer preview;
    const quint16 previewPort = servePage(preview, "beside a master");

    // Takes over the tool, settings and local port, but points the client at the server that has
    // the master.
    VekConfiguration config = configuration();
    config.host = sshd.destination();
    config.sshPath = sshd.sshPath();
    HostClient client(config, nullptr, [](const QUrl&) {},
                      {std::chrono::milliseconds(1000), std::chrono::milliseconds(100), 100});
    const auto outcome = runCoro(client.open(previewPort));
    QVERIFY2(outcome.succeeded(), qPrintable(outcome.failureText()));
    // An ssh that had passed its forward to the master would have exited by now.
    QVERIFY(client.hasRunningTunnel());
    QNetworkAccessManager http;
    std::unique_ptr<QNetworkReply> reply(http.get(QNetworkRequest(client.localAddress())));
    QVERIFY(spinUntil([&] { return reply->isFinished(); }));
    QCOMPARE(reply->readAll(), QByteArray("beside a master"));

    // Closing the forward frees the port: nothing else holds it.
    client.closeLocalEnd();
    // The ssh process needs a moment to end, so the port is polled.
    QVERIFY(spinUntil([&] { return portIsFree(quint16(config.localPort)); }));
}

// Host commands ride on one connection once it is up; a socket whose master has died leaves
// the next command to connect on its own, unnoticed by the user.
void TestSshIntegration::hostCommandsShareOneConnection() {
    const QString tool = m_sshd.filePath(u"connection-tool"_qs);
    // The ssh server sets `SSH_CONNECTION` to the addresses and ports of both ends. Commands on
    // one connection therefore print the same text, while a new connection shows another client
    // port.
    QVERIFY(writeExecutable(
        tool,
        u"#!/bin/sh\nprintf '{\"ok\":true,\"message\":\"%s\",\"jobs\":[]}' \"$SSH_CONNECTION\"\n"_qs));
    // The path of a Unix socket is limited to about 100 bytes, so the folder has a short name
    // directly under `/tmp`.
    QTemporaryDir folder(u"/tmp/tv-XXXXXX"_qs);
    VekConfiguration config = configuration();
    config.hostCommand = tool;
    config.sshControlDirectory = folder.filePath(u"ssh"_qs);
    HostClient client(config, nullptr, [](const QUrl&) {});
    // Returns the tool's text or, on failure, the error text, so a failed call shows its reason in
    // the checks below.
    const auto connection = [&client] {
        const auto reply = runCoro(client.status());
        return reply.succeeded() ? reply.value->message.value_or(QString()) : reply.failureText();
    };

    const QString first = connection();
    QVERIFY2(first.startsWith(u"127.0.0.1 "_qs), qPrintable(first));
    // Works out the path from the folder, host and ssh program that the client was given. A change
    // to one of them would give the test the wrong file.
    const QString socket =
        SshSharing::socketPath(config.sshControlDirectory, config.host, config.sshPath);
    QVERIFY(QFileInfo(socket).exists());
    QCOMPARE(connection(), first);
    QCOMPARE(connection(), first);

    // The master goes without a word; its socket stays behind.
    QProcess check;
    // `-O check` asks the master behind the socket for its state. ssh answers on standard error
    // with the process number: from `pid=1234` the pattern takes 1234.
    check.start(config.sshPath, {u"-S"_qs, socket, u"-O"_qs, u"check"_qs, config.host});
    QVERIFY(check.waitForFinished(10000));
    const QString said = QString::fromUtf8(check.readAllStandardError());
    const QRegularExpressionMatch pid = QRegularExpression(u"pid=(\\d+)"_qs).match(said);
    QVERIFY2(pid.hasMatch(), qPrintable(said));
    // SIGKILL leaves the master no chance to remove its socket.
    QVERIFY(::kill(pid.captured(1).toInt(), SIGKILL) == 0);
    // Signal 0 is not delivered; it just asks whether the process exists, and the call fails once
    // it is gone.
    QVERIFY(spinUntil([&] { return ::kill(pid.captured(1).toInt(), 0) != 0; }));
    // Without the leftover socket, the next command would test a plain first connection instead.
    QVERIFY(QFileInfo(socket).exists());

    const QString second = connection();
    QVERIFY2(second.startsWith(u"127.0.0.1 "_qs), qPrintable(second));
    // A different text proves a new connection.
    QVERIFY(second != first);
    // The same text again shows that sharing has resumed after the loss.
    QCOMPARE(connection(), second);
}

// A user whose ssh configuration shares connections (ControlMaster and ControlPath of their own,
// read through -F as ssh reads ~/.ssh/config) keeps them: host commands ride on the user's
// master, and no socket of ours is made.
void TestSshIntegration::usersOwnMasterCarriesTheCommands() {
    LoopbackSshd sshd;
    QString error;
    QVERIFY2(sshd.start(&error), qPrintable(error));
    // The master must be running before any command, so that both the plain ssh and the client can
    // find it.
    QVERIFY2(!sshd.startUserMaster(&error).isEmpty(), qPrintable(error));
    const QString tool = sshd.filePath(u"connection-tool"_qs);
    QVERIFY(writeExecutable(
        tool,
        u"#!/bin/sh\nprintf '{\"ok\":true,\"message\":\"%s\",\"jobs\":[]}' \"$SSH_CONNECTION\"\n"_qs));
    ProcessRunner runner;
    // Plain ssh is asked first, to learn which connection the user's master holds. `printf %s`
    // adds no line break, so the output can be compared with the message as it is.
    const auto master = runCoro(
        runner.run(sshd.sshPath(), {sshd.destination(), u"printf %s \"$SSH_CONNECTION\""_qs}));
    QVERIFY2(master.succeeded(), qPrintable(master.failureText()));

    QTemporaryDir folder(u"/tmp/tv-XXXXXX"_qs);
    VekConfiguration config = configuration();
    config.host = sshd.destination();
    config.sshPath = sshd.sshPath();
    config.hostCommand = tool;
    config.sshControlDirectory = folder.filePath(u"ssh"_qs);
    HostClient client(config, nullptr, [](const QUrl&) {});
    // The second call checks that later commands stay on the user's master too.
    for (int i = 0; i < 2; ++i) {
        const auto reply = runCoro(client.status());
        QVERIFY2(reply.succeeded(), qPrintable(reply.failureText()));
        QCOMPARE(reply.value->message.value_or(QString()), master.value->output);
    }
    // This is where the client's own socket would be if it had set up a master beside the user's.
    QVERIFY(!QFileInfo::exists(
        SshSharing::socketPath(config.sshControlDirectory, config.host, config.sshPath)));
}

// A build host that only speaks a key exchange the user added to their ssh configuration (one
// OpenSSH leaves out by default) is reached as plain ssh reaches it.
void TestSshIntegration::usersOwnKeyExchangeReachesTheHost() {
    LoopbackSshd sshd;
    // The server accepts this one method. The `+` on the client's side adds it to ssh's defaults
    // instead of replacing them. Both settings go in before the start.
    sshd.setServerSettings(u"KexAlgorithms diffie-hellman-group14-sha1\n"_qs);
    sshd.setClientSettings(u"  KexAlgorithms +diffie-hellman-group14-sha1\n"_qs);
    QString error;
    QVERIFY2(sshd.start(&error), qPrintable(error));
    VekConfiguration config = configuration();
    config.host = sshd.destination();
    config.sshPath = sshd.sshPath();
    config.hostCommand = sshd.filePath(u"tool"_qs);
    QVERIFY(
        writeExecutable(config.hostCommand, u"#!/bin/sh\necho '{\"ok\":true,\"jobs\":[]}'\n"_qs));
    HostClient client(config, nullptr, [](const QUrl&) {});
    const auto reply = runCoro(client.status());
    // The two sides agree on a key exchange before any command runs, so without the user's added
    // method this call would fail at connecting.
    QVERIFY2(reply.succeeded(), qPrintable(reply.failureText()));
}

QTEST_GUILESS_MAIN(TestSshIntegration)
#include "tst_sshintegration.moc"
