/*
 * Runs the built command-line program as a child process, with FakeSsh or a small shell script in
 * place of ssh, and checks its exit status, its output streams and the ssh runs it caused. A
 * status of 2 stands for a usage error, 1 for a refused setting, address or link or a failed
 * request, and 130 for an interruption. Methods with a _data partner run once per row of it. The
 * tests share m_ssh, whose recorded runs add up, and the settings, which the program reads as
 * well, so the order of setting, starting and clearing matters.
 */
#include "core/VekSettings.h"
#include "tests/support/CoroTest.h"
#include "tests/support/FakeSsh.h"
#include "tests/support/ProcessStatus.h"
#include "tests/support/SettingsFile.h"
#include "tests/support/TestFiles.h"

#include <QSettings>

#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <sys/resource.h>

/// The command-line front end as scripts meet it: exit statuses, outputs, and usage errors.
class TestCli : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void runs_data();
    void runs();
    void overridesReachSsh();
    void quietWithoutASessionRuntimeFolder();
    void unusableLocalPortIsRefused_data();
    void unusableLocalPortIsRefused();
    void terminationEndsTheSshChild_data();
    void terminationEndsTheSshChild();
    void hostileHostToolStaysSmall_data();
    void hostileHostToolStaysSmall();

private:
    FakeSsh m_ssh;
};

