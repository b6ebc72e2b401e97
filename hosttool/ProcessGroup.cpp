/*
 * Starts commands as leaders of their own process groups and signals such a group as a whole.
 * run() is the blocking form: it starts a command, waits for it, kills whatever is left in its
 * group and collects the output.
 */
#include "ProcessGroup.h"

#include <cerrno>
#include <csignal>
#include <unistd.h>

namespace ProcessGroup {

void prepare(QProcess* process) {
    // Runs in the child before the program does, so the group exists before anything can be
    // started in it, and its id is the child's process id.
    process->setChildProcessModifier([] { ::setpgid(0, 0); });
    process->setStandardInputFile(QProcess::nullDevice());
}

void signal(qint64 pgid, int signal) {
    // A negative id addresses a group. 0 and 1 are kept out because kill(0) would reach the
    // caller's own group and kill(-1) every process it may signal.
    if (pgid > 1)
        ::kill(static_cast<pid_t>(-pgid), signal);
}

bool alive(qint64 pgid) {
    if (pgid <= 1)
        return false;
    // Signal 0 only tests for existence; EPERM means that the group is there but may not be
    // signalled.
    return ::kill(static_cast<pid_t>(-pgid), 0) == 0 || errno == EPERM;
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
    // The time-out applies to the start and to the run separately, so a call can take up to about
    // twice as long.
    if (!process.waitForStarted(timeoutMs)) {
        result.errorText = process.errorString();
        return result;
    }
    result.started = true;
    const qint64 pgid = process.processId();
    if (!process.waitForFinished(timeoutMs)) {
        result.timedOut = true;
        signal(pgid, SIGKILL);
        process.waitForFinished(5000);
    } else {
        // Whatever the command left behind in its group ends with it.
        signal(pgid, SIGKILL);
    }
    // A command ended by a signal, the time-out kill included, gives -1.
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.out = process.readAllStandardOutput();
    result.err = process.readAllStandardError();
    return result;
}

} // namespace ProcessGroup
