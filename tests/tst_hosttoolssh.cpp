#include "core/VekConfiguration.h"
#include "hostclient/ShellWord.h"
#include "tests/support/CliProcess.h"
#include "tests/support/CoroTest.h"
#include "tests/support/HostToolFixture.h"
#include "tests/support/LoginShells.h"
#include "tests/support/LoopbackSshd.h"
#include "tests/support/ProcessStatus.h"
#include "tests/support/SettingsFile.h"
#include "tests/support/TestFiles.h"
#include "tests/support/TestHttp.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QSettings>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <chrono>
#include <csignal>
#include <memory>

using namespace std::chrono_literals;

namespace {
/// `tessik-vek ... open PORT`, ended as a user would (SIGTERM) on every way out of a test, so
/// that its ssh forward never outlives it.
struct OpenCommand {
    QProcess process;
    QByteArray output;

    explicit OpenCommand(const QStringList& arguments) {
        process.start(QStringLiteral(VEK_CLI_PATH), arguments);
    }
    ~OpenCommand() {
        if (process.state() != QProcess::NotRunning) {
            signalProcess(process.processId(), SIGTERM);
            process.waitForFinished(10000);
        }
    }
    /// Waits until it says where the preview is, whether or not this machine has a browser to
    /// open it in; false when it ended first.
    bool waitUntilOpen() {
        const auto saysOpen = [this] {
            return output.contains("Preview open at") || output.contains("The preview is at");
        };
        spinUntil(
            [&] {
                output += process.readAllStandardOutput();
                return saysOpen() || process.state() == QProcess::NotRunning;
            },
            30s);
        return saysOpen();
    }
};
} // namespace

/// The app's command line against tessik-vek-host, over a real OpenSSH client and server.
class TestHostToolSsh : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void previewOfABranchOpensHere();
    void refusalsReachTheUser_data();
    void refusalsReachTheUser();
    void cancelEndsTheBuild();
    void buildWaitsForASlotThenOpensThePreview();
    void failedBuildEndsWithItsMessage();
    void teammateKeyRunsOneCommandForItsTeammate_data();
    void teammateKeyRunsOneCommandForItsTeammate();
    void appWorksThroughATeammateKey();
    void relayKeyRunsOnlyTheTool();
    void hungCommandEndsWithItsSsh();

private:
    QStringList sshArguments() const;
    struct Run {
        int exitCode = -1;
        QString out;
        QString err;
    };
    Run cli(const QStringList& arguments) const;
    /// The app's command line with `arguments`, its route to the host among them.
    static Run runApp(const QStringList& arguments);
    std::optional<QJsonObject> ownJob() const;
    std::optional<QJsonObject> waitForOwnState(const QString& state) const;

    /// Starts `sshd` for `loginShell` (none: the account's own), its sessions finding this
    /// test's host tool without a wrapper.
    bool startForcedSshd(LoopbackSshd* sshd, const QString& loginShell) const;
    /// `tessik-vek-host authorize NAME` with the client key of `sshd`, in a home of its own;
    /// the line it writes becomes the server's only authorized key.
    Run authorizeOnly(const LoopbackSshd& sshd, const QString& teammate) const;
    /// ssh to `sshd` asking for the remote command `line`, exactly as given.
    static Run rawSsh(const LoopbackSshd& sshd, const QString& line);

    LoopbackSshd m_sshd;
    std::unique_ptr<HostToolFixture> m_host;
    QString m_tool;
    // The apostrophe, the spaces and the command substitution must arrive unchanged: a shell on
    // the way that split or expanded the name would break the comparisons with it.
    const QString m_teammate = u"Ana's MacBook $(id)"_qs;
};

void TestHostToolSsh::initTestCase() {
    QString error;
    QVERIFY2(m_sshd.start(&error), qPrintable(error));
    // The path stays the same for the whole run, while init() rewrites the script behind it.
    m_tool = m_sshd.filePath(u"tessik-vek-host"_qs);
}

