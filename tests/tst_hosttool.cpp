#include "tests/support/HostToolFixture.h"
#include "tests/support/ProcessStatus.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QProcess>
#include <QScopeGuard>
#include <QSet>
#include <QTcpServer>
#include <QThread>
#include <QtTest>

#include <csignal>
#include <memory>

#include <sys/stat.h>

/// tessik-vek-host on its own: real git, real child processes, previews served on loopback.
class TestHostTool : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // QtTest calls this before and cleanup() after each test function, and again for every row of
    // a _data table, so a row may change settings freely without disturbing the next one.
    void init();
    void cleanup();

    void badConfigurationNamesTheKey_data();
    void badConfigurationNamesTheKey();
    void usageErrors_data();
    void usageErrors();
    void argumentsThatLookLikeQtOptions_data();
    void argumentsThatLookLikeQtOptions();
    void branchesListsTheRepository();
    void branchesOfAnUnreadableRepository();
    void commandPastItsDeadlineSaysSo_data();
    void commandPastItsDeadlineSaysSo();
    void authorizeAddsOneForcedCommandLine();
    void authorizeRefuses_data();
    void authorizeRefuses();
    void buildsAPreviewOfEachBranch();
    void failedStepsExplainThemselves_data();
    void failedStepsExplainThemselves();
    void fourthTeammateWaitsForAFreeSlot();
    void forgottenPreviewsExpire();
    void endingAJobEndsItsProcesses_data();
    void endingAJobEndsItsProcesses();
    void hostileTeammatesReachOnlyTheEnvironment();
    void hostileBranchesAreRefused_data();
    void hostileBranchesAreRefused();
    void concurrentCommandsLoseNothing();
    void killedWorkerIsReplacedAndTheBuildRedone();
    void logShowsTheLastBuild();
    void replyCarriesSlotsExpiryAndEstimates();

private:
    // Being const covers only the pointer held here: the command itself can change the queue and
    // start a worker.
    HostToolFixture::Run tool(const QStringList& arguments) const { return m_host->run(arguments); }
    bool submit(const QString& teammate, const QString& branch) const;
    /// Waits until the worker has taken one whole look at the queue from now on.
    bool workerLooksAgain() const;
    static bool processAlive(qint64 pid);
    static QString pageTitle(quint16 port);
    // A relative "touch owned" in a teammate or branch name would leave this file if a shell ran
    // it in the fixture's directory. The tests check that it is absent.
    QString marker() const { return m_host->directory() + u"/owned"_qs; }

    // Owned here and replaced in init(), so references into the fixture must not outlive a single
    // test row.
    std::unique_ptr<HostToolFixture> m_host;
};

void TestHostTool::init() {
    m_host = std::make_unique<HostToolFixture>();
    QString error;
    QVERIFY2(m_host->setUp(&error), qPrintable(error));
}

void TestHostTool::cleanup() {
    m_host.reset(); // stops the worker and its previews
}

// Returns a bool instead of using QVERIFY, which would leave only this helper and let the calling
// test go on. Both checks are needed: a refused command also exits with 0 and says so only through
// "ok": false in its reply.
bool TestHostTool::submit(const QString& teammate, const QString& branch) const {
    const HostToolFixture::Run run = tool({u"submit"_qs, teammate, branch});
    if (run.exitCode != 0 || !run.reply.value(u"ok"_qs).toBool()) {
        qWarning() << "submit failed:" << run.out << run.err;
        return false;
    }
    return true;
}

// Breaks the slots setting twice and waits for the worker to complain each time. If the log
// already holds 4 notes, it waits for a fifth and then a sixth. The previous value of slots is not
// restored, the key is simply removed, so a test that has set slots itself must set it again
// afterwards.
bool TestHostTool::workerLooksAgain() const {
    // Each look begins by reading a changed configuration and notes one it cannot use: the
    // second note comes from a look that began after the first one had ended.
    const auto notes = [this] {
        QFile log(m_host->stateDir() + u"/worker.log"_qs);
        return log.open(QIODevice::ReadOnly)
                   ? int(log.readAll().count("keeping the previous configuration"))
                   : 0;
    };
    const int before = notes();
    bool looked = true;
    int expected = before;
    // The two words differ so that the second write is a change of the configuration as well;
    // writing the same word again would not be.
    for (const QString& unusable : {u"many"_qs, u"several"_qs}) {
        m_host->setSetting(u"slots"_qs, unusable);
        ++expected;
        // After a first time-out the && skips the second wait, so a stuck worker costs 10 seconds
        // and not 20. The loop still runs on to the reset below. Comparing with >= accepts more
        // notes than expected.
        looked = looked && QTest::qWaitFor([&] { return notes() >= expected; }, 10000);
    }
    m_host->setSetting(u"slots"_qs, {});
    return looked;
}

// Signal 0 delivers nothing and only asks whether the process can be signalled. Ids of 0 and below
// are turned away first because kill() takes them as process groups, and because toLongLong()
// gives 0 for text that is not a number, which must not count as a living process.
bool TestHostTool::processAlive(qint64 pid) {
    if (pid <= 0 || ::kill(static_cast<pid_t>(pid), 0) != 0)
        return false;
    // An orphan that has exited stays a zombie until init reaps it, which can take a while.
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    // The process existed a moment ago, so without its state it counts as alive. A caller polling
    // for its end simply asks again.
    if (!stat.open(QIODevice::ReadOnly))
        return true;
    // The state letter follows the command name, which stands in parentheses and may itself
    // contain spaces or parentheses, so the search is for the last one. In "4242 (sleep) Z 1" that
    // parenthesis is at index 11, and index 13 holds the Z of a zombie.
    const QByteArray fields = stat.readAll();
    return fields.mid(fields.lastIndexOf(')') + 2, 1) != "Z";
}

// Cuts out the text between the title tags, 7 being the length of the opening one. The page must
// contain both tags.
QString TestHostTool::pageTitle(quint16 port) {
    const QByteArray body = loopbackGet(port).body;
    const qsizetype from = body.indexOf("<title>") + 7;
    return QString::fromUtf8(body.mid(from, body.indexOf("</title>") - from));
}