// The arguments follow a “--ssh” pair that runs() puts in front. The reply, sshError and sshStatus
// columns are what the fake ssh prints, complains and exits with. In out and err a “*” stands for
// any text, and an empty pattern demands an empty stream.
void TestCli::runs_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<QByteArray>("sshError");
    QTest::addColumn<int>("sshStatus");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("out");
    QTest::addColumn<QString>("err");

    // Also given to rows that must be refused before ssh runs: a command line that slipped through
    // would then meet a success, not a failure that could pass for the refusal.
    const QByteArray ok = R"({"ok": true})";
    const QByteArray jobs =
        R"({"ok":true,"jobs":[{"id":"1","teammate":"Ana","branch":"main","state":"ready","port":9000},
                              {"id":"2","teammate":"Bo","branch":"x","state":"queued","position":1}]})";
    QTest::addRow("help") << QStringList{u"--help"_qs} << ok << QByteArray() << 0 << 0
                          << u"*Usage: tessik-vek*"_qs << QString();
    QTest::addRow("version") << QStringList{u"--version"_qs} << ok << QByteArray() << 0 << 0
                             << u"tessik-vek *"_qs << QString();
    QTest::addRow("unknown command") << QStringList{u"deploy"_qs} << ok << QByteArray() << 0 << 2
                                     << QString() << u"Unknown command “deploy”.*"_qs;
    QTest::addRow("build without branch")
        << QStringList{u"build"_qs} << ok << QByteArray() << 0 << 2 << QString()
        << u"Usage: tessik-vek build [--keep] BRANCH*"_qs;
    QTest::addRow("keep elsewhere")
        << QStringList{u"--keep"_qs, u"watch"_qs} << ok << QByteArray() << 0 << 2 << QString()
        << u"--keep goes with build and link only.*"_qs;
    QTest::addRow("missing operand") << QStringList{u"submit"_qs} << ok << QByteArray() << 0 << 2
                                     << QString() << u"Usage: tessik-vek submit BRANCH*"_qs;
    QTest::addRow("unknown option")
        << QStringList{u"--force"_qs, u"status"_qs} << ok << QByteArray() << 0 << 2 << QString()
        << u"Unknown option “--force”.*"_qs;
    QTest::addRow("option without value")
        << QStringList{u"status"_qs, u"--host"_qs} << ok << QByteArray() << 0 << 2 << QString()
        << u"The option “--host” needs a value.*"_qs;
    QTest::addRow("json elsewhere")
        << QStringList{u"branches"_qs, u"--json"_qs} << ok << QByteArray() << 0 << 2 << QString()
        << u"--json goes with status only.*"_qs;
    const QString pin = u"sha256:"_qs + u"0123456789abcdef"_qs.repeated(4);
    QTest::addRow("pin elsewhere")
        << QStringList{u"status"_qs, u"--pin"_qs, pin} << ok << QByteArray() << 0 << 2 << QString()
        << u"--pin goes with connect only.*"_qs;
    // toUpper() changes the prefix as well as the digits, to “SHA256:0123456789ABCDEF…”; the
    // length stays right, so case alone is at fault.
    QTest::addRow("pin not as the invitation writes it")
        << QStringList{u"connect"_qs, u"https://relay.example.com"_qs, u"ABCD"_qs,
                       u"--pin="_qs + pin.toUpper()}
        << ok << QByteArray() << 0 << 2 << QString()
        << u"The pin must be “sha256:” followed by 64 lower-case hex digits.*"_qs;
    QTest::addRow("yes elsewhere")
        << QStringList{u"connect"_qs, u"https://relay.example.com"_qs, u"ABCD"_qs, u"--yes"_qs}
        << ok << QByteArray() << 0 << 2 << QString() << u"--yes goes with link only.*"_qs;
    // Status 1 and not 2: the command line itself is in order, and it is the link's contents that
    // are refused.
    QTest::addRow("damaged join link")
        << QStringList{u"link"_qs, u"tessik-vek://join?relay=https%3A%2F%2Fh&code=AB0"_qs,
                       u"--yes"_qs}
        << ok << QByteArray() << 0 << 1 << QString()
        << u"Tessik Vek received an invalid join link.\n"_qs;
    // Ports are plain decimal digits.
    for (const char* port : {"http", " 80", "+80", "080", "0", "65536", "8e1", "80 "}) {
        // A lenient parser would take several of these: “ 80” and “80 ” by trimming, “+80” by its
        // sign, “080” by dropping the zero, “8e1” as 80. The values 0 and 65536 lie just outside
        // the range.
        QTest::addRow("port \"%s\"", port)
            << QStringList{u"open"_qs, QString::fromLatin1(port)} << ok << QByteArray() << 0 << 2
            << QString() << u"The port must be a number from 1 to 65535. Try*"_qs;
    }
    // Only the ready job counts as live, hence 1 of 3. Columns are as wide as their longest cell
    // plus two spaces: “TEAMMATE” has 8 letters, so “Ana” is padded to 10. A job without a
    // position ends its line after the state, with no trailing blanks.
    QTest::addRow("status lines") << QStringList{u"status"_qs} << jobs << QByteArray() << 0 << 0
                                  << u"1/3 live\n"
                                     "TEAMMATE  BRANCH  STATE   QUEUE\n"
                                     "Ana       main    ready\n"
                                     "Bo        x       queued  #1\n"_qs
                                  << QString();
    QTest::addRow("status without jobs") << QStringList{u"status"_qs} << ok << QByteArray() << 0
                                         << 0 << u"0/3 live\n"_qs << QString();
    QTest::addRow("status refused")
        << QStringList{u"status"_qs} << QByteArray(R"({"ok":false,"message":"Host is updating"})")
        << QByteArray() << 0 << 1 << QString() << u"Host is updating\n"_qs;
    // The error text starts with an empty line, which must not become the message; 255 is the
    // status ssh uses for its own failures.
    QTest::addRow("unreachable") << QStringList{u"status"_qs} << ok
                                 << QByteArray("\nssh: connect to host mini port 22: No route\n")
                                 << 255 << 1 << QString()
                                 << u"ssh: connect to host mini port 22: No route\n"_qs;
    // With neither a reply to trust nor an error text to show, a fixed message takes their place.
    QTest::addRow("silent failure") << QStringList{u"cancel"_qs} << ok << QByteArray() << 255 << 1
                                    << QString() << u"Mac mini unavailable.\n"_qs;
    QTest::addRow("unreadable") << QStringList{u"branches"_qs} << QByteArray("Welcome!\n")
                                << QByteArray() << 0 << 1 << QString()
                                << u"The Mac mini returned an unreadable response.\n"_qs;
    QTest::addRow("submit refused")
        << QStringList{u"submit"_qs, u"main"_qs} << QByteArray(R"({"ok":false})") << QByteArray()
        << 0 << 1 << QString() << u"The host rejected the preview.\n"_qs;
    // Host texts cannot drive the terminal or forge a line of output.
    QTest::addRow("control characters in job fields")
        << QStringList{u"status"_qs}
        << QByteArray(R"({"ok":true,"jobs":[{"id":"1","teammate":"\u001b]0;owned\u0007Ana",)"
                      R"("branch":"main\n Eve\tmain\tready","state":"ready\u009b"}]})")
        << QByteArray() << 0 << 0
        << u"0/3 live\n"
           "TEAMMATE       BRANCH                STATE   QUEUE\n"
           "\uFFFD]0;owned\uFFFDAna  main\uFFFD Eve\uFFFDmain\uFFFDready  ready\uFFFD\n"_qs
        << QString();
    // U+202E is a format character, not a control character, so a filter for controls alone would
    // let it reverse the text that follows. Its replacement still takes one column in the padding.
    QTest::addRow("right-to-left override in the job table")
        << QStringList{u"status"_qs}
        << QByteArray(R"({"ok":true,"jobs":[{"id":"1","teammate":"\u202eaveE","branch":"main",)"
                      R"("state":"queued","position":1}]})")
        << QByteArray() << 0 << 0
        << u"0/3 live\n"
           "TEAMMATE  BRANCH  STATE   QUEUE\n"
           "\uFFFDaveE     main    queued  #1\n"_qs
        << QString();
    // U+2028 separates lines just as “\\n” does; two branches have to give exactly two lines.
    QTest::addRow("line breaks in branches")
        << QStringList{u"branches"_qs}
        << QByteArray(R"({"ok":true,"branches":["a\nb","c\u2028d"]})") << QByteArray() << 0 << 0
        << u"a\uFFFDb\nc\uFFFDd\n"_qs << QString();
    QTest::addRow("escape sequence in a failure")
        << QStringList{u"status"_qs}
        << QByteArray(R"({"ok":false,"message":"Host\u001b[2J is updating\r"})") << QByteArray()
        << 0 << 1 << QString() << u"Host\uFFFD[2J is updating\uFFFD\n"_qs;
    // The log is the one text here whose “\\n” survives, since it is meant to have several lines;
    // the escape characters are still replaced, and a final newline is added.
    QTest::addRow("log keeps its lines, not the terminal's controls")
        << QStringList{u"log"_qs}
        << QByteArray(R"({"ok":true,"log":"error: testExpired\n\u001b[31mFAILED\u001b[0m"})")
        << QByteArray() << 0 << 0 << u"error: testExpired\n\uFFFD[31mFAILED\uFFFD[0m\n"_qs
        << QString();
    QTest::addRow("log of a host that keeps none")
        << QStringList{u"log"_qs}
        << QByteArray(R"({"ok":false,"message":"Unknown command “log”."})") << QByteArray() << 0
        << 1 << QString() << u"Unknown command “log”.\n"_qs;
    // This second --ssh comes after the one runs() passes and has to win over it, or the fake
    // client would answer.
    QTest::addRow("relative ssh client")
        << QStringList{u"--ssh=ssh"_qs, u"status"_qs} << ok << QByteArray() << 0 << 1 << QString()
        << u"The SSH client “ssh” is not an absolute path.*"_qs;
    // The first two put a word that starts with a dash where ssh could read it as an option, and
    // ProxyCommand names a command to run. The others have a port of 0, a port with a sign, no
    // host and no user.
    for (const char* host : {"ssh://-oProxyCommand=sh@mini", "ssh://me@-oProxyCommand=sh",
                             "ssh://me@mini:0", "ssh://me@mini:+22", "ssh://me@", "ssh://@mini"}) {
        QTest::addRow("unsafe address %s", host)
            << QStringList{u"--host=%1"_qs.arg(QLatin1String(host)), u"status"_qs} << ok
            << QByteArray() << 0 << 1 << QString() << u"The build host “*” is not a valid*"_qs;
    }
    QTest::addRow("unsafe host") << QStringList{u"--host=-oProxyCommand=sh"_qs, u"status"_qs} << ok
                                 << QByteArray() << 0 << 1 << QString() << u"The build host*"_qs;
}

void TestCli::runs() {
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, reply);
    QFETCH(QByteArray, sshError);
    QFETCH(int, sshStatus);
    QFETCH(QString, out);
    QFETCH(QString, err);
    m_ssh.play(reply, sshError, sshStatus);

    QProcess cli;
    cli.start(QStringLiteral(VEK_CLI_PATH), QStringList{u"--ssh"_qs, m_ssh.path()} + arguments);
    QVERIFY(cli.waitForFinished(20000));
    QTEST(cli.exitCode(), "exitCode");
    const QString gotOut = QString::fromUtf8(cli.readAllStandardOutput());
    const QString gotErr = QString::fromUtf8(cli.readAllStandardError());
    const auto matches = [](const QString& got, const QString& pattern) {
        // "*" stands for any text, everything else for itself.
        QString expression = QRegularExpression::escape(pattern);
        // escape() has turned “*” into a backslash and a star, so that pair is what gets replaced.
        // Done before the escaping, the “.*” would itself be escaped and match only literally.
        expression.replace(u"\\*"_qs, u".*"_qs);
        // Anchoring makes the pattern cover the whole output, so text before or after it fails the
        // row; the option lets “*” run across line breaks, as in the help text.
        return QRegularExpression(QRegularExpression::anchoredPattern(expression),
                                  QRegularExpression::DotMatchesEverythingOption)
            .match(got)
            .hasMatch();
    };
    QVERIFY2(matches(gotOut, out), qPrintable(gotOut));
    QVERIFY2(matches(gotErr, err), qPrintable(gotErr));
    if (cli.exitCode() != 0)
        QCOMPARE(gotErr.count(u'\n'), 1); // the failure is the only line
}

void TestCli::quietWithoutASessionRuntimeFolder() {
    // A bare ssh login has no XDG_RUNTIME_DIR: the program still says only what it means to,
    // here the one line of a forward that cannot be made.
    QProcess cli;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Qt itself warns on stderr when this variable is missing and it has to choose a runtime
    // folder; such a warning would be a second line.
    environment.remove(u"XDG_RUNTIME_DIR"_qs);
    // Its private folder is then under the temporary folder: one of its own, not the one that
    // every other run on this machine (of this suite too) would share.
    QTemporaryDir temporary;
    environment.insert(u"TMPDIR"_qs, temporary.path());
    cli.setProcessEnvironment(environment);
    cli.start(QStringLiteral(VEK_CLI_PATH), {u"--ssh=/bin/false"_qs, u"open"_qs, u"47200"_qs});
    QVERIFY(cli.waitForFinished(20000));
    QCOMPARE(cli.exitCode(), 1);
    const QString err = QString::fromUtf8(cli.readAllStandardError());
    QVERIFY2(err.count(u'\n') == 1 && !err.contains(u"XDG_RUNTIME_DIR"_qs), qPrintable(err));
}

void TestCli::overridesReachSsh() {
    QProcess cli;
    cli.start(QStringLiteral(VEK_CLI_PATH),
              {u"--ssh"_qs, m_ssh.path(), u"--host"_qs, u"me@other-mini"_qs,
               u"--host-command=/x/tool"_qs, u"branches"_qs});
    QVERIFY(cli.waitForFinished(20000));
    QCOMPARE(cli.exitCode(), 0);
    const QStringList last = m_ssh.runs().constLast();
    // Options come first, in pairs; then the destination, the tool and its arguments.
    QCOMPARE(last.size() % 2, 1);
    // Options in pairs give an even count, and these three words make it odd, for example 4 + 3 =
    // 7. An option without its value would upset the parity check above even with the last three
    // words right.
    QCOMPARE(last.mid(last.size() - 3),
             (QStringList{u"me@other-mini"_qs, u"/x/tool"_qs, u"branches"_qs}));
}

void TestCli::unusableLocalPortIsRefused_data() {
    QTest::addColumn<QString>("setting");
    QTest::addColumn<QStringList>("arguments");
    for (const char* port : {"+41819", "041819", " 41819", "0", "70000", "-1", "0x50", ""}) {
        // The port 9000 on the command line is valid, so the refusal can only come from the
        // setting.
        QTest::addRow("open, \"%s\"", port)
            << QString::fromLatin1(port) << QStringList{u"open"_qs, u"9000"_qs};
    }
    QTest::addRow("build") << u"+41819"_qs << QStringList{u"build"_qs, u"main"_qs};
}

// The local port follows the command line's port rule; anything else is refused before ssh
// or a build is asked for, with a message that names the setting.
void TestCli::unusableLocalPortIsRefused() {
    QFETCH(QString, setting);
    QFETCH(QStringList, arguments);
    vekSettings()->clear();
    vekSettings()->setValue(u"localPort"_qs, setting);
    const int runsBefore = int(m_ssh.runs().size());
    QProcess cli;
    cli.start(QStringLiteral(VEK_CLI_PATH), QStringList{u"--ssh"_qs, m_ssh.path()} + arguments);
    QVERIFY(cli.waitForFinished(20000));
    // Cleared before the comparisons, since a failed one returns from the test and would leave the
    // bad port to the tests that follow.
    vekSettings()->clear();
    QCOMPARE(cli.exitCode(), 1);
    QCOMPARE(QString::fromUtf8(cli.readAllStandardError()),
             u"The setting “localPort” must be a port number from 1 to 65535, in plain "
             "digits.\n"_qs);
    QCOMPARE(int(m_ssh.runs().size()), runsBefore);
}

void TestCli::terminationEndsTheSshChild_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("signal");
    const QList<QStringList> commands{
        {u"status"_qs}, {u"branches"_qs}, {u"submit"_qs, u"main"_qs}, {u"cancel"_qs}, {u"stop"_qs}};
    for (const QStringList& command : commands) {
        QTest::addRow("%s, SIGINT", qPrintable(command.at(0))) << command << SIGINT;
        QTest::addRow("%s, SIGTERM", qPrintable(command.at(0))) << command << SIGTERM;
    }
}

