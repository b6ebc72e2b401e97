#include "host-tool/ProcessGroup.h"

#include <QFile>

#if defined(Q_OS_DARWIN) || defined(Q_OS_FREEBSD)
#include <sys/sysctl.h>
#include <sys/types.h>
#include <sys/user.h>
#endif

#include <atomic>
#include <cerrno>
#include <csignal>
#include <unistd.h>

namespace {
/// The group of the child that run() waits for, or 0.
std::atomic<qint64> running{0};
} // namespace

namespace ProcessGroup {

void prepare(QProcess* process) {
    process->setChildProcessModifier([] { ::setpgid(0, 0); });
    process->setStandardInputFile(QProcess::nullDevice());
}

void signal(qint64 pgid, int signal) {
    if (pgid > 1)
        ::kill(static_cast<pid_t>(-pgid), signal);
}

bool alive(qint64 pgid) {
    if (pgid <= 1)
        return false;
    return ::kill(static_cast<pid_t>(-pgid), 0) == 0 || errno == EPERM;
}

std::optional<qint64> startTime(qint64 pid) {
    if (pid <= 1)
        return std::nullopt;
#if defined(Q_OS_DARWIN)
    kinfo_proc info{};
    size_t size = sizeof info;
    int mib[4] = {CTL_KERN, KERN_PROC, KERN_PROC_PID, static_cast<int>(pid)};
    if (::sysctl(mib, 4, &info, &size, nullptr, 0) != 0 || size == 0)
        return std::nullopt;
    const timeval started = info.kp_proc.p_starttime;
    return qint64(started.tv_sec) * 1000000 + started.tv_usec;
#else
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return std::nullopt;
    // The name in parentheses may hold blanks; the fields after it do not. The start time is
    // the 22nd field, the 20th after the name.
    const QByteArray text = stat.readAll();
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    bool ok = false;
    const qint64 ticks = fields.value(19).toLongLong(&ok);
    return ok ? std::optional<qint64>(ticks) : std::nullopt;
#endif
}

bool stillOurs(qint64 pgid, std::optional<qint64> leaderStart) {
    if (pgid <= 1)
        return false;
    // A group recorded without its leader's start time (by an earlier version of the tool)
    // is taken as recorded, as that version did.
    if (!leaderStart)
        return true;
    const std::optional<qint64> now = startTime(pgid);
    // A leader that has gone leaves its id to the group as long as anything is left in it:
    // the system hands it to no new process until the group is empty.
    return !now || *now == *leaderStart;
}

Result run(const QString& program, const QStringList& arguments, int timeoutMs,
           const QString& workingDirectory, const QProcessEnvironment& environment) {
    Result result;
    QProcess process;
    prepare(&process);
    process.setProcessEnvironment(environment);
    if (!workingDirectory.isEmpty())
        process.setWorkingDirectory(workingDirectory);
    process.start(program, arguments);
    if (!process.waitForStarted(timeoutMs)) {
        result.errorText = process.errorString();
        return result;
    }
    result.started = true;
    const qint64 pgid = process.processId();
    running = pgid;
    if (!process.waitForFinished(timeoutMs)) {
        result.timedOut = true;
        signal(pgid, SIGKILL);
        process.waitForFinished(5000);
    } else {
        // Whatever the command left behind in its group ends with it.
        signal(pgid, SIGKILL);
    }
    running = 0;
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.out = process.readAllStandardOutput();
    result.err = process.readAllStandardError();
    return result;
}

void endRunning() {
    signal(running.load(), SIGKILL);
}

} // namespace ProcessGroup
