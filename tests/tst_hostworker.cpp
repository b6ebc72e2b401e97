#include "HostToolFixture.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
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

private:
    bool submit(const QString& teammate, const QString& branch) const;
    QString worktreeOf(const QString& teammate) const;
    /// Runs `arguments` in `count` tools at once; returns the slowest answer in ms, or -1 when
    /// one fails.
    qint64 slowestOf(const QList<QStringList>& commands) const;
    void waitForGoAheadIn(const QString& key) const;
    void goAhead() const;

    std::unique_ptr<HostToolFixture> m_host;
    QString m_mount;
};

namespace {
/// utime + stime of `pid`, in clock ticks.
qint64 cpuTicks(qint64 pid) {
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray text = stat.readAll();
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    return fields.value(11).toLongLong() + fields.value(12).toLongLong();
}

int zombieChildrenOf(qint64 pid) {
    int zombies = 0;
    for (const QString& entry : QDir(u"/proc"_qs).entryList(QDir::Dirs)) {
        QFile stat(u"/proc/"_qs + entry + u"/stat"_qs);
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray text = stat.readAll();
        const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
        if (fields.value(1).toLongLong() == pid && fields.value(0) == "Z")
            ++zombies;
    }
    return zombies;
}

int descriptorsOf(qint64 pid) {
    return int(QDir(QStringLiteral("/proc/%1/fd").arg(pid))
                   .entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::System)
                   .size());
}
} // namespace

void TestHostWorker::init() {
    m_host = std::make_unique<HostToolFixture>();
    QString error;
    QVERIFY2(m_host->setUp(&error), qPrintable(error));
}

void TestHostWorker::cleanup() {
    m_host->stopWorker();
    if (!m_mount.isEmpty()) {
        QFile log(m_mount + u"/worker.log"_qs);
        if (qEnvironmentVariableIsSet("SHOWLOG") && log.open(QIODevice::ReadOnly))
            qWarning().noquote() << log.readAll();
        QProcess::execute(u"umount"_qs, {u"-l"_qs, std::exchange(m_mount, {})});
    }
    m_host.reset();
}

bool TestHostWorker::submit(const QString& teammate, const QString& branch) const {
    const HostToolFixture::Run run = m_host->run({u"submit"_qs, teammate, branch});
    if (run.exitCode != 0 || !run.reply.value(u"ok"_qs).toBool()) {
        qWarning() << "submit failed:" << run.out << run.err;
        return false;
    }
    return true;
}

QString TestHostWorker::worktreeOf(const QString& teammate) const {
    const QByteArray digest =
        QCryptographicHash::hash(teammate.toUtf8(), QCryptographicHash::Sha256).toHex().left(20);
    return m_host->stateDir() + u"/worktrees/"_qs + QString::fromLatin1(digest);
}

qint64 TestHostWorker::slowestOf(const QList<QStringList>& commands) const {
    std::vector<std::unique_ptr<QProcess>> tools;
    QList<qint64> took(commands.size(), -1);
    QElapsedTimer clock;
    clock.start();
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
    m_host->setSetting(
        key, u"while [ ! -f \"$HOSTTOOL_TEST_DIR/go\" ]; do sleep 0.05; done; "_qs +
                 (key == u"launch"_qs
                      ? u"exec python3 -m http.server --bind 127.0.0.1 \"$TESSIK_PORT\""_qs
                      : u"true"_qs));
}

void TestHostWorker::goAhead() const {
    QFile go(m_host->directory() + u"/go"_qs);
    QVERIFY(go.open(QIODevice::WriteOnly));
}

