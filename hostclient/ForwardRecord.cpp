#include "hostclient/ForwardRecord.h"

#include "core/RuntimeDirectory.h"

#include "core/SignalLatch.h"
#include "hostclient/ProcessRunner.h"

#include <QDir>
#include <QFile>
#include <QSaveFile>
#include <QStandardPaths>
#include <QStringList>

#include <cerrno>
#include <csignal>
#include <functional>
#include <unistd.h>

namespace {
using namespace std::chrono_literals;

/// Empty when there is no private folder to keep the record in.
QString recordPath(qint64 localPort) {
    const QString folder = ForwardRecord::folder();
    return folder.isEmpty() ? QString()
                            : QDir(folder).filePath(QStringLiteral("forward-%1").arg(localPort));
}

/// The /proc/PID/stat fields after the process's name, from its state on (Linux).
QList<QByteArray> statFields(qint64 pid) {
#ifdef Q_OS_LINUX
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return {};
    // The name in parentheses may hold anything: the fields are counted after its end.
    const QByteArray text = stat.readAll();
    return text.mid(text.lastIndexOf(')') + 2).split(' ');
#else
    Q_UNUSED(pid);
    return {};
#endif
}

/// True while `pid` runs; a process that has ended but was not yet reaped does not.
bool isAlive(qint64 pid) {
    if (pid <= 0 || (::kill(pid_t(pid), 0) != 0 && errno != EPERM))
        return false;
    const QList<QByteArray> fields = statFields(pid);
    return fields.isEmpty() || (fields.at(0) != "Z" && fields.at(0) != "X");
}

/// When the process started, in clock ticks since boot, or 0 where the system does not say.
qint64 startTime(qint64 pid) {
    // Field 22 of the stat line; the state is field 3.
    const QList<QByteArray> fields = statFields(pid);
    return fields.size() > 19 ? fields.at(19).toLongLong() : 0;
}

/// The arguments `pid` runs with, or an empty list when they cannot be read.
QCoro::Task<QStringList> processArguments(qint64 pid) {
#ifdef Q_OS_LINUX
    QFile file(QStringLiteral("/proc/%1/cmdline").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        co_return QStringList{};
    QStringList arguments;
    for (const QByteArray& argument : file.readAll().split('\0'))
        arguments << QString::fromLocal8Bit(argument);
    co_return arguments;
#else
    // ps joins the arguments with blanks; ours have none.
    ProcessRunner runner;
    ProcessRunner::Limits limits;
    limits.deadline = 2s;
    const QStringList psArguments{QStringLiteral("-ww"), QStringLiteral("-o"),
                                  QStringLiteral("args="), QStringLiteral("-p"),
                                  QString::number(pid)};
    try {
        const auto result = co_await runner.run(QStringLiteral("/bin/ps"), psArguments, limits);
        if (result.exitStatus == 0)
            co_return result.output.trimmed().split(u' ', Qt::SkipEmptyParts);
    } catch (...) {
    }
    co_return QStringList{};
#endif
}

/// True when `arguments` are those of an SSH forward of ours from `localPort`.
bool isOurForward(const QStringList& arguments, qint64 localPort) {
    const qsizetype at = arguments.indexOf(QStringLiteral("-L"));
    return arguments.contains(QStringLiteral("-N")) && at >= 0 && at + 1 < arguments.size() &&
           arguments.at(at + 1).startsWith(
               QStringLiteral("127.0.0.1:%1:127.0.0.1:").arg(localPort));
}

/// The processes of the process group `group` that still run, zombies left out.
QCoro::Task<QList<qint64>> groupMembers(qint64 group) {
    QList<qint64> members;
#ifdef Q_OS_LINUX
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs);
    for (const QString& entry : entries) {
        bool number = false;
        const qint64 pid = entry.toLongLong(&number);
        if (!number)
            continue;
        // After the name: the state, the parent's id, the group's id.
        const QList<QByteArray> fields = statFields(pid);
        if (fields.size() > 2 && fields.at(2).toLongLong() == group && fields.at(0) != "Z" &&
            fields.at(0) != "X")
            members << pid;
    }
#else
    ProcessRunner runner;
    ProcessRunner::Limits limits;
    limits.deadline = 2s;
    const QStringList psArguments{QStringLiteral("-A"), QStringLiteral("-o"),
                                  QStringLiteral("pid=,pgid=,state=")};
    try {
        const auto result = co_await runner.run(QStringLiteral("/bin/ps"), psArguments, limits);
        for (const QString& line : result.output.split(u'\n', Qt::SkipEmptyParts)) {
            const QStringList fields = line.split(u' ', Qt::SkipEmptyParts);
            if (fields.size() == 3 && fields.at(1).toLongLong() == group &&
                !fields.at(2).startsWith(u'Z'))
                members << fields.at(0).toLongLong();
        }
    } catch (...) {
    }
#endif
    co_return members;
}

struct Record {
    qint64 forwardPid = 0;
    qint64 forwardStart = 0;
    qint64 ownerPid = 0;
    qint64 ownerStart = 0;
    ForwardRecord::Target target;
    /// The forward's own process group; 0 in records of programs that started none.
    qint64 group = 0;
};

std::optional<Record> readRecord(qint64 localPort) {
    QFile file(recordPath(localPort));
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    // The target's host is percent-encoded, so the fields never hold a blank.
    const QList<QByteArray> fields = file.read(4096).trimmed().split(' ');
    if (fields.size() != 4 && fields.size() != 6 && fields.size() != 7)
        return Record{};
    Record record{fields.at(0).toLongLong(),
                  fields.at(1).toLongLong(),
                  fields.at(2).toLongLong(),
                  fields.at(3).toLongLong(),
                  {}};
    if (fields.size() >= 6)
        record.target = {QString::fromUtf8(QByteArray::fromPercentEncoding(fields.at(5))),
                         fields.at(4).toLongLong()};
    if (fields.size() == 7)
        record.group = std::max<qint64>(0, fields.at(6).toLongLong());
    return record;
}

/// True while `pid` runs and, where start times are known, is still the process recorded.
bool isSameProcess(qint64 pid, qint64 recordedStart) {
    return isAlive(pid) && startTime(pid) == recordedStart;
}

/// Whether what a record names has gone: a check that may have to wait for ps.
using GoneCheck = std::function<QCoro::Task<bool>()>;

QCoro::Task<bool> processGone(qint64 pid, qint64 recordedStart) {
    co_return !isSameProcess(pid, recordedStart);
}

QCoro::Task<bool> groupGone(qint64 group) {
    co_return (co_await groupMembers(group)).isEmpty();
}

/// True once `gone` says so; false when it does not after `timeout`, or `cancel` fired.
QCoro::Task<bool> waitUntilGone(GoneCheck gone, std::chrono::milliseconds timeout,
                                std::shared_ptr<CancelToken> cancel) {
    for (auto waited = 0ms; waited < timeout; waited += 50ms) {
        if (co_await gone())
            co_return true;
        SignalLatch pause;
        co_await pause.wait(50ms, cancel);
        if (cancel && cancel->isCancelled())
            co_return false;
    }
    co_return co_await gone();
}

/// Ends what `signal` reaches: SIGTERM, then SIGKILL for what is still there two seconds later.
/// False when `cancel` fired before the end was certain.
QCoro::Task<bool> endWithGrace(std::function<void(int)> signal, GoneCheck gone,
                               std::shared_ptr<CancelToken> cancel) {
    signal(SIGTERM);
    const bool ended = co_await waitUntilGone(gone, 2s, cancel);
    if (cancel && cancel->isCancelled())
        co_return false;
    if (!ended) {
        signal(SIGKILL);
        co_await waitUntilGone(gone, 500ms, cancel);
    }
    co_return true;
}

/// Ends the process group `group` when one of its processes is our forward from `localPort`.
QCoro::Task<> endForwardGroup(qint64 group, qint64 localPort, std::shared_ptr<CancelToken> cancel) {
    bool forward = false;
    for (const qint64 member : co_await groupMembers(group))
        forward = forward || isOurForward(co_await processArguments(member), localPort);
    if (!forward)
        co_return;
    co_await endWithGrace([group](int signal) { ::kill(-pid_t(group), signal); },
                          [group] { return groupGone(group); }, cancel);
}
} // namespace