void TestHostTool::badConfigurationNamesTheKey_data() {
    QTest::addColumn<QString>("key");
    QTest::addColumn<QVariant>("value"); // invalid: the key is removed
    QTest::addColumn<QString>("rawLine");
    QTest::addRow("no repository") << u"repository"_qs << QVariant() << QString();
    QTest::addRow("no build") << u"build"_qs << QVariant() << QString();
    QTest::addRow("empty launch") << u"launch"_qs << QVariant(u" "_qs) << QString();
    QTest::addRow("slots not a number") << u"slots"_qs << QVariant(u"three"_qs) << QString();
    QTest::addRow("no slots at all") << u"slots"_qs << QVariant(0) << QString();
    QTest::addRow("ports backwards") << u"ports"_qs << QVariant(u"5000-4000"_qs) << QString();
    QTest::addRow("ports beyond TCP") << u"ports"_qs << QVariant(u"65000-70000"_qs) << QString();
    QTest::addRow("negative time-out") << u"stepTimeoutSeconds"_qs << QVariant(-5) << QString();
    QTest::addRow("fractional ready time-out")
        << u"readyTimeoutSeconds"_qs << QVariant(u"1.5"_qs) << QString();
    QTest::addRow("idle minutes empty")
        << u"previewIdleMinutes"_qs << QVariant(u""_qs) << QString();
    // QSettings splits an unquoted value at its commas; running half a command would be worse.
    QTest::addRow("build split at a comma") << u"build"_qs << QVariant() << u"build=make a, b"_qs;
    // Unquoted, QSettings would drop these quotes and run the name unquoted.
    QTest::addRow("launch with bare quotes")
        << u"launch"_qs << QVariant() << u"launch=serve --name \"$TESSIK_TEAMMATE\""_qs;
    QTest::addRow("build cut at a semicolon")
        << u"build"_qs << QVariant() << u"build=make; make install"_qs;
    QTest::addRow("label of two lines") << u"label"_qs << QVariant(u"Mac\nmini"_qs) << QString();
    QTest::addRow("app name split at a comma")
        << u"appName"_qs << QVariant() << u"appName=Kestrel, beta"_qs;
}

// A bad configuration is reported in an ordinary reply with exit status 0, for a command that only
// reads as well as for one that would queue a job. The message must name the key in curly quotes,
// for example “ports”.
void TestHostTool::badConfigurationNamesTheKey() {
    QFETCH(QString, key);
    QFETCH(QVariant, value);
    QFETCH(QString, rawLine);
    if (rawLine.isEmpty())
        m_host->setSetting(key, value);
    else
        m_host->setRawSetting(key, rawLine);
    for (const QStringList& arguments :
         {QStringList{u"status"_qs}, QStringList{u"submit"_qs, u"ana"_qs, u"main"_qs}}) {
        const HostToolFixture::Run run = tool(arguments);
        QCOMPARE(run.exitCode, 0);
        QCOMPARE(run.reply.value(u"ok"_qs), QJsonValue(false));
        const QString message = run.reply.value(u"message"_qs).toString();
        QVERIFY2(message.contains(u"“"_qs + key + u"”"_qs), qPrintable(message));
    }
    // Neither command may have started a worker, since it would have had no usable configuration
    // to work with.
    QCOMPARE(m_host->workerPid(), 0);
}

void TestHostTool::usageErrors_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("text"); // in the reply's message, or on standard error
    QTest::addRow("submit without a branch")
        << QStringList{u"submit"_qs, u"ana"_qs} << 0 << u"submit TEAMMATE BRANCH"_qs;
    QTest::addRow("cancel with two names")
        << QStringList{u"cancel"_qs, u"a"_qs, u"b"_qs} << 0 << u"cancel TEAMMATE"_qs;
    QTest::addRow("unknown command") << QStringList{u"rm"_qs, u"-rf"_qs} << 2 << u"“rm”"_qs;
    QTest::addRow("no command") << QStringList{} << 2 << u"see tessik-vek-host --help"_qs;
    QTest::addRow("log without a name") << QStringList{u"log"_qs} << 2 << u"log TEAMMATE"_qs;
    QTest::addRow("init with a stray word")
        << QStringList{u"init"_qs, u"--forceful"_qs} << 2 << u"Usage"_qs;
    QTest::addRow("log of nobody")
        << QStringList{u"log"_qs, u"nobody"_qs} << 0 << u"No build of “nobody”"_qs;
    QTest::addRow("keep of nobody")
        << QStringList{u"keep"_qs, u"nobody"_qs} << 0 << u"There is no preview to keep."_qs;
}

void TestHostTool::usageErrors() {
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QString, text);
    const HostToolFixture::Run run = tool(arguments);
    QCOMPARE(run.exitCode, exitCode);
    if (exitCode == 0) {
        QCOMPARE(run.reply.value(u"ok"_qs), QJsonValue(false));
        QVERIFY(run.reply.value(u"message"_qs).toString().contains(text));
    } else {
        // Standard output must stay empty here, so that a program reading replies from it never
        // meets text that is not JSON.
        QVERIFY(run.out.isEmpty());
        QVERIFY2(run.err.contains(text), qPrintable(run.err));
    }
}

// QCoreApplication removes these options from argc and argv for itself, and the bare form takes
// the following argument along. A tool relying on those would lose the teammate in the first two
// rows, and the branch too in the last one. The name must arrive exactly as typed.
void TestHostTool::argumentsThatLookLikeQtOptions_data() {
    QTest::addColumn<QStringList>("arguments"); // after "submit"
    QTest::addColumn<QString>("teammate");
    QTest::addRow("debugger option with a value")
        << QStringList{u"-qmljsdebugger=port:1234"_qs, u"main"_qs}
        << u"-qmljsdebugger=port:1234"_qs;
    QTest::addRow("debugger option, two dashes")
        << QStringList{u"--qmljsdebugger=block"_qs, u"main"_qs} << u"--qmljsdebugger=block"_qs;
    QTest::addRow("debugger option alone")
        << QStringList{u"-qmljsdebugger"_qs, u"main"_qs} << u"-qmljsdebugger"_qs;
}