// Whatever the command, an interrupted tessik-vek leaves no ssh behind.
void TestCli::terminationEndsTheSshChild() {
    QFETCH(QStringList, arguments);
    QFETCH(int, signal);
    QTemporaryDir dir;
    const QString pidFile = dir.filePath(u"ssh.pid"_qs);
    const QString ssh = dir.filePath(u"ssh"_qs);
    // The shell writes its own pid and then becomes sleep under that same pid, so the file names
    // the program's direct child. The 30 seconds outlast the 10-second wait below: the child
    // should not end by itself before it is checked.
    QVERIFY(writeExecutable(ssh, u"#!/bin/sh\necho $$ > '%1'\nexec sleep 30\n"_qs.arg(pidFile)));

    QProcess cli;
    cli.start(QStringLiteral(VEK_CLI_PATH), QStringList{u"--ssh"_qs, ssh} + arguments);
    QVERIFY(cli.waitForStarted());
    QFile file(pidFile);
    // The shell's redirection creates the file before echo fills it, so its mere existence would
    // not do.
    QVERIFY(spinUntil([&] { return file.size() > 0; }));
    QVERIFY(file.open(QIODevice::ReadOnly));
    const pid_t sshPid = pid_t(file.readAll().trimmed().toLong());
    // Unreadable text gives 0, and kill() with pid 0 addresses the caller's own process group,
    // which would make the last check meaningless.
    QVERIFY(sshPid > 0);

    QVERIFY(signalProcess(cli.processId(), signal));
    QVERIFY(cli.waitForFinished(10000));
    QCOMPARE(cli.exitStatus(), QProcess::NormalExit);
    // 130 is 128 + 2, the shell's number for SIGINT; SIGTERM gives the same here, not 128 + 15 =
    // 143. The normal exit above shows that the program handled the signal and was not killed by
    // it.
    QCOMPARE(cli.exitCode(), 130);
    // Signal 0 delivers nothing and only asks whether the pid exists. An ended child that nobody
    // has waited for still exists, so it has to be reaped too.
    QVERIFY2(::kill(sshPid, 0) != 0, "ssh outlived the command line");
}