void TestHostWorker::slowFileWorkLeavesCommandsQuick() {
    // A stale worktree of many files, which the next build of its teammate removes first.
    QVERIFY(m_host->run({u"status"_qs}).exitCode == 0);
    const QString stale = worktreeOf(u"big"_qs);
    for (int folder = 0; folder < 100; ++folder) {
        const QString path = stale + QStringLiteral("/d%1").arg(folder);
        QVERIFY(QDir().mkpath(path));
        for (int file = 0; file < 1000; ++file)
            QVERIFY(QFile(path + QStringLiteral("/f%1").arg(file)).open(QIODevice::WriteOnly));
    }
    QVERIFY(submit(u"big"_qs, u"main"_qs));

    QList<QStringList> commands;
    for (int i = 0; i < 10; ++i)
        commands << QStringList{u"status"_qs}
                 << QStringList{u"submit"_qs, QStringLiteral("mate %1").arg(i), u"main"_qs};
    // The build checks the worktree out again at the same place, so watch the stale files.
    const auto staleLeft = [&] {
        for (int folder = 0; folder < 100; ++folder)
            if (QFileInfo::exists(stale + QStringLiteral("/d%1").arg(folder)))
                return true;
        return false;
    };
    int rounds = 0;
    while (staleLeft()) {
        const qint64 slowest = slowestOf(commands);
        QVERIFY(slowest >= 0);
        // Generous for a loaded machine; a command that waits for the removal takes seconds.
        QVERIFY2(slowest < 1000, qPrintable(QStringLiteral("%1 ms").arg(slowest)));
        ++rounds;
    }
    QVERIFY(rounds > 0);
    QVERIFY(m_host->waitForState(u"big"_qs, u"ready"_qs));
}

void TestHostWorker::fullDiskNeitherStrandsJobsNorSpins() {
    // A small file system of its own for the state folder.
    m_mount = m_host->stateDir();
    QVERIFY(QDir().mkpath(m_mount));
    if (QProcess::execute(u"mount"_qs, {u"-t"_qs, u"tmpfs"_qs, u"-o"_qs, u"size=4m"_qs, u"tmpfs"_qs,
                                        m_mount}) != 0) {
        m_mount.clear();
        QSKIP("cannot mount a small file system here (needs root)");
    }
    // Ana's build fills the disk once it may; Ben's waits behind it.
    m_host->setSetting(u"build"_qs,
                       u"if [ \"$TESSIK_TEAMMATE\" = ana ]; then "
                       "while [ ! -f \"$HOSTTOOL_TEST_DIR/go\" ]; do sleep 0.05; done; "
                       "cat /dev/zero > fill; fi"_qs);
    QVERIFY(submit(u"ana"_qs, u"main"_qs));
    QVERIFY(m_host->waitForState(u"ana"_qs, u"building"_qs));
    QVERIFY(submit(u"ben"_qs, u"feature/night"_qs));
    const qint64 worker = m_host->workerPid();
    QVERIFY(worker != 0);
    const int descriptors = descriptorsOf(worker);
    goAhead();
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
            building +=
                state == u"fetching"_qs || state == u"building"_qs || state == u"launching"_qs;
        }
        mostBuilding = std::max(mostBuilding, building);
        QThread::msleep(100);
    }
    const double share = double(cpuTicks(worker) - cpuBefore) / double(sysconf(_SC_CLK_TCK)) /
                         (double(wall.elapsed()) / 1000.0);
    QVERIFY2(share < 0.5, qPrintable(QStringLiteral("worker busy %1 of the time").arg(share)));
    QVERIFY(zombieChildrenOf(worker) <= 2);
    QVERIFY2(descriptorsOf(worker) <= descriptors + 8,
             qPrintable(QStringLiteral("%1 -> %2").arg(descriptors).arg(descriptorsOf(worker))));
    QVERIFY(mostBuilding <= 1);

    // Space returns: the same worker records Ana's failure and builds Ben's preview.
    QVERIFY(QFile::remove(worktreeOf(u"ana"_qs) + u"/fill"_qs));
    const auto failed = m_host->waitForState(u"ana"_qs, u"failed"_qs);
    QVERIFY(failed);
    QVERIFY(!failed->value(u"message"_qs).toString().isEmpty());
    const auto ready = m_host->waitForState(u"ben"_qs, u"ready"_qs);
    QVERIFY(ready);
    QCOMPARE(loopbackGet(quint16(ready->value(u"port"_qs).toInt())).status, 200);
    QCOMPARE(m_host->workerPid(), worker);
    QVERIFY(zombieChildrenOf(worker) <= 2);
}

QTEST_GUILESS_MAIN(TestHostWorker)
#include "tst_hostworker.moc"