void TestHostTool::argumentsThatLookLikeQtOptions() {
    QFETCH(QStringList, arguments);
    QFETCH(QString, teammate);
    m_host->setSetting(u"build"_qs, u"sleep 30"_qs); // stays queued or building
    const HostToolFixture::Run run = tool(QStringList{u"submit"_qs} + arguments);
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(run.reply.value(u"ok"_qs), QJsonValue(true));
    const auto job = m_host->jobOf(teammate);
    QVERIFY2(job, run.out.constData());
    QCOMPARE(job->value(u"branch"_qs).toString(), u"main"_qs);
}

void TestHostTool::branchesListsTheRepository() {
    const HostToolFixture::Run run = tool({u"branches"_qs});
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(run.reply.value(u"ok"_qs), QJsonValue(true));
    // Comparing arrays also compares their order, so the names must come sorted and without a
    // prefix such as "origin/".
    QCOMPARE(run.reply.value(u"branches"_qs).toArray(),
             QJsonArray({u"feature/night"_qs, u"feature/sunrise"_qs, u"main"_qs}));
    QCOMPARE(QString::fromUtf8(run.out).count(u'\n'), 1); // one document on one line
}

// The key is present, so the complaint comes from reading the repository and not from a missing
// setting. It is still a normal reply with exit status 0.
void TestHostTool::branchesOfAnUnreadableRepository() {
    m_host->setSetting(u"repository"_qs, m_host->directory() + u"/no-such-repo"_qs);
    const HostToolFixture::Run run = tool({u"branches"_qs});
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(run.reply.value(u"ok"_qs), QJsonValue(false));
    QVERIFY2(run.reply.value(u"message"_qs).toString().contains(u"cannot be read"_qs),
             run.out.constData());
}

void TestHostTool::commandPastItsDeadlineSaysSo_data() {
    QTest::addColumn<QStringList>("command");
    QTest::addColumn<bool>("lockQueue");
    QTest::addRow("git waits on a silent remote") << QStringList{u"branches"_qs} << false;
    QTest::addRow("another process holds the queue")
        << QStringList{u"submit"_qs, u"Ana"_qs, u"main"_qs} << true;
}

// A command that cannot finish answers within its deadline, and leaves nothing running.
void TestHostTool::commandPastItsDeadlineSaysSo() {
    QFETCH(QStringList, command);
    QFETCH(bool, lockQueue);
    QTcpServer silent; // accepts connections in the kernel, never answers them
    QVERIFY(silent.listen(QHostAddress::LocalHost));
    const QString remote = u"http://127.0.0.1:%1/team.git"_qs.arg(silent.serverPort());
    m_host->setSetting(u"repository"_qs, remote);
    m_host->setSetting(u"commandDeadlineSeconds"_qs, 1);
    QProcess holder;
    if (lockQueue) {
        QCOMPARE(tool({u"status"_qs}).exitCode, 0); // the queue exists
        holder.start(u"python3"_qs, {u"-c"_qs,
                                     u"import sqlite3, sys, time\n"
                                     "db = sqlite3.connect(sys.argv[1], isolation_level=None)\n"
                                     "db.execute('BEGIN IMMEDIATE')\n"
                                     "print('locked', flush=True)\n"
                                     "time.sleep(120)\n"_qs,
                                     m_host->stateDir() + u"/jobs.sqlite"_qs});
        QVERIFY(holder.waitForReadyRead(10000));
    }
    const auto endHolder = qScopeGuard([&holder] {
        holder.kill();
        holder.waitForFinished();
    });
    const HostToolFixture::Run run = tool(command);
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(run.reply,
             QJsonObject({{u"ok"_qs, false},
                          {u"message"_qs, u"The build host did not finish “%1” within 1 second; "
                                          "try again in a moment."_qs.arg(command.first())}}));
    QCOMPARE(QString::fromUtf8(run.out).count(u'\n'), 1);
    QTRY_VERIFY_WITH_TIMEOUT(processesWithArgument(remote.toUtf8()).isEmpty(), 5000);
}

namespace {
/// A new public key in `folder`, as ssh-keygen writes it.
QString newPublicKey(const QString& folder, const QString& name) {
    const QString key = folder + u'/' + name;
    QProcess keygen;
    keygen.start(u"ssh-keygen"_qs, {u"-q"_qs, u"-t"_qs, u"ed25519"_qs, u"-N"_qs, QString(),
                                    u"-C"_qs, name, u"-f"_qs, key});
    return keygen.waitForFinished(10000) && keygen.exitCode() == 0 ? key + u".pub"_qs : QString();
}

QByteArray fileText(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}
} // namespace