void TestHostToolSsh::init() {
    m_host = std::make_unique<HostToolFixture>();
    QString error;
    QVERIFY2(m_host->setUp(&error), qPrintable(error));
    // sshd starts commands with a fresh environment: the tool learns its configuration here.
    QVERIFY(writeExecutable(
        m_tool, QStringLiteral("#!/bin/sh\n"
                               "export TESSIK_VEK_HOST_CONFIG='%1'\n"
                               "export HOSTTOOL_TEST_DIR='%2'\n"
                               "exec '%3' \"$@\"\n")
                    .arg(m_host->configFile(), m_host->directory(), HostToolFixture::toolPath())));
    vekSettings()->clear();
    vekSettings()->setValue(u"teammate"_qs, m_teammate);
    vekSettings()->setValue(u"localPort"_qs, freeLoopbackPort());
}

void TestHostToolSsh::cleanup() {
    m_host.reset();
}

TestHostToolSsh::Run TestHostToolSsh::cli(const QStringList& arguments) const {
    return runApp(QStringList{u"--host"_qs, m_sshd.destination(), u"--host-command"_qs, m_tool,
                              u"--ssh"_qs, m_sshd.sshPath()} +
                  arguments);
}

TestHostToolSsh::Run TestHostToolSsh::runApp(const QStringList& arguments) {
    QProcess process;
    process.start(QStringLiteral(VEK_CLI_PATH), arguments);
    // A tool that left its worker attached to the session would keep ssh open here.
    if (!process.waitForFinished(30000)) {
        process.kill();
        process.waitForFinished();
        return {-1, {}, u"timed out"_qs};
    }
    return {process.exitCode(), QString::fromUtf8(process.readAllStandardOutput()),
            QString::fromUtf8(process.readAllStandardError())};
}

// Asks over ssh like a teammate's app would. Output that is not JSON parses to an empty object and
// so to an empty job list, which gives nullopt just as a missing job does.
std::optional<QJsonObject> TestHostToolSsh::ownJob() const {
    const Run status = cli({u"status"_qs, u"--json"_qs});
    const QJsonObject reply = QJsonDocument::fromJson(status.out.toUtf8()).object();
    for (const QJsonValue& job : reply.value(u"jobs"_qs).toArray())
        if (job.toObject().value(u"teammate"_qs).toString() == m_teammate)
            return job.toObject();
    return std::nullopt;
}

std::optional<QJsonObject> TestHostToolSsh::waitForOwnState(const QString& state) const {
    QDeadlineTimer deadline(30000);
    // Looks at least once, and checks the deadline between looks, so a slow last command can
    // stretch the wait beyond 30 seconds.
    do {
        const std::optional<QJsonObject> job = ownJob();
        if (job && job->value(u"state"_qs).toString() == state)
            return job;
        QThread::msleep(200); // a teammate's app polls too, but not in a tight loop
    } while (!deadline.hasExpired());
    return std::nullopt;
}

