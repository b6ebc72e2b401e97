/*
 * Runs the host tool's background worker through crashes, orderly stops, a full disk, slow
 * deletions and settings edits, and checks what it leaves in the job list, in the process table
 * and on loopback ports. Tests submit jobs with the tool itself, then wait for a job state before
 * they interfere. Builds that must be caught halfway poll for a `go` file, so a test holds a job
 * in `building` until goAhead() creates it. Process checks read /proc, and stored process groups
 * are read or forged directly in the worker's SQLite file. The fixture is rebuilt for each test;
 * cleanup stops the worker before the folders beneath it go away.
 */
#include "tests/support/HostToolFixture.h"
#include "tests/support/ProcessStatus.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QThread>
#include <QtTest>

#include <csignal>
#include <memory>
#include <unistd.h>

/// The host tool's worker under faults: slow file work, a full disk, stops, restarts and
/// changes to its configuration. Real git, real child processes, previews on loopback.
class TestHostWorker : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();

    void slowFileWorkLeavesCommandsQuick();
    void fullDiskNeitherStrandsJobsNorSpins();
    void stoppedWorkerRequeuesBuildsAndRemovesPreviews();
    void restartOfTheMachineLeavesRecordedGroupsAlone();
    void buildInterruptedTwiceFails();
    void configurationChangesReachTheRunningWorker();
    void recordedGroupsOfOthersAreNeverSignalled_data();
    void recordedGroupsOfOthersAreNeverSignalled();

private:
    // True when the tool both exits with 0 and answers ok; the job is then accepted, not yet
    // built.
    bool submit(const QString& teammate, const QString& branch) const;
    // The folder the worker builds this teammate's branch in; the tests use it to plant files
    // there beforehand and to look at what a build wrote.
    QString worktreeOf(const QString& teammate) const;
    /// Runs `arguments` in `count` tools at once; returns the slowest answer in ms, or -1 when
    /// one fails.
    qint64 slowestOf(const QList<QStringList>& commands) const;
    // Replaces the setting `key` with a step that blocks until goAhead(). Call it before the
    // submit whose step is to be held.
    void waitForGoAheadIn(const QString& key) const;
    /// Kills the worker outright, as a crash would, leaving its processes behind.
    qint64 killWorker() const;
    /// The job row of `teammate` as stored: pgid and state.
    std::optional<qint64> storedGroup(const QString& teammate) const;
    // Runs one statement on the worker's own database file and leaves the first column of the
    // first row in m_lastValue, or a null value when there is no row, as after an UPDATE.
    bool sql(const QString& statement, const QVariantList& values) const;
    void goAhead() const;

    std::unique_ptr<HostToolFixture> m_host;
    // Non-empty only while a test has its own file system mounted over the state folder; cleanup()
    // takes it as the order to unmount.
    QString m_mount;
    // Mutable because sql() is const. It is meaningful only after an sql() call that returned
    // true.
    mutable QVariant m_lastValue;
};