void TestHostTool::authorizeAddsOneForcedCommandLine() {
    const QString home = m_host->directory() + u"/home"_qs;
    QVERIFY(QDir().mkpath(home));
    const QString ann = newPublicKey(m_host->directory(), u"ann"_qs);
    const QString ben = newPublicKey(m_host->directory(), u"ben"_qs);
    QVERIFY(!ann.isEmpty() && !ben.isEmpty());
    const QString keys = home + u"/.ssh/authorized_keys"_qs;

    const HostToolFixture::Run added =
        m_host->run({u"authorize"_qs, u"Ann Lee"_qs, ann}, 30000, home);
    QVERIFY2(added.exitCode == 0, qPrintable(added.err));
    const auto mode = [](const QString& path) {
        struct stat info {};
        return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_mode & 07777 : 0;
    };
    QCOMPARE(mode(home + u"/.ssh"_qs), 0700u);
    QCOMPARE(mode(keys), 0600u);
    const QByteArray key = fileText(ann).trimmed();
    QCOMPARE(fileText(keys), "restrict,port-forwarding,permitopen=\"127.0.0.1:*\",command=\"" +
                                 HostToolFixture::toolPath().toUtf8() +
                                 " ssh-command --teammate 'Ann Lee'\" " + key + '\n');

    // The same key again, under any name, is refused and the file stays as it was.
    const HostToolFixture::Run again = m_host->run({u"authorize"_qs, u"Ben"_qs, ann}, 30000, home);
    QCOMPARE(again.exitCode, 1);
    QVERIFY2(again.err.contains(u"already"_qs), qPrintable(again.err));
    // A last line without its line break stays a line of its own.
    QFile file(keys);
    QVERIFY(file.open(QIODevice::Append));
    file.write("ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOwn+owner owner@host");
    file.close();
    const QByteArray before = fileText(keys);
    QCOMPARE(m_host->run({u"authorize"_qs, u"Ben"_qs, ben}, 30000, home).exitCode, 0);
    const QList<QByteArray> lines = fileText(keys).split('\n');
    QCOMPARE(lines.size(), 4); // and the empty piece after the last line break
    QCOMPARE(fileText(keys).left(before.size()), before);
    QVERIFY(lines.at(2).contains("--teammate Ben\" ssh-ed25519 "));
}

void TestHostTool::authorizeRefuses_data() {
    QTest::addColumn<QString>("teammate");
    QTest::addColumn<QString>("keyText");
    const QString key =
        u"ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIGfLSI3cfh+IOI1TB2CgjFaEitNf3sqXPpORRVGkq88v"_qs;
    QTest::addRow("line break in the name") << u"Ann\nLee"_qs << key;
    QTest::addRow("control character in the name") << u"Ann\u001b[2J"_qs << key;
    QTest::addRow("empty name") << u" "_qs << key;
    QTest::addRow("private key") << u"Ann"_qs << u"-----BEGIN OPENSSH PRIVATE KEY-----"_qs;
    QTest::addRow("a line with options") << u"Ann"_qs << u"command=\"sh\" "_qs + key;
    QTest::addRow("data of another type")
        << u"Ann"_qs << u"ssh-rsa AAAAC3NzaC1lZDI1NTE5AAAAIGfLSI3c"_qs;
}

void TestHostTool::authorizeRefuses() {
    QFETCH(QString, teammate);
    QFETCH(QString, keyText);
    const QString home = m_host->directory() + u"/home"_qs;
    QVERIFY(QDir().mkpath(home));
    const QString keyFile = m_host->directory() + u"/key.pub"_qs;
    QFile file(keyFile);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(keyText.toUtf8() + '\n');
    file.close();
    const HostToolFixture::Run run = m_host->run({u"authorize"_qs, teammate, keyFile}, 30000, home);
    QCOMPARE(run.exitCode, 1);
    QVERIFY(!run.err.isEmpty());
    QVERIFY(!QFileInfo::exists(home + u"/.ssh/authorized_keys"_qs));
}

void TestHostTool::buildsAPreviewOfEachBranch() {
    const QStringList teammates{u"Ana"_qs, u"Ben"_qs, u"Cleo"_qs};
    const QStringList branches{u"main"_qs, u"feature/sunrise"_qs, u"feature/night"_qs};
    // The demo's builds wait for the go-ahead until the queue has been looked at: on a loaded
    // machine three submissions can take longer than the first build.
    const QString demoBuild =
        QSettings(m_host->configFile(), QSettings::IniFormat).value(u"build"_qs).toString();
    QVERIFY(!demoBuild.isEmpty());
    m_host->setSetting(u"build"_qs,
                       u"while [ ! -f \"$HOSTTOOL_TEST_DIR/go\" ]; do sleep 0.05; done; "_qs +
                           demoBuild);
    for (int i = 0; i < 3; ++i)
        QVERIFY(submit(teammates.at(i), branches.at(i)));

    // One build at a time: the others wait with their places in the queue.
    const QList<QJsonObject> early = m_host->jobs();
    QCOMPARE(early.size(), 3);
    QSet<QString> ids;
    for (const QJsonObject& job : early) {
        ids << job.value(u"id"_qs).toString();
        QVERIFY(job.value(u"started"_qs).isDouble());
        QVERIFY(!job.contains(u"port"_qs));
    }
    QCOMPARE(ids.size(), 3);
    const QJsonObject last = early.last();
    QCOMPARE(last.value(u"teammate"_qs).toString(), u"Cleo"_qs);
    QCOMPARE(last.value(u"state"_qs).toString(), u"queued"_qs);
    QVERIFY(last.value(u"position"_qs).toInt() >= 1);

    QVERIFY(QFile(m_host->directory() + u"/go"_qs).open(QIODevice::WriteOnly));
    QSet<int> ports;
    for (int i = 0; i < 3; ++i) {
        const auto job = m_host->waitForState(teammates.at(i), u"ready"_qs);
        QVERIFY2(job, qPrintable(teammates.at(i)));
        QCOMPARE(job->value(u"branch"_qs).toString(), branches.at(i));
        QVERIFY(!job->contains(u"position"_qs));
        const int port = job->value(u"port"_qs).toInt();
        ports << port;
        QCOMPARE(pageTitle(quint16(port)), u"Demo app · "_qs + branches.at(i).section(u'/', -1));
        QCOMPARE(loopbackGet(quint16(port), u"/built-branch.txt"_qs).body,
                 branches.at(i).toUtf8() + '\n');
    }
    QCOMPARE(ports.size(), 3);
}