void TestHostToolSsh::previewOfABranchOpensHere() {
    const Run branches = cli({u"branches"_qs});
    QCOMPARE(branches.err, QString());
    QCOMPARE(branches.out, u"feature/night\nfeature/sunrise\nmain\n"_qs);

    const Run submitted = cli({u"submit"_qs, u"feature/sunrise"_qs});
    QCOMPARE(submitted.err, QString());
    QCOMPARE(submitted.exitCode, 0);
    const auto ready = waitForOwnState(u"ready"_qs);
    QVERIFY(ready);
    const qint64 port = ready->value(u"port"_qs).toInteger();
    QVERIFY(port > 0);
    // The status table pads each column to its widest cell and two spaces.
    const qsizetype width = std::max<qsizetype>(8, m_teammate.size()) + 2;
    QCOMPARE(cli({u"status"_qs}).out, u"1/3 live\n"_qs + u"TEAMMATE"_qs.leftJustified(width) +
                                          u"BRANCH           STATE  QUEUE\n"_qs +
                                          m_teammate.leftJustified(width) +
                                          u"feature/sunrise  ready\n"_qs);

    // Through the SSH forward, at this computer's own address.
    OpenCommand open({u"--host"_qs, m_sshd.destination(), u"--host-command"_qs, m_tool, u"--ssh"_qs,
                      m_sshd.sshPath(), u"open"_qs, QString::number(port)});
    QVERIFY2(open.waitUntilOpen(), open.process.readAllStandardError().constData());
    const quint16 localPort = quint16(vekSettings()->value(u"localPort"_qs).toUInt());
    const LoopbackGet page = loopbackGet(localPort);
    QCOMPARE(page.status, 200);
    QVERIFY2(page.body.contains("<title>Demo app · sunrise</title>"), page.body.constData());
    QCOMPARE(loopbackGet(localPort, u"/built-for.txt"_qs).body, m_teammate.toUtf8() + '\n');
    signalProcess(open.process.processId(), SIGTERM);
    QVERIFY(open.process.waitForFinished(10000));

    const Run stopped = cli({u"stop"_qs});
    QCOMPARE(stopped.exitCode, 0);
    QCOMPARE(cli({u"status"_qs}).out, u"0/3 live\n"_qs);
    QTRY_COMPARE_WITH_TIMEOUT(loopbackGet(quint16(port)).status, 0, 10000);
}

void TestHostToolSsh::refusalsReachTheUser_data() {
    QTest::addColumn<QString>("branch");
    QTest::addColumn<QString>("err");
    QTest::addRow("git refuses the name")
        << u"x.lock"_qs << u"“x.lock” is not a branch name that can be built.\n"_qs;
    QTest::addRow("the app refuses the name") << u"a b"_qs << u"Enter a valid Git branch.\n"_qs;
}

void TestHostToolSsh::refusalsReachTheUser() {
    QFETCH(QString, branch);
    const Run submitted = cli({u"submit"_qs, branch});
    QTEST(submitted.err, "err");
    QCOMPARE(submitted.exitCode, 1);
    // A refusal must leave no job behind, besides giving its message and exit code.
    QVERIFY(!ownJob());
}

void TestHostToolSsh::cancelEndsTheBuild() {
    // The step records its shell's process id and then sleeps far longer than the 10 seconds
    // allowed below, so it cannot pass by ending on its own.
    m_host->setSetting(u"build"_qs, u"echo $$ > \"$HOSTTOOL_TEST_DIR/pid\"; sleep 60"_qs);
    QCOMPARE(cli({u"submit"_qs, u"main"_qs}).exitCode, 0);
    QVERIFY(waitForOwnState(u"building"_qs));
    QCOMPARE(cli({u"cancel"_qs}).exitCode, 0);
    QVERIFY(!ownJob());
    QFile pid(m_host->directory() + u"/pid"_qs);
    QVERIFY(pid.open(QIODevice::ReadOnly));
    // Empty text would give 0, and kill(0, 0) succeeds for the caller's own group, so the wait
    // below would then fail rather than pass.
    const pid_t step = pid_t(pid.readAll().trimmed().toLongLong());
    QTRY_VERIFY_WITH_TIMEOUT(::kill(step, 0) != 0, 10000);
}

QStringList TestHostToolSsh::sshArguments() const {
    return {u"--host"_qs, m_sshd.destination(), u"--host-command"_qs,
            m_tool,       u"--ssh"_qs,          m_sshd.sshPath()};
}