namespace {
/// A shell line that waits until the test goes ahead (goAhead()).
const QString untilGoAhead = u"while [ ! -f \"$HOSTTOOL_TEST_DIR/go\" ]; do sleep 0.05; done"_qs;

/// utime + stime of `pid`, in clock ticks.
qint64 cpuTicks(qint64 pid) {
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray text = stat.readAll();
    // The command name stands in parentheses and may hold spaces or a `)` itself, so fields are
    // counted from behind the last one. For `42 (my app) S 1 ...` index 0 is `S` and index 1 the
    // parent `1`; utime and stime, fields 14 and 15 of the whole line, are then at 11 and 12.
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    return fields.value(11).toLongLong() + fields.value(12).toLongLong();
}

// Counts children that have ended but that `pid` has not yet waited for. A worker that keeps
// starting processes without reaping them shows up here as a growing number.
int zombieChildrenOf(qint64 pid) {
    int zombies = 0;
    for (const QString& entry : QDir(u"/proc"_qs).entryList(QDir::Dirs)) {
        QFile stat(u"/proc/"_qs + entry + u"/stat"_qs);
        // Not each folder in /proc is a process, and a process can end between the listing and
        // this open; both are passed over.
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray text = stat.readAll();
        const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
        if (fields.value(1).toLongLong() == pid && fields.value(0) == "Z")
            ++zombies;
    }
    return zombies;
}

// A zombie counts as dead: it has ended and merely waits for its parent to collect it. Zero and
// negative ids are refused, since they name no single process.
bool processAlive(qint64 pid) {
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (pid <= 0 || !stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray text = stat.readAll();
    return text.mid(text.lastIndexOf(')') + 2, 1) != "Z";
}

/// A process of someone else's, leading a group of its own.
std::unique_ptr<QProcess> startStranger() {
    auto stranger = std::make_unique<QProcess>();
    // setsid forks only if it already leads a process group. A child of QProcess does not, so it
    // becomes `sleep` in place, and processId() is both the id of that process and the id of its
    // new group.
    stranger->start(u"setsid"_qs, {u"sleep"_qs, u"60"_qs});
    if (!stranger->waitForStarted())
        return nullptr;
    return stranger;
}

} // namespace

void TestHostWorker::init() {
    m_host = std::make_unique<HostToolFixture>();
    QString error;
    QVERIFY2(m_host->setUp(&error), qPrintable(error));
}

void TestHostWorker::cleanup() {
    // The order matters: the worker has its database and log in the state folder, so it is stopped
    // before that folder is unmounted, and the fixture goes last.
    m_host->stopWorker();
    if (!m_mount.isEmpty()) {
        QFile log(m_mount + u"/worker.log"_qs);
        // With SHOWLOG set, the log is printed now, because it disappears with the mounted file
        // system.
        if (qEnvironmentVariableIsSet("SHOWLOG") && log.open(QIODevice::ReadOnly))
            qWarning().noquote() << log.readAll();
        // The lazy unmount succeeds even if a leftover process still has a file open there.
        // std::exchange empties m_mount in the same step, so the next test's cleanup does not
        // unmount again.
        QProcess::execute(u"umount"_qs, {u"-l"_qs, std::exchange(m_mount, {})});
    }
    m_host.reset();
}

bool TestHostWorker::submit(const QString& teammate, const QString& branch) const {
    const HostToolFixture::Run run = m_host->run({u"submit"_qs, teammate, branch});
    // Both checks are needed: the tool can exit with 0 and still answer `ok: false`, as it does
    // for a refused branch name.
    if (run.exitCode != 0 || !run.reply.value(u"ok"_qs).toBool()) {
        qWarning() << "submit failed:" << run.out << run.err;
        return false;
    }
    return true;
}

QString TestHostWorker::worktreeOf(const QString& teammate) const {
    // Twenty hex digits are the first 10 bytes of the SHA-256 of the UTF-8 name. This has to match
    // the worker's own naming, or the tests would plant and look for files in a folder it does not
    // use.
    const QByteArray digest =
        QCryptographicHash::hash(teammate.toUtf8(), QCryptographicHash::Sha256).toHex().left(20);
    return m_host->stateDir() + u"/worktrees/"_qs + QString::fromLatin1(digest);
}

qint64 TestHostWorker::slowestOf(const QList<QStringList>& commands) const {
    std::vector<std::unique_ptr<QProcess>> tools;
    // Each entry is -1 while its tool runs, -2 once it failed and otherwise its time in ms. The
    // waiting loop ends when no -1 is left.
    QList<qint64> took(commands.size(), -1);
    QElapsedTimer clock;
    clock.start();
    // All tools are started before the first is waited for, so they compete for the database. They
    // share one clock, so a time includes the starting of the tools before it.
    for (qsizetype i = 0; i < commands.size(); ++i) {
        auto tool = std::make_unique<QProcess>();
        tool->setProcessEnvironment(m_host->environment());
        QObject::connect(tool.get(), &QProcess::finished, tool.get(),
                         [&took, &clock, i](int code, QProcess::ExitStatus status) {
                             took[i] =
                                 code == 0 && status == QProcess::NormalExit ? clock.elapsed() : -2;
                         });
        tool->start(HostToolFixture::toolPath(), commands.at(i));
        tools.push_back(std::move(tool));
    }
    QDeadlineTimer deadline(60000);
    // The `finished` handlers run from this event loop; a plain sleep would leave the entries at
    // -1. A tool that could not be started emits no `finished`, so it keeps its -1 until the
    // deadline and makes the whole round fail.
    while (took.contains(-1) && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    qint64 slowest = 0;
    for (const qint64 ms : took) {
        if (ms < 0)
            return -1;
        slowest = std::max(slowest, ms);
    }
    return slowest;
}

void TestHostWorker::waitForGoAheadIn(const QString& key) const {
    // A held `build` goes on to `true` and succeeds without making anything. A held `launch` must
    // end in a server on the port it was given, and `exec` lets that server take the shell's
    // place, so the recorded process is the server itself.
    m_host->setSetting(
        key, untilGoAhead + u"; "_qs +
                 (key == u"launch"_qs
                      ? u"exec python3 -m http.server --bind 127.0.0.1 \"$TESSIK_PORT\""_qs
                      : u"true"_qs));
}

// The file stays, so later steps with the same wait pass straight through until a test removes it.
void TestHostWorker::goAhead() const {
    QFile go(m_host->directory() + u"/go"_qs);
    QVERIFY(go.open(QIODevice::WriteOnly));
}

void TestHostWorker::slowFileWorkLeavesCommandsQuick() {
    // A stale worktree of many files, which the next build of its teammate removes first.
    QVERIFY(m_host->run({u"status"_qs}).exitCode == 0);
    const QString stale = worktreeOf(u"big"_qs);
    // 100 folders of 1000 empty files make 100000 files, so that deleting them takes long enough
    // for rounds of commands to fall within it.
    for (int folder = 0; folder < 100; ++folder) {
        const QString path = stale + QStringLiteral("/d%1").arg(folder);
        QVERIFY(QDir().mkpath(path));
        for (int file = 0; file < 1000; ++file)
            QVERIFY(QFile(path + QStringLiteral("/f%1").arg(file)).open(QIODevice::WriteOnly));
    }
    QVERIFY(submit(u"big"_qs, u"main"_qs));

    // Ten status and ten submit commands, 20 to a round. The submits need the database for
    // writing, which makes them the ones a long transaction would hold up.
    QList<QStringList> commands;
    for (int i = 0; i < 10; ++i)
        commands << QStringList{u"status"_qs}
                 << QStringList{u"submit"_qs, QStringLiteral("mate %1").arg(i), u"main"_qs};
    // The build checks the worktree out again at the same place, so watch the stale folders.
    const auto staleLeft = [&] {
        int left = 0;
        for (int folder = 0; folder < 100; ++folder)
            left += QFileInfo::exists(stale + QStringLiteral("/d%1").arg(folder));
        return left;
    };
    // Rounds of commands started once the removal is under way: while the worker holds the
    // database for it, a `submit` waits until it is done, so a round that is answered with stale
    // folders still left shows that the removal runs outside the transaction. How long the
    // rounds took is printed, not judged: the machine's load decides that.
    int answeredDuringRemoval = 0;
    QDeadlineTimer deadline(180000);
    while (staleLeft() > 0 && !deadline.hasExpired()) {
        // Taken before the round: with all 100 folders still there the removal may not have begun,
        // and such a round proves nothing.
        const bool underWay = staleLeft() < 100;
        const qint64 slowest = slowestOf(commands);
        QVERIFY(slowest >= 0);
        // Counted only if the removal had begun before the round and was unfinished after it, for
        // example 80 folders left at the start and 35 at the end. Then the answers surely came
        // while it ran.
        if (underWay && staleLeft() > 0) {
            ++answeredDuringRemoval;
            qInfo("20 commands answered during the removal, the slowest in %lld ms", slowest);
        }
    }
    QVERIFY(answeredDuringRemoval > 0);
    QVERIFY(m_host->waitForState(u"big"_qs, u"ready"_qs));
}

void TestHostWorker::fullDiskNeitherStrandsJobsNorSpins() {
    // A small file system of its own for the state folder.
    m_mount = m_host->stateDir();
    // The mount point has to exist, and the mount has to come before the first submit, or the
    // worker's database would lie hidden beneath it.
    QVERIFY(QDir().mkpath(m_mount));
    if (QProcess::execute(u"mount"_qs, {u"-t"_qs, u"tmpfs"_qs, u"-o"_qs, u"size=4m"_qs, u"tmpfs"_qs,
                                        m_mount}) != 0) {
        // Nothing was mounted, so cleanup() must not try to unmount.
        m_mount.clear();
        QSKIP("cannot mount a small file system here (needs root)");
    }
    // Ana's build fills the disk once it may; Ben's waits behind it.
    m_host->setSetting(u"build"_qs, u"if [ \"$TESSIK_TEAMMATE\" = ana ]; then "_qs + untilGoAhead +
                                        u"; cat /dev/zero > fill; fi"_qs);
    QVERIFY(submit(u"ana"_qs, u"main"_qs));
    QVERIFY(m_host->waitForState(u"ana"_qs, u"building"_qs));
    QVERIFY(submit(u"ben"_qs, u"feature/night"_qs));
    // Kept to show at the end that this same worker lived through the full disk, not a successor.
    const qint64 worker = m_host->workerPid();
    QVERIFY(worker != 0);
    // The baseline is read before the disk fills, with one build already running.
    const int descriptors = openDescriptorCount(worker);
    goAhead();
    // Over 1 MiB of the 4 MiB is written, so the build has passed its wait and the disk is about
    // to be full.
    QTRY_VERIFY(QFileInfo(worktreeOf(u"ana"_qs) + u"/fill"_qs).size() > 1024 * 1024);

    // The worker meets the full disk for a while: it must neither spin nor pile up processes,
    // and never have two builds at once.
    const qint64 cpuBefore = cpuTicks(worker);
    QElapsedTimer wall;
    wall.start();
    int mostBuilding = 0;
    while (wall.elapsed() < 4000) {
        int building = 0;
        for (const QJsonObject& job : m_host->jobs()) {
            const QString state = job.value(u"state"_qs).toString();
            // These three states are the ones in which a job occupies the builder; a queued or
            // ready job adds 0.
            building +=
                state == u"fetching"_qs || state == u"building"_qs || state == u"launching"_qs;
        }
        mostBuilding = std::max(mostBuilding, building);
        QThread::msleep(100); // a sample every 100 ms of the window its CPU share is measured over
    }
    // Ticks divided by ticks per second give CPU seconds, which are then divided by the seconds
    // elapsed. With 100 ticks per second, 40 ticks over 4 seconds are 0.4 / 4 = 0.1, while a
    // spinning worker would come near 1.
    const double share = double(cpuTicks(worker) - cpuBefore) / double(sysconf(_SC_CLK_TCK)) /
                         (double(wall.elapsed()) / 1000.0);
    QVERIFY2(share < 0.5, qPrintable(QStringLiteral("worker busy %1 of the time").arg(share)));
    // A child may just have ended when the sample is taken, so a couple of zombies are tolerated,
    // and likewise a few extra descriptors below.
    QVERIFY(zombieChildrenOf(worker) <= 2);
    QVERIFY2(
        openDescriptorCount(worker) <= descriptors + 8,
        qPrintable(QStringLiteral("%1 -> %2").arg(descriptors).arg(openDescriptorCount(worker))));
    QVERIFY(mostBuilding <= 1);

    // Space returns: the same worker records Ana's failure and builds Ben's preview.
    QVERIFY(QFile::remove(worktreeOf(u"ana"_qs) + u"/fill"_qs));
    // `cat` stops with an error when the disk is full and is the last command of Ana's step, so
    // her build fails. That result could not be stored until the file was removed.
    const auto failed = m_host->waitForState(u"ana"_qs, u"failed"_qs);
    QVERIFY(failed);
    QVERIFY(!failed->value(u"message"_qs).toString().isEmpty());
    const auto ready = m_host->waitForState(u"ben"_qs, u"ready"_qs);
    QVERIFY(ready);
    QCOMPARE(loopbackGet(quint16(ready->value(u"port"_qs).toInt())).status, 200);
    QCOMPARE(m_host->workerPid(), worker);
    QVERIFY(zombieChildrenOf(worker) <= 2);
}

qint64 TestHostWorker::killWorker() const {
    const qint64 worker = m_host->workerPid();
    // SIGKILL cannot be caught, so the worker has no chance to requeue jobs or end its children.
    // The result is 0 when there was no worker to kill.
    if (worker == 0 || ::kill(pid_t(worker), SIGKILL) != 0)
        return 0;
    QDeadlineTimer deadline(10000);
    // Waits until the fixture stops reporting this worker, so that what the caller does next meets
    // its successor or none.
    while (m_host->workerPid() == worker && !deadline.hasExpired())
        QThread::msleep(20);
    return worker;
}

bool TestHostWorker::sql(const QString& statement, const QVariantList& values) const {
    bool ok = false;
    {
        // The inner block destroys the query and the handle before removeDatabase(), because Qt
        // requires that a connection is no longer in use when it is removed. The name `test` is
        // then free for the next call.
        QSqlDatabase db = QSqlDatabase::addDatabase(u"QSQLITE"_qs, u"test"_qs);
        db.setDatabaseName(m_host->stateDir() + u"/jobs.sqlite"_qs);
        if (db.open()) {
            QSqlQuery query(db);
            query.prepare(statement);
            for (const QVariant& value : values)
                query.addBindValue(value);
            ok = query.exec();
            m_lastValue = query.next() ? query.value(0) : QVariant();
        }
    }
    QSqlDatabase::removeDatabase(u"test"_qs);
    return ok;
}

std::optional<qint64> TestHostWorker::storedGroup(const QString& teammate) const {
    // The newest job has the highest seq. A missing row and a NULL pgid both give nullopt, so
    // callers can read nullopt as `no group is recorded`.
    if (!sql(u"SELECT pgid FROM jobs WHERE teammate = ? ORDER BY seq DESC LIMIT 1"_qs,
             {teammate}) ||
        m_lastValue.isNull())
        return std::nullopt;
    return m_lastValue.toLongLong();
}

void TestHostWorker::stoppedWorkerRequeuesBuildsAndRemovesPreviews() {
    // One build line gives three outcomes: ben waits for the go file, cleo fails with a message,
    // and ana matches no case and succeeds at once. The stop then meets a failed job, a live
    // preview and a running build together.
    m_host->setSetting(u"build"_qs, u"case \"$TESSIK_TEAMMATE\" in ben) "_qs + untilGoAhead +
                                        u";; cleo) echo 'cleo broke it' >&2; exit 3;; esac"_qs);
    QVERIFY(submit(u"cleo"_qs, u"main"_qs));
    QVERIFY(m_host->waitForState(u"cleo"_qs, u"failed"_qs));
    QVERIFY(submit(u"ana"_qs, u"main"_qs));
    const auto ready = m_host->waitForState(u"ana"_qs, u"ready"_qs);
    QVERIFY(ready);
    QVERIFY(submit(u"ben"_qs, u"feature/night"_qs));
    const auto building = m_host->waitForState(u"ben"_qs, u"building"_qs);
    QVERIFY(building);
    const std::optional<qint64> step = storedGroup(u"ben"_qs);
    QVERIFY(step);

    // An orderly stop: what the worker leaves is the queue it would go on with.
    const qint64 worker = m_host->workerPid();
    QCOMPARE(::kill(pid_t(worker), SIGTERM), 0);
    QTRY_COMPARE_WITH_TIMEOUT(m_host->workerPid(), 0, 10000);
    const HostToolFixture::Run status = m_host->run({u"status"_qs});
    // A QMap keeps its keys sorted, so the comparison below does not depend on the order of the
    // reply. Ana is absent because her preview ended with the worker.
    QMap<QString, QJsonObject> jobs;
    for (const QJsonValue& job : status.reply.value(u"jobs"_qs).toArray())
        jobs.insert(job[u"teammate"_qs].toString(), job.toObject());
    QCOMPARE(jobs.keys(), (QStringList{u"ben"_qs, u"cleo"_qs}));
    QCOMPARE(jobs[u"ben"_qs][u"state"_qs].toString(), u"queued"_qs);
    // The same id shows that the interrupted job itself went back to the queue, not a new one in
    // its place.
    QCOMPARE(jobs[u"ben"_qs][u"id"_qs], building->value(u"id"_qs));
    QCOMPARE(jobs[u"cleo"_qs][u"state"_qs].toString(), u"failed"_qs);
    QCOMPARE(jobs[u"cleo"_qs][u"message"_qs].toString(), u"cleo broke it"_qs);
    // A status of 0 means that no HTTP answer came: the preview's server is gone, not merely its
    // row.
    QCOMPARE(loopbackGet(quint16(ready->value(u"port"_qs).toInt())).status, 0);
    QVERIFY(!processAlive(*step));

    // The next worker builds the queued job again.
    goAhead();
    QVERIFY(m_host->waitForState(u"ben"_qs, u"ready"_qs));
}

void TestHostWorker::restartOfTheMachineLeavesRecordedGroupsAlone() {
    waitForGoAheadIn(u"build"_qs);
    // Ana's preview and Ben's build are to exist side by side, so that one group of each kind is
    // on record when the worker dies.
    m_host->setSetting(u"slots"_qs, 2);
    goAhead();
    QVERIFY(submit(u"ana"_qs, u"main"_qs));
    const auto ready = m_host->waitForState(u"ana"_qs, u"ready"_qs);
    QVERIFY(ready);
    // Ana's build has passed; without the file Ben's build waits again and can be caught in
    // `building`.
    QVERIFY(QFile::remove(m_host->directory() + u"/go"_qs));
    QVERIFY(submit(u"ben"_qs, u"main"_qs));
    QVERIFY(m_host->waitForState(u"ben"_qs, u"building"_qs));
    const std::optional<qint64> preview = storedGroup(u"ana"_qs);
    const std::optional<qint64> step = storedGroup(u"ben"_qs);
    QVERIFY(preview && step);
    QVERIFY(killWorker());

    // As after a restart: the recorded groups name no process of ours, whatever has the id.
    QFile boot(m_host->stateDir() + u"/boot"_qs);
    QVERIFY(boot.open(QIODevice::WriteOnly | QIODevice::Truncate));
    boot.write("an earlier boot");
    boot.close();
    const auto failed = m_host->waitForState(u"ana"_qs, u"failed"_qs);
    QVERIFY(failed);
    QCOMPARE(failed->value(u"message"_qs).toString(), u"The preview stopped."_qs);
    QVERIFY(m_host->waitForState(u"ben"_qs, u"building"_qs));
    // Ben's job is built anew under a new group, and the old id is no longer the recorded one.
    QTRY_VERIFY(storedGroup(u"ben"_qs) && storedGroup(u"ben"_qs) != step);
    // Both old groups still run although the new worker has dealt with their jobs, so it did not
    // signal them. The test ends them itself afterwards; a negative id addresses a whole group.
    QVERIFY(processAlive(*preview));
    QVERIFY(processAlive(*step));
    ::kill(pid_t(-*preview), SIGKILL);
    ::kill(pid_t(-*step), SIGKILL);
}

void TestHostWorker::buildInterruptedTwiceFails() {
    waitForGoAheadIn(u"build"_qs);
    QVERIFY(submit(u"ana"_qs, u"main"_qs));
    QVERIFY(m_host->waitForState(u"ana"_qs, u"building"_qs));
    QVERIFY(killWorker());
    // The next status starts another worker, which builds the job once more.
    QTRY_VERIFY_WITH_TIMEOUT(m_host->jobs().size() == 1 && m_host->workerPid() != 0, 10000);
    // The go file is never created here, so the second attempt blocks as well and the second kill
    // is sure to land in the middle of a build.
    QVERIFY(m_host->waitForState(u"ana"_qs, u"building"_qs));
    QVERIFY(killWorker());
    const auto failed = m_host->waitForState(u"ana"_qs, u"failed"_qs);
    QVERIFY(failed);
    QCOMPARE(failed->value(u"message"_qs).toString(),
             u"The build was interrupted twice because the build host's worker stopped "
             "unexpectedly. Submit it again."_qs);
}

void TestHostWorker::configurationChangesReachTheRunningWorker() {
    // The word written tells which version of the setting a build ran with, and the file is named
    // after the teammate, so the two builds do not overwrite each other.
    m_host->setSetting(u"build"_qs, u"echo one > \"$HOSTTOOL_TEST_DIR/$TESSIK_TEAMMATE\""_qs);
    QVERIFY(submit(u"ana"_qs, u"main"_qs));
    const auto ana = m_host->waitForState(u"ana"_qs, u"ready"_qs);
    QVERIFY(ana);
    const qint64 worker = m_host->workerPid();
    m_host->setSetting(u"build"_qs, u"echo two > \"$HOSTTOOL_TEST_DIR/$TESSIK_TEAMMATE\""_qs);
    QVERIFY(submit(u"ben"_qs, u"main"_qs));
    QVERIFY(m_host->waitForState(u"ben"_qs, u"ready"_qs));
    // An unchanged pid rules out that the new setting was picked up by a restart.
    QCOMPARE(m_host->workerPid(), worker);
    const auto contents = [&](const QString& name) {
        QFile file(m_host->directory() + u'/' + name);
        // A missing file reads as empty, which matches neither expected text.
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    };
    QCOMPARE(contents(u"ana"_qs), QByteArray("one\n"));
    QCOMPARE(contents(u"ben"_qs), QByteArray("two\n"));

    // A configuration that cannot be used is noted, and the worker goes on with the last one.
    m_host->setRawSetting(u"slots"_qs, u"slots=none"_qs);
    QTRY_VERIFY_WITH_TIMEOUT(QString::fromUtf8(contents(u"host-state/worker.log"_qs))
                                 .contains(u"keeping the previous configuration"_qs),
                             10000);
    QCOMPARE(m_host->workerPid(), worker);
    // Ana's preview still answers, so the rejected settings did not cost a running job.
    QCOMPARE(loopbackGet(quint16(ana->value(u"port"_qs).toInt())).status, 200);
}

void TestHostWorker::recordedGroupsOfOthersAreNeverSignalled_data() {
    QTest::addColumn<QString>("waitFor");
    QTest::addColumn<bool>("ended");
    // An empty value stands for a job that has already ended: there is no state to wait for, just
    // the recorded group to be cleared.
    QTest::addColumn<QString>("then"); // the job's state once the next worker has looked
    QTest::addRow("interrupted build") << u"building"_qs << false << u"building"_qs;
    // The row is marked as ended while its group is still on record, as when a worker dies between
    // a cancel and the end of its processes.
    QTest::addRow("cancelled build") << u"building"_qs << true << QString();
    QTest::addRow("live preview") << u"ready"_qs << false << u"failed"_qs;
}

void TestHostWorker::recordedGroupsOfOthersAreNeverSignalled() {
    QFETCH(QString, waitFor);
    QFETCH(bool, ended);
    QFETCH(QString, then);
    if (waitFor == u"building"_qs)
        waitForGoAheadIn(u"build"_qs);
    QVERIFY(submit(u"ana"_qs, u"main"_qs));
    QVERIFY(m_host->waitForState(u"ana"_qs, waitFor));
    const std::optional<qint64> ours = storedGroup(u"ana"_qs);
    QVERIFY(ours);
    // The worker dies first. Were our group killed before it, the worker could still notice and
    // record the end of the job, and there would be nothing left for its successor to find.
    QVERIFY(killWorker());
    ::kill(pid_t(-*ours), SIGKILL);

    // The recorded id now belongs to a process of someone else's.
    const std::unique_ptr<QProcess> stranger = startStranger();
    QVERIFY(stranger);
    const qint64 id = stranger->processId();
    // Points Ana's row at the stranger's group. An unended job needs NULL in `ended`, which a null
    // variant of integer type binds.
    QVERIFY(sql(
        u"UPDATE jobs SET pgid = ?, ended = ? WHERE teammate = ?"_qs,
        {id, ended ? QVariant(qint64(1)) : QVariant(QMetaType(QMetaType::LongLong)), u"ana"_qs}));
    // A separate statement whose result is not checked, so a failure here leaves the update above
    // in place.
    sql(u"UPDATE jobs SET pgid_start = 1 WHERE teammate = ?"_qs, {u"ana"_qs});

    if (then.isEmpty()) {
        QVERIFY(m_host->run({u"status"_qs}).exitCode == 0);
        // The cancelled job gives no work of its own, so Ben's submit makes sure that a worker
        // runs and looks through the old rows.
        QVERIFY(m_host->run({u"submit"_qs, u"ben"_qs, u"main"_qs}).exitCode == 0); // a worker
        QTRY_VERIFY_WITH_TIMEOUT(!storedGroup(u"ana"_qs), 10000);
    } else {
        QVERIFY(m_host->waitForState(u"ana"_qs, then));
        // Passes with a new group, as for the rebuilt job, and also with none, since an empty
        // optional differs from each id.
        QTRY_VERIFY_WITH_TIMEOUT(storedGroup(u"ana"_qs) != id, 10000);
    }
    // By now the worker has handled the forged row, so a signal to that group would already have
    // been sent and the stranger would be gone or a zombie.
    QVERIFY(processAlive(id));
    QCOMPARE(stranger->state(), QProcess::Running);
    stranger->kill();
    stranger->waitForFinished();
}

// Supplies a main() with a QCoreApplication, whose event loop slowestOf() relies on, and needs no
// display.
QTEST_GUILESS_MAIN(TestHostWorker)
#include "tst_hostworker.moc"