// The rows fix how a message is made up. Output on standard error is the message, and standard
// output such as "compiling" is left out. With nothing on standard error a sentence gives the exit
// status or the signal. A time-out gives its sentence first and the error output after it.
void TestHostTool::failedStepsExplainThemselves_data() {
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("command");
    QTest::addColumn<QString>("branch");
    QTest::addColumn<QString>("message"); // the whole message, or its start when it ends in …
    QTest::addRow("compiler error")
        << u"build"_qs
        << u"echo compiling; echo 'warning: w' >&2; echo 'error: a.c:3: x' >&2; exit 2"_qs
        << u"main"_qs << u"warning: w\nerror: a.c:3: x"_qs;
    QTest::addRow("silent failure") << u"build"_qs << u"exit 3"_qs << u"main"_qs
                                    << u"The build step failed with exit status 3."_qs;
    // The shell replaces $$ with its own process id, so the step ends by a signal and has no exit
    // status to report.
    QTest::addRow("killed build") << u"build"_qs << u"kill -9 $$"_qs << u"main"_qs
                                  << u"The build step was ended by signal 9."_qs;
    QTest::addRow("build too slow") << u"build"_qs << u"echo started >&2; sleep 30"_qs << u"main"_qs
                                    << u"The build step did not finish within 1 s.\nstarted"_qs;
    // This is a well-formed name, so submit accepts it and the failure appears only when the
    // worker looks for the branch. Malformed names are refused at submit, as
    // hostileBranchesAreRefused() shows.
    QTest::addRow("branch gone") << u"build"_qs << u"true"_qs << u"feature/gone"_qs
                                 << u"Branch feature/gone does not exist on origin."_qs;
    QTest::addRow("launch ends")
        << u"launch"_qs << u"echo 'port taken' >&2; exit 1"_qs << u"main"_qs
        << u"The launch step ended before the preview answered on port …"_qs;
    QTest::addRow("preview never answers") << u"launch"_qs << u"sleep 30"_qs << u"main"_qs
                                           << u"The preview did not answer on port …"_qs;
}

void TestHostTool::failedStepsExplainThemselves() {
    QFETCH(QString, key);
    QFETCH(QString, command);
    QFETCH(QString, branch);
    QFETCH(QString, message);
    m_host->setSetting(key, command);
    // The limits of 1 second apply to every row. They end the two recipes that sleep for 30
    // seconds, and the expected time-out message quotes the number, so the two must change
    // together.
    m_host->setSetting(u"stepTimeoutSeconds"_qs, 1);
    m_host->setSetting(u"readyTimeoutSeconds"_qs, 1);
    QVERIFY(submit(u"ana"_qs, branch));
    const auto job = m_host->waitForState(u"ana"_qs, u"failed"_qs);
    QVERIFY(job);
    const QString got = job->value(u"message"_qs).toString();
    // The port number that follows differs from run to run. The closing … is dropped and the rest
    // is compared as a prefix.
    if (message.endsWith(u'…'))
        QVERIFY2(got.startsWith(message.chopped(1)), qPrintable(got));
    else
        QCOMPARE(got, message);
    QVERIFY(!job->contains(u"port"_qs));
}

// A ready preview keeps its slot although nothing is being built, so with three of them running
// the fourth job has to wait until one is stopped.
void TestHostTool::fourthTeammateWaitsForAFreeSlot() {
    const QStringList teammates{u"a"_qs, u"b"_qs, u"c"_qs, u"d"_qs};
    for (const QString& teammate : teammates)
        QVERIFY(submit(teammate, u"main"_qs));
    for (int i = 0; i < 3; ++i)
        QVERIFY(m_host->waitForState(teammates.at(i), u"ready"_qs));
    // After the worker's next look at the queue the fourth is still waiting.
    QVERIFY(workerLooksAgain());
    const auto waiting = m_host->jobOf(u"d"_qs);
    QVERIFY(waiting);
    QCOMPARE(waiting->value(u"state"_qs).toString(), u"queued"_qs);
    QCOMPARE(waiting->value(u"position"_qs).toInt(), 1);

    // The port is read before the stop, because afterwards the job and its port are gone from the
    // list.
    const auto stopped = m_host->jobOf(u"b"_qs);
    const quint16 stoppedPort = quint16(stopped->value(u"port"_qs).toInt());
    QCOMPARE(tool({u"stop"_qs, u"b"_qs}).reply.value(u"ok"_qs), QJsonValue(true));
    const auto started = m_host->waitForState(u"d"_qs, u"ready"_qs);
    QVERIFY(started);
    QVERIFY(!m_host->jobOf(u"b"_qs));
    // The fourth preview may have been given the port just released, and then an answer there is
    // right. Only on a different port does silence show that the old server is gone; loopbackGet()
    // reports that as status 0.
    if (started->value(u"port"_qs).toInt() != stoppedPort)
        QCOMPARE(loopbackGet(stoppedPort).status, 0); // nothing answers there any more
}

void TestHostTool::forgottenPreviewsExpire() {
    m_host->setSetting(u"previewIdleMinutes"_qs, 0.05); // three seconds
    QVERIFY(submit(u"kept"_qs, u"main"_qs));
    QVERIFY(submit(u"forgotten"_qs, u"feature/night"_qs));
    QVERIFY(m_host->waitForState(u"kept"_qs, u"ready"_qs));
    const auto forgotten = m_host->waitForState(u"forgotten"_qs, u"ready"_qs);
    QVERIFY(forgotten);
    // `status TEAMMATE` is a sign of life; plain `status` names no one. The kept preview was
    // ready first: without its signs of life it would expire no later than the forgotten one.
    QDeadlineTimer giveUp(20000);
    while (m_host->jobOf(u"forgotten"_qs) && !giveUp.hasExpired()) {
        QCOMPARE(tool({u"status"_qs, u"kept"_qs}).reply.value(u"ok"_qs), QJsonValue(true));
        QThread::msleep(200); // the kept one's signs of life come at an app's pace, not in a burst
    }
    QVERIFY(!m_host->jobOf(u"forgotten"_qs));
    QTRY_COMPARE_WITH_TIMEOUT(loopbackGet(quint16(forgotten->value(u"port"_qs).toInt())).status, 0,
                              10000);
    const auto kept = m_host->jobOf(u"kept"_qs);
    QVERIFY(kept);
    QCOMPARE(kept->value(u"state"_qs).toString(), u"ready"_qs);
}