// The whole road: `tessik-vek build` as a teammate runs it, while three previews hold the slots.
void TestHostToolSsh::buildWaitsForASlotThenOpensThePreview() {
    // Our build is slow enough to be seen building at the app's 2-second polls.
    m_host->setSetting(u"build"_qs,
                       u"if [ \"$TESSIK_BRANCH\" = feature/sunrise ]; then sleep 3; fi; "
                       "printf '%s\\n' \"$TESSIK_TEAMMATE\" > built-for.txt"_qs);
    const QStringList others{u"b1"_qs, u"b2"_qs, u"b3"_qs};
    for (const QString& teammate : others)
        QCOMPARE(m_host->run({u"submit"_qs, teammate, u"main"_qs}).reply.value(u"ok"_qs),
                 QJsonValue(true));
    for (const QString& teammate : others)
        QVERIFY(m_host->waitForState(teammate, u"ready"_qs));

    CliProcess cli;
    cli.start(sshArguments() + QStringList{u"build"_qs, u"feature/sunrise"_qs});
    // The app sees its place in the queue while all three previews stay live.
    const auto queued = [&] {
        return !cli.outputLines().filter(u"  Queue position 1 · "_qs).isEmpty();
    };
    QVERIFY2(spinUntil(queued, 30s), qPrintable(cli.transcript()));
    const auto waiting = m_host->jobOf(m_teammate);
    QVERIFY(waiting);
    QCOMPARE(waiting->value(u"state"_qs).toString(), u"queued"_qs);
    QCOMPARE(waiting->value(u"position"_qs).toInt(), 1);

    QCOMPARE(m_host->run({u"stop"_qs, u"b2"_qs}).reply.value(u"ok"_qs), QJsonValue(true));
    const quint16 localPort = quint16(vekSettings()->value(u"localPort"_qs).toUInt());
    const QUrl local(u"http://127.0.0.1:%1"_qs.arg(localPort));
    const QString openLine = CliProcess::previewOpenLine(local);
    QVERIFY2(cli.waitForLine(openLine, 60s), qPrintable(cli.transcript()));
    const QStringList lines = cli.outputLines();
    const auto at = [&](const QString& start) {
        for (qsizetype i = 0; i < lines.size(); ++i)
            if (lines.at(i).startsWith(start))
                return i;
        return qsizetype(-1);
    };
    QVERIFY2(at(u"  Queue position 1 · "_qs) > at(u"Waiting in build queue"_qs),
             qPrintable(lines.join(u'\n')));
    QVERIFY2(at(u"Building"_qs) > at(u"  Queue position 1 · "_qs), qPrintable(lines.join(u'\n')));
    QVERIFY2(at(u"Your preview is ready"_qs) > at(u"Building"_qs), qPrintable(lines.join(u'\n')));
    QVERIFY(at(openLine) > at(u"Your preview is ready"_qs));

    QVERIFY(fetch(local).contains("<title>Demo app · sunrise</title>"));
    QCOMPARE(fetch(QUrl(local.toString() + u"/built-for.txt"_qs)), m_teammate.toUtf8() + '\n');
    cli.terminate();
    QCOMPARE(cli.finish(15s), 0);
    QCOMPARE(cli.opened(), QList<QUrl>{local});
    // Ending the build here freed the host's slot.
    const std::optional<QJsonObject> job = m_host->jobOf(m_teammate);
    QVERIFY(!job || job->value(u"state"_qs).toString() != u"ready"_qs);
}

void TestHostToolSsh::failedBuildEndsWithItsMessage() {
    m_host->setSetting(u"build"_qs,
                       u"echo compiling; echo 'error: index.html:3: unclosed tag' >&2; exit 1"_qs);
    CliProcess cli;
    cli.start(sshArguments() + QStringList{u"build"_qs, u"main"_qs});
    QCOMPARE(cli.finish(60s), 1);
    // The error output holds the step's stderr line alone, without "compiling", which went to
    // stdout.
    QCOMPARE(cli.errorOutput(), u"error: index.html:3: unclosed tag\n"_qs);
    QVERIFY(cli.opened().isEmpty());
}

bool TestHostToolSsh::startForcedSshd(LoopbackSshd* sshd, const QString& loginShell) const {
    if (!loginShell.isEmpty())
        sshd->setLoginShell(loginShell);
    sshd->setSessionEnvironment(u"TESSIK_VEK_HOST_CONFIG"_qs, m_host->configFile());
    sshd->setSessionEnvironment(u"HOSTTOOL_TEST_DIR"_qs, m_host->directory());
    QString error;
    if (!sshd->start(&error)) {
        qWarning() << error;
        return false;
    }
    return true;
}