QString ForwardRecord::folder() {
    // Never the shared temporary folder: another user could read and plant records there.
    const QString runtime = runtimeDirectory();
    return runtime.isEmpty() ? QString() : QDir(runtime).filePath(QStringLiteral("tessik-vek"));
}

void ForwardRecord::write(qint64 localPort, qint64 forwardPid, const Target& target, qint64 group) {
    QDir().mkpath(folder());
    QFile::setPermissions(folder(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QSaveFile file(recordPath(localPort));
    if (!file.open(QIODevice::WriteOnly))
        return;
    const qint64 owner = ::getpid();
    file.write(QStringLiteral("%1 %2 %3 %4 %5 ")
                   .arg(forwardPid)
                   .arg(startTime(forwardPid))
                   .arg(owner)
                   .arg(startTime(owner))
                   .arg(target.remotePort)
                   .toLatin1() +
               target.host.toUtf8().toPercentEncoding() + ' ' + QByteArray::number(group) + '\n');
    file.commit();
}

void ForwardRecord::remove(qint64 localPort, qint64 forwardPid) {
    const std::optional<Record> record = readRecord(localPort);
    if (record && record->forwardPid == forwardPid)
        QFile::remove(recordPath(localPort));
}

std::optional<ForwardRecord::Target> ForwardRecord::heldByOurs(qint64 localPort) {
    const std::optional<Record> record = readRecord(localPort);
    if (!record || record->ownerPid == ::getpid() || record->target.remotePort <= 0 ||
        !isSameProcess(record->ownerPid, record->ownerStart) ||
        !isSameProcess(record->forwardPid, record->forwardStart))
        return std::nullopt;
    return record->target;
}

QCoro::Task<> ForwardRecord::endLeftover(qint64 localPort, std::shared_ptr<CancelToken> cancel) {
    const std::optional<Record> record = readRecord(localPort);
    if (!record)
        co_return;
    // A program of ours that still runs (this one included) keeps its forward.
    if (isSameProcess(record->ownerPid, record->ownerStart))
        co_return;
    const qint64 pid = record->forwardPid;
    if (record->group > 0) {
        // The recorded process may be a wrapper that has gone and left its ssh behind.
        co_await endForwardGroup(record->group, localPort, cancel);
        if (!(cancel && cancel->isCancelled()))
            remove(localPort, pid);
        co_return;
    }
    const bool forward = isSameProcess(pid, record->forwardStart) &&
                         isOurForward(co_await processArguments(pid), localPort);
    const qint64 started = record->forwardStart;
    if (forward &&
        !co_await endWithGrace([pid](int signal) { ::kill(pid_t(pid), signal); },
                               [pid, started] { return processGone(pid, started); }, cancel))
        co_return;
    remove(localPort, pid);
}