// The column called key holds the recipe itself. Which setting it goes into follows from waitFor:
// "building" means the build command, anything else the launch command.
void TestHostTool::endingAJobEndsItsProcesses_data() {
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("waitFor");
    QTest::addColumn<QStringList>("end");
    // Each recipe leaves a grandchild in the background and notes its id.
    const QString build = u"sleep 60 & echo $! >> \"$HOSTTOOL_TEST_DIR/pids\"; wait"_qs;
    // The exec lets the server take the place of the shell, so the background sleep becomes the
    // server's own child. In the build recipe the final wait keeps the shell, and with it the
    // "building" state, in place.
    const QString launch = u"sleep 60 & echo $! >> \"$HOSTTOOL_TEST_DIR/pids\"; "
                           "exec python3 -m http.server --bind 127.0.0.1 \"$TESSIK_PORT\""_qs;
    QTest::addRow("cancel a build")
        << build << u"building"_qs << QStringList{u"cancel"_qs, u"ana"_qs};
    QTest::addRow("new submit replaces a build")
        << build << u"building"_qs << QStringList{u"submit"_qs, u"ana"_qs, u"feature/night"_qs};
    QTest::addRow("stop a preview") << launch << u"ready"_qs << QStringList{u"stop"_qs, u"ana"_qs};
    QTest::addRow("new submit replaces a preview")
        << launch << u"ready"_qs << QStringList{u"submit"_qs, u"ana"_qs, u"feature/night"_qs};
}

void TestHostTool::endingAJobEndsItsProcesses() {
    QFETCH(QString, key);
    QFETCH(QString, waitFor);
    QFETCH(QStringList, end);
    m_host->setSetting(waitFor == u"building"_qs ? u"build"_qs : u"launch"_qs, key);
    QVERIFY(submit(u"ana"_qs, u"main"_qs));
    const auto before = m_host->waitForState(u"ana"_qs, waitFor);
    QVERIFY(before);
    QFile pids(m_host->directory() + u"/pids"_qs);
    // The state can be reached before the recipe has written its process id, so the test waits for
    // the file to have content.
    QTRY_VERIFY(pids.exists() && pids.size() > 0);
    QVERIFY(pids.open(QIODevice::ReadOnly));
    // The id is read before the job is ended, because a submit that replaces the job runs the same
    // recipe and appends an id of its own.
    const qint64 grandchild = pids.readAll().split('\n').first().toLongLong();
    QVERIFY(processAlive(grandchild));

    QCOMPARE(tool(end).reply.value(u"ok"_qs), QJsonValue(true));
    // Ending only the shell or the server would leave the sleep running for its full 60 seconds.
    // The limit of 10 seconds therefore shows that the whole family of processes was ended.
    QTRY_VERIFY_WITH_TIMEOUT(!processAlive(grandchild), 10000);
    const auto after = m_host->jobOf(u"ana"_qs);
    if (end.first() == u"submit"_qs) {
        QVERIFY(after);
        // A new submit by the same teammate makes a new job with its own id and does not alter the
        // old one.
        QVERIFY(after->value(u"id"_qs) != before->value(u"id"_qs));
        QCOMPARE(after->value(u"branch"_qs).toString(), u"feature/night"_qs);
    } else {
        QVERIFY(!after);
    }
}

// The names contain quotes, substitutions, a line break, an option, a path and non-ASCII text.
// Each must come back unchanged in the reply and in the file the build wrote, which shows that it
// was handed over as data and not as part of a command line.
void TestHostTool::hostileTeammatesReachOnlyTheEnvironment() {
    const QStringList teammates{
        u"Ana's \"Mac\""_qs,
        u"$(touch owned) `touch owned`"_qs,
        u"line\nbreak; touch owned"_qs,
        u"--upload-pack=touch owned"_qs,
        u"../../etc/passwd"_qs,
        u"Zoë 日本 *"_qs,
    };
    // All the previews must be ready at the same time for the checks below, so each teammate needs
    // a slot.
    m_host->setSetting(u"slots"_qs, int(teammates.size()));
    for (const QString& teammate : teammates)
        QVERIFY(submit(teammate, u"main"_qs));
    for (const QString& teammate : teammates) {
        const auto job = m_host->waitForState(teammate, u"ready"_qs);
        QVERIFY2(job, qPrintable(teammate));
        QCOMPARE(job->value(u"teammate"_qs).toString(), teammate);
        const quint16 port = quint16(job->value(u"port"_qs).toInt());
        QCOMPARE(loopbackGet(port, u"/built-for.txt"_qs).body, teammate.toUtf8() + '\n');
    }
    QVERIFY(!QFile::exists(marker()));
    // A relative "touch owned" would put its file wherever the shell happened to run, so the state
    // directory is checked as well as the fixture's own.
    QVERIFY(!QFile::exists(m_host->stateDir() + u"/owned"_qs));
    // Worktrees are named by a digest, never by the name.
    for (const QString& entry : QDir(m_host->stateDir() + u"/worktrees"_qs)
                                    .entryList(QDir::NoDotAndDotDot | QDir::AllEntries))
        QVERIFY2(QRegularExpression(u"^[0-9a-f]+$"_qs).match(entry).hasMatch(), qPrintable(entry));
    // Stopping by the name with the substitution must match exactly that job, which leaves 5 of
    // the 6.
    QCOMPARE(tool({u"stop"_qs, teammates.at(1)}).reply.value(u"ok"_qs), QJsonValue(true));
    QTRY_VERIFY(!m_host->jobOf(teammates.at(1)));
    QCOMPARE(m_host->jobs().size(), teammates.size() - 1);
}