TestHostToolSsh::Run TestHostToolSsh::authorizeOnly(const LoopbackSshd& sshd,
                                                    const QString& teammate) const {
    QTemporaryDir home;
    const HostToolFixture::Run tool = m_host->run(
        {u"authorize"_qs, teammate, sshd.filePath(u"client_key.pub"_qs)}, 30000, home.path());
    const Run run{tool.exitCode, QString::fromUtf8(tool.out), tool.err};
    QFile written(home.filePath(u".ssh/authorized_keys"_qs));
    if (run.exitCode == 0 && written.open(QIODevice::ReadOnly)) {
        QFile::remove(sshd.filePath(u"authorized_keys"_qs));
        written.copy(sshd.filePath(u"authorized_keys"_qs));
    }
    return run;
}

TestHostToolSsh::Run TestHostToolSsh::rawSsh(const LoopbackSshd& sshd, const QString& line) {
    QProcess ssh;
    ssh.start(sshd.sshPath(), line.isEmpty() ? QStringList{u"-T"_qs, sshd.destination()}
                                             : QStringList{sshd.destination(), line});
    ssh.closeWriteChannel();
    if (!ssh.waitForFinished(30000)) {
        ssh.kill();
        ssh.waitForFinished();
        return {-1, {}, u"timed out"_qs};
    }
    return {ssh.exitCode(), QString::fromUtf8(ssh.readAllStandardOutput()),
            QString::fromUtf8(ssh.readAllStandardError())};
}

void TestHostToolSsh::teammateKeyRunsOneCommandForItsTeammate_data() {
    addLoginShellRows();
}

// A teammate's key, as authorize writes it, through a real sshd and each login shell: the app's
// words arrive as exactly [submit, NAME, BRANCH] or are refused, and nothing else ever runs.
void TestHostToolSsh::teammateKeyRunsOneCommandForItsTeammate() {
    QFETCH(QString, loginShell);
    LoopbackSshd sshd;
    QVERIFY(startForcedSshd(&sshd, loginShell));
    const QString marker = m_host->directory() + u"/F"_qs;
    const QString touch = u"touch "_qs + marker;
    const auto submitLine = [&](const QString& teammate, const QString& branch) {
        // The words as the app writes them for the remote shell.
        return QStringList{m_tool, u"submit"_qs, shellWord(teammate), shellWord(branch)}.join(u' ');
    };
    const auto reply = [](const Run& run) {
        return QJsonDocument::fromJson(run.out.toUtf8()).object();
    };

    const QStringList teammates{u"Ann Lee"_qs, u"O'Neil"_qs, u"$("_qs + touch + u")"_qs,
                                u"`"_qs + touch + u"`"_qs, u"a;"_qs + touch, u"=ls"_qs, u"~root"_qs,
                                u"\u202Eevil"_qs,
                                // Quotes and backslashes inside the line's command="…" option.
                                u"\"Q\" a\\\"b\\"_qs};
    for (const QString& teammate : teammates) {
        const Run authorized = authorizeOnly(sshd, teammate);
        QVERIFY2(authorized.exitCode == 0, qPrintable(authorized.err));
        const Run submitted = rawSsh(sshd, submitLine(teammate, u"main"_qs));
        QVERIFY2(reply(submitted).value(u"ok"_qs).toBool(), qPrintable(teammate + submitted.err));
        const std::optional<QJsonObject> job = m_host->jobOf(teammate);
        QVERIFY2(job, qPrintable(teammate));
        QCOMPARE(job->value(u"branch"_qs).toString(), u"main"_qs);
        QCOMPARE(m_host->run({u"cancel"_qs, teammate}).exitCode, 0);
    }
    // A name no line can hold is refused, and the key stays as it was.
    QCOMPARE(authorizeOnly(sshd, u"a\nb"_qs).exitCode, 1);

    QVERIFY(authorizeOnly(sshd, u"Ann Lee"_qs).exitCode == 0);
    for (const QString& branch :
         {u"$("_qs + touch + u")"_qs, u"`"_qs + touch + u"`"_qs, u"a;"_qs + touch, u"=ls"_qs,
          u"~root"_qs, u"a\nb"_qs, u"\u202Eevil"_qs}) {
        const Run submitted = rawSsh(sshd, submitLine(u"Ann Lee"_qs, branch));
        QCOMPARE(submitted.exitCode, 0);
        QCOMPARE(reply(submitted).value(u"ok"_qs), QJsonValue(false));
    }
    QVERIFY(!m_host->jobOf(u"Ann Lee"_qs));

    // Anything but one command for TessikVek, or for another teammate, is refused.
    const QStringList refused{u"sh -c '"_qs + touch + u"'"_qs,
                              m_tool + u" status; "_qs + touch,
                              m_tool + u" status | sh"_qs,
                              touch,
                              QString(), // a login shell
                              m_tool + u" init --force"_qs,
                              m_tool + u" worker"_qs,
                              m_tool + u" submit Bob main"_qs,
                              m_tool + u" log Bob"_qs};
    for (const QString& line : refused) {
        const Run run = rawSsh(sshd, line);
        QVERIFY2(run.exitCode == 1, qPrintable(line + u": "_qs + run.out + run.err));
        QCOMPARE(reply(run).value(u"ok"_qs), QJsonValue(false));
        QVERIFY(!run.err.isEmpty());
    }
    QVERIFY(!QFileInfo::exists(marker));
}