void TestCli::hostileHostToolStaysSmall_data() {
    QTest::addColumn<QString>("script");
    QTest::addColumn<QString>("errStart");
    QTest::addRow("endless reply")
        << u"exec yes '{\"ok\":true}'"_qs << u"The Mac mini returned an unreadable response.\n"_qs;
    // This reply is well-formed JSON with a true “ok”, so size is the only ground for refusing it;
    // the endless one above never completes a single document.
    QTest::addRow("100 MB reply")
        << u"printf '{\"ok\":true,\"message\":\"'; head -c 100000000 /dev/zero | tr '\\0' a; "
           "printf '\"}'"_qs
        << u"The Mac mini returned an unreadable response.\n"_qs;
    QTest::addRow("100 MB of errors")
        << u"printf 'ssh: broken\\n' >&2; head -c 100000000 /dev/zero | tr '\\0' e >&2; exit 255"_qs
        << u"ssh: broken"_qs;
}

// A host tool that writes without end costs bounded memory and ends in an error, not a hang.
void TestCli::hostileHostToolStaysSmall() {
    QFETCH(QString, script);
    QFETCH(QString, errStart);
    QTemporaryDir dir;
    const QString ssh = dir.filePath(u"ssh"_qs);
    QVERIFY(writeExecutable(ssh, u"#!/bin/sh\n"_qs + script + u"\n"_qs));
    QProcess cli;
    cli.start(QStringLiteral(VEK_CLI_PATH), {u"--ssh"_qs, ssh, u"status"_qs});
    QVERIFY(cli.waitForFinished(30000));
    QCOMPARE(cli.exitCode(), 1);
    const QString gotErr = QString::fromUtf8(cli.readAllStandardError());
    QVERIFY2(gotErr.startsWith(errStart), qPrintable(gotErr.left(200)));
    QVERIFY(gotErr.size() <= 4097); // at most the kept start of the error text, and a newline
#ifndef __SANITIZE_ADDRESS__
    // The largest child so far, this command line included (in kilobytes).
    rusage usage{};
    ::getrusage(RUSAGE_CHILDREN, &usage);
    // ru_maxrss is the peak of the largest child, not a sum. The limit is 102,400 KB, and
    // 100,000,000 bytes kept whole would take about 97,656 KB before the program's own memory is
    // added.
    QVERIFY2(usage.ru_maxrss < 100 * 1024, qPrintable(QString::number(usage.ru_maxrss)));
#endif
}

QTEST_GUILESS_MAIN(TestCli)
#include "tst_cli.moc"