void TestHostTool::hostileBranchesAreRefused_data() {
    QTest::addColumn<QString>("branch");
    QTest::addRow("option") << u"--upload-pack=touch owned"_qs;
    QTest::addRow("leading dash") << u"-main"_qs;
    QTest::addRow("substitution") << u"main$(touch owned)"_qs;
    QTest::addRow("backticks") << u"`touch owned`"_qs;
    QTest::addRow("quotes") << u"main'\"; touch owned"_qs;
    QTest::addRow("newline") << u"main\ntouch owned"_qs;
    QTest::addRow("blank") << u"main branch"_qs;
    // The argument is present but empty, so the reply must call it no branch name and not fall
    // back to the usage text given when the argument is missing.
    QTest::addRow("empty") << QString();
    // These pass the app's rule, and only git's own check refuses them.
    QTest::addRow("two dots") << u".."_qs;
    QTest::addRow("lock suffix") << u"x.lock"_qs;
    QTest::addRow("double slash") << u"a//b"_qs;
}

// The refusal has to come from submit itself, before anything is queued; the empty job list proves
// that the worker never gets to see the name.
void TestHostTool::hostileBranchesAreRefused() {
    QFETCH(QString, branch);
    const HostToolFixture::Run run = tool({u"submit"_qs, u"ana"_qs, branch});
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(run.reply.value(u"ok"_qs), QJsonValue(false));
    QVERIFY(run.reply.value(u"message"_qs).toString().contains(u"not a branch name"_qs));
    QVERIFY(m_host->jobs().isEmpty());
    QVERIFY(!QFile::exists(marker()));
    // This relative path means the working directory of the test program, where a child process
    // that inherits it would leave the file.
    QVERIFY(!QFile::exists(u"owned"_qs));
}

void TestHostTool::concurrentCommandsLoseNothing() {
    // Ten teammates submit once, one teammate submits five times, and ten status requests run
    // meanwhile, all at the same moment.
    std::vector<std::unique_ptr<QProcess>> runs;
    // QProcess cannot be copied or moved, so each one lives behind a pointer. start() returns
    // without waiting for the process to end, which is what lets all 25 commands overlap.
    auto start = [&](const QStringList& arguments) {
        auto process = std::make_unique<QProcess>();
        process->setProcessEnvironment(m_host->environment());
        process->start(HostToolFixture::toolPath(), arguments);
        runs.push_back(std::move(process));
    };
    for (int i = 0; i < 10; ++i) {
        start({u"submit"_qs, QStringLiteral("mate %1").arg(i), u"main"_qs});
        start({u"status"_qs});
    }
    for (int i = 0; i < 5; ++i)
        start({u"submit"_qs, u"eager"_qs, u"feature/sunrise"_qs});
    for (const auto& process : runs) {
        QVERIFY(process->waitForFinished(60000));
        QVERIFY2(process->exitCode() == 0, process->readAllStandardError().constData());
        const QJsonDocument reply = QJsonDocument::fromJson(process->readAllStandardOutput());
        QCOMPARE(reply.object().value(u"ok"_qs), QJsonValue(true));
    }
    const QList<QJsonObject> jobs = m_host->jobs();
    QSet<QString> teammates, ids;
    for (const QJsonObject& job : jobs) {
        teammates << job.value(u"teammate"_qs).toString();
        ids << job.value(u"id"_qs).toString();
    }
    // Ten mates and one eager teammate make 11 jobs: each of the five submits by eager replaces
    // the one before, so only one of them may remain. A lost update would lower the count, a
    // missed replacement would raise it.
    QCOMPARE(jobs.size(), 11);
    QCOMPARE(teammates.size(), 11);
    QCOMPARE(ids.size(), 11);
    QVERIFY(teammates.contains(u"eager"_qs));
    // Queue places run 1, 2, ... without gaps or repeats.
    QList<int> positions;
    for (const QJsonObject& job : jobs)
        if (job.contains(u"position"_qs))
            positions << job.value(u"position"_qs).toInt();
    // Jobs that have left the queue carry no position, so there may be fewer than 11 here. Those
    // that remain must be listed in queue order.
    for (int i = 0; i < positions.size(); ++i)
        QCOMPARE(positions.at(i), i + 1);
    QVERIFY(m_host->workerPid() != 0);
}

void TestHostTool::killedWorkerIsReplacedAndTheBuildRedone() {
    // The build waits for a go-ahead file, so the worker can be killed in the middle of it.
    m_host->setSetting(u"build"_qs,
                       u"echo $$ >> \"$HOSTTOOL_TEST_DIR/pids\"; "
                       "while [ ! -f \"$HOSTTOOL_TEST_DIR/go\" ]; do sleep 0.05; done"_qs);
    QVERIFY(submit(u"ana"_qs, u"main"_qs));
    const auto building = m_host->waitForState(u"ana"_qs, u"building"_qs);
    QVERIFY(building);
    const qint64 first = m_host->workerPid();
    QVERIFY(first != 0);
    QFile pids(m_host->directory() + u"/pids"_qs);
    QTRY_VERIFY(pids.exists() && pids.size() > 0);
    QVERIFY(pids.open(QIODevice::ReadOnly));
    // The text is a number only while the file has a single line. It is read before the worker is
    // killed because the repeated build appends a second id.
    const qint64 step = pids.readAll().trimmed().toLongLong();
    pids.close();

    // SIGKILL cannot be caught, so the worker gets no chance to end its build step, which stays
    // behind as an orphan.
    QCOMPARE(::kill(static_cast<pid_t>(first), SIGKILL), 0);
    QTRY_VERIFY(!processAlive(first) || m_host->workerPid() != first);
    // The next status notices and starts another worker, which ends the orphaned step and
    // builds the job again.
    const auto replaced = [&] {
        // Called for its effect and not for its result: asking for the jobs is what gets the dead
        // worker noticed and replaced.
        m_host->jobs();
        const qint64 worker = m_host->workerPid();
        return worker != 0 && worker != first;
    };
    QTRY_VERIFY_WITH_TIMEOUT(replaced(), 10000);
    // The go-ahead file does not exist yet, so the old step would loop on for ever and can only
    // have been ended from outside.
    QTRY_VERIFY_WITH_TIMEOUT(!processAlive(step), 10000);
    QVERIFY(m_host->waitForState(u"ana"_qs, u"building"_qs));
    QFile go(m_host->directory() + u"/go"_qs);
    QVERIFY(go.open(QIODevice::WriteOnly));
    go.close();
    const auto ready = m_host->waitForState(u"ana"_qs, u"ready"_qs);
    QVERIFY(ready);
    // The same id shows that the interrupted job was taken up again and not submitted as a new
    // one.
    QCOMPARE(ready->value(u"id"_qs), building->value(u"id"_qs));
}