// The app's own road through a teammate's key: its host commands (over a shared connection),
// the worker they start, and the preview's port forward.
void TestHostToolSsh::appWorksThroughATeammateKey() {
    LoopbackSshd sshd;
    QVERIFY(startForcedSshd(&sshd, QString()));
    const Run authorized = authorizeOnly(sshd, m_teammate);
    QVERIFY2(authorized.exitCode == 0, qPrintable(authorized.err));
    const QStringList route{u"--host"_qs,         sshd.destination(),
                            u"--host-command"_qs, HostToolFixture::toolPath(),
                            u"--ssh"_qs,          sshd.sshPath()};
    const auto app = [&](const QStringList& arguments) { return runApp(route + arguments); };
    QCOMPARE(app({u"branches"_qs}).out, u"feature/night\nfeature/sunrise\nmain\n"_qs);
    QCOMPARE(m_host->workerPid(), 0);
    // The submit starts the worker, which leaves the ssh session, so the app's ssh ends.
    const Run submitted = app({u"submit"_qs, u"feature/night"_qs});
    QVERIFY2(submitted.exitCode == 0, qPrintable(submitted.err));
    QTRY_VERIFY_WITH_TIMEOUT(m_host->workerPid() > 0, 10000);
    const std::optional<QJsonObject> ready = m_host->waitForState(m_teammate, u"ready"_qs);
    QVERIFY(ready);

    OpenCommand open(route +
                     QStringList{u"open"_qs, QString::number(ready->value(u"port"_qs).toInt())});
    open.waitUntilOpen();
    QVERIFY2(open.process.state() == QProcess::Running,
             open.process.readAllStandardError().constData());
    const quint16 localPort = quint16(vekSettings()->value(u"localPort"_qs).toUInt());
    QVERIFY(loopbackGet(localPort).body.contains("<title>Demo app · night</title>"));
    QCOMPARE(app({u"stop"_qs}).exitCode, 0);
    QVERIFY(!m_host->jobOf(m_teammate));
}