void TestHostTool::logShowsTheLastBuild() {
    // The recipe writes one opening line and 300 numbered ones to standard output, then one line
    // to standard error, and fails. With the closing failure line that makes at least 303 lines,
    // enough to push the opening line out of the last 200.
    m_host->setSetting(u"build"_qs, u"echo 'to the log'; i=0; while [ $i -lt 300 ]; do "
                                    "echo \"line $i\"; i=$((i+1)); done; "
                                    "echo 'to stderr' >&2; exit 1"_qs);
    QVERIFY(submit(u"ana"_qs, u"feature/night"_qs));
    QVERIFY(m_host->waitForState(u"ana"_qs, u"failed"_qs));
    // The worker records the failure first and writes the step's errors and the failure line
    // to the log just after: wait for the line that ends the build.
    HostToolFixture::Run log;
    QStringList lines;
    const auto logEnded = [&] {
        log = tool({u"log"_qs, u"ana"_qs});
        lines = log.reply.value(u"log"_qs).toString().split(u'\n');
        // A failing command ends the wait at once, so that the exit status check below reports it
        // without a 10-second delay. split() returns at least one element even for an empty log,
        // so last() always has something to read.
        return log.exitCode != 0 || lines.last().startsWith(u"== failed"_qs);
    };
    QTRY_VERIFY2_WITH_TIMEOUT(logEnded(), qPrintable(lines.join(u'\n').right(400)), 10000);
    QCOMPARE(log.exitCode, 0);
    QCOMPARE(log.reply.value(u"ok"_qs), QJsonValue(true));
    // The last 200 lines: the start of the build is cut off, its end is there in order.
    QCOMPARE(lines.size(), 200);
    QVERIFY(!lines.contains(u"to the log"_qs));
    QCOMPARE(lines.last(), u"== failed: to stderr"_qs);
    QVERIFY(lines.indexOf(u"line 299"_qs) < lines.indexOf(u"to stderr"_qs));
}

void TestHostTool::replyCarriesSlotsExpiryAndEstimates() {
    m_host->setSetting(u"slots"_qs, 2);
    m_host->setSetting(u"previewIdleMinutes"_qs, 10);
    // One recipe for all, so that Ana's build counts for the others' estimates.
    m_host->setSetting(u"build"_qs, u"[ \"$TESSIK_TEAMMATE\" != ben ] || sleep 30"_qs);
    QVERIFY(submit(u"ana"_qs, u"main"_qs));
    const qint64 before = QDateTime::currentSecsSinceEpoch();
    const auto ready = m_host->waitForState(u"ana"_qs, u"ready"_qs);
    QVERIFY(ready);
    QVERIFY(!ready->contains(u"estimatedSeconds"_qs));
    const qint64 expires = ready->value(u"expiresAt"_qs).toInteger();
    QVERIFY2(expires >= before + 600 && expires <= QDateTime::currentSecsSinceEpoch() + 600,
             qPrintable(QString::number(expires - before)));
    QCOMPARE(tool({u"status"_qs}).reply.value(u"slots"_qs), QJsonValue(2));
    // The names the apps show are the owner's to set (the demo host names itself); unset, the
    // reply leaves them out.
    const QJsonObject demo = tool({u"status"_qs}).reply;
    QCOMPARE(demo.value(u"label"_qs), QJsonValue(u"local build host"_qs));
    QCOMPARE(demo.value(u"appName"_qs), QJsonValue(u"the demo app"_qs));
    m_host->setSetting(u"label"_qs, {});
    m_host->setSetting(u"appName"_qs, {});
    QVERIFY(!tool({u"status"_qs}).reply.contains(u"label"_qs));
    QVERIFY(!tool({u"status"_qs}).reply.contains(u"appName"_qs));
    m_host->setSetting(u"label"_qs, u" Build box "_qs);
    m_host->setSetting(u"appName"_qs, u"Kestrel"_qs);
    const QJsonObject named = tool({u"status"_qs}).reply;
    QCOMPARE(named.value(u"label"_qs), QJsonValue(u"Build box"_qs));
    QCOMPARE(named.value(u"appName"_qs), QJsonValue(u"Kestrel"_qs));

    // `keep` starts the idle time afresh.
    QTRY_VERIFY_WITH_TIMEOUT(tool({u"keep"_qs, u"ana"_qs}).reply.value(u"ok"_qs).toBool() &&
                                 m_host->jobOf(u"ana"_qs)->value(u"expiresAt"_qs).toInteger() >
                                     expires,
                             5000);

    // Ana's build is on record now: the next ones get estimates, the queued one the longer.
    QVERIFY(submit(u"ben"_qs, u"main"_qs));
    QVERIFY(submit(u"cleo"_qs, u"main"_qs));
    const auto building = m_host->waitForState(u"ben"_qs, u"building"_qs);
    QVERIFY(building);
    const auto queued = m_host->jobOf(u"cleo"_qs);
    QVERIFY(queued);
    QVERIFY(building->value(u"estimatedSeconds"_qs).isDouble());
    QVERIFY(queued->value(u"estimatedSeconds"_qs).toInteger() >
            building->value(u"estimatedSeconds"_qs).toInteger());
    QVERIFY(!m_host->jobOf(u"ana"_qs)->contains(u"estimatedSeconds"_qs));
}

// The tests need an event loop but no window system, so a QCoreApplication is enough. The class
// with Q_OBJECT is declared in a .cpp file, which is why its moc output has to be included at the
// very end.
QTEST_GUILESS_MAIN(TestHostTool)
#include "tst_hosttool.moc"