// The line that `tessik-vek-relay init` prints for its key, as the real sshd enforces it.
void TestHostToolSsh::relayKeyRunsOnlyTheTool() {
    LoopbackSshd sshd;
    QVERIFY(startForcedSshd(&sshd, QString()));
    // The account that runs the relay, with the key it reaches the build host with.
    QTemporaryDir home;
    QVERIFY(QDir().mkpath(home.filePath(u".ssh"_qs)));
    for (const QString& name : {u""_qs, u".pub"_qs})
        QVERIFY(QFile::copy(sshd.filePath(u"client_key"_qs) + name,
                            home.filePath(u".ssh/id_ed25519"_qs) + name));
    QProcess init;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(u"HOME"_qs, home.path());
    init.setProcessEnvironment(environment);
    init.start(QStringLiteral(VEK_RELAY_PATH),
               {u"--config"_qs, home.filePath(u"relay/relay.conf"_qs), u"init"_qs,
                u"--public-url"_qs, u"https://127.0.0.1"_qs, u"--host-command"_qs,
                u"ssh "_qs + sshd.destination() + u' ' + HostToolFixture::toolPath()});
    QVERIFY(init.waitForFinished(30000));
    const QString printed = QString::fromUtf8(init.readAllStandardOutput());
    QVERIFY2(init.exitCode() == 0, init.readAllStandardError().constData());
    const QStringList lines = printed.split(u'\n').filter(u"ssh-ed25519 "_qs);
    QCOMPARE(lines.size(), 1);
    const QString line = lines.first().trimmed();
    QVERIFY2(line.startsWith(u"restrict,command=\""_qs + HostToolFixture::toolPath() +
                             u" ssh-command\" ssh-ed25519 "_qs),
             qPrintable(printed));
    QFile keys(sshd.filePath(u"authorized_keys"_qs));
    QVERIFY(keys.open(QIODevice::WriteOnly | QIODevice::Truncate));
    keys.write(line.toUtf8() + '\n');
    keys.close();

    const QString tool = HostToolFixture::toolPath();
    // The relay acts for every teammate; the words arrive as they were sent.
    const Run submitted = rawSsh(sshd, tool + u" submit 'O'\\''Neil' main"_qs);
    QVERIFY2(submitted.exitCode == 0, qPrintable(submitted.err));
    QVERIFY(m_host->jobOf(u"O'Neil"_qs));
    const QString marker = m_host->directory() + u"/F"_qs;
    for (const QString& refused :
         {u"sh -c 'touch "_qs + marker + u"'"_qs, tool + u" status; touch "_qs + marker})
        QCOMPARE(rawSsh(sshd, refused).exitCode, 1);
    QVERIFY(!QFileInfo::exists(marker));
}

// A command that hangs (here git, on a remote that never answers) ends on the build host as
// soon as the client's ssh is gone, and takes its git with it.
void TestHostToolSsh::hungCommandEndsWithItsSsh() {
    QTcpServer silent; // accepts connections in the kernel, never answers them
    QVERIFY(silent.listen(QHostAddress::LocalHost));
    const QString remote = u"http://127.0.0.1:%1/team.git"_qs.arg(silent.serverPort());
    m_host->setSetting(u"repository"_qs, remote);
    const QString pidFile = m_host->directory() + u"/tool.pid"_qs;
    QProcess ssh;
    ssh.start(m_sshd.sshPath(),
              {m_sshd.destination(),
               u"echo $$ > '"_qs + pidFile + u"'; exec '"_qs + m_tool + u"' branches"_qs});
    ssh.closeWriteChannel();
    QVERIFY(silent.waitForNewConnection(30000)); // git is waiting for the remote now
    QFile pid(pidFile);
    QVERIFY(pid.open(QIODevice::ReadOnly));
    const pid_t tool = pid_t(pid.readAll().trimmed().toLongLong());
    QVERIFY(tool > 0 && isProcessRunning(tool));
    const auto gitsAtRemote = [&] { return processesWithArgument(remote.toUtf8()).size(); };
    QVERIFY(gitsAtRemote() > 0);

    ssh.kill();
    QVERIFY(ssh.waitForFinished(10000));
    // Well before the command's own deadline of 15 seconds.
    QTRY_VERIFY_WITH_TIMEOUT(!isProcessRunning(tool), 10000);
    QTRY_COMPARE_WITH_TIMEOUT(gitsAtRemote(), 0, 5000);
}

QTEST_GUILESS_MAIN(TestHostToolSsh)
#include "tst_hosttoolssh.moc"
