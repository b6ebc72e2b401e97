/*
 * Every function reads /proc afresh or makes a system call and keeps nothing, so an answer is a
 * snapshot that may be outdated once the process moves on. The running and stopped checks share
 * processState(), and the search by argument uses the running check to pass over ended processes.
 */
#include "tests/support/ProcessStatus.h"

#include <QDir>
#include <QFile>

#include <csignal>

namespace {
/// The state letter of process `pid` from /proc, or nothing.
QByteArray processState(qint64 pid) {
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (pid <= 0 || !stat.open(QIODevice::ReadOnly))
        return {};
    const QByteArray text = stat.readAll();
    // The name before the state stands in parentheses and may itself hold blanks or ')', so the
    // last ')' counts. In "42 (a) b) S 1" the letter two places after it is S.
    return text.mid(text.lastIndexOf(')') + 2, 1);
}

qint64 statusField(const QByteArray& name) {
    QFile file(QStringLiteral("/proc/self/status"));
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : file.readAll().split('\n')) {
        // The colon keeps a longer field name from matching. "VmRSS:  1234 kB" gives 1234.
        if (line.startsWith(name + ':'))
            return line.mid(name.size() + 1).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}
} // namespace

qint64 residentKiB() {
    return statusField("VmRSS");
}

qint64 peakResidentKiB() {
    return statusField("VmHWM");
}

int openDescriptorCount() {
    return openDescriptorCount(-1);
}

int openDescriptorCount(qint64 pid) {
    const QString folder =
        pid < 0 ? QStringLiteral("/proc/self/fd") : QStringLiteral("/proc/%1/fd").arg(pid);
    // QDir::System is needed for descriptors of sockets and pipes, whose links lead to no existing
    // file. A folder that cannot be read counts as 0.
    return int(
        QDir(folder).entryList(QDir::NoDotAndDotDot | QDir::System | QDir::AllEntries).size());
}

bool isProcessRunning(qint64 pid) {
    const QByteArray state = processState(pid);
    return !state.isEmpty() && state != "Z" && state != "X";
}

bool isProcessStopped(qint64 pid) {
    return processState(pid) == "T";
}

bool signalProcess(qint64 pid, int signal) {
    return pid > 0 && ::kill(pid_t(pid), signal) == 0;
}

// Together with the pid this tells a process from a later one that was given the same pid.
qint64 processStartTime(qint64 pid) {
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (pid <= 0 || !stat.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray text = stat.readAll();
    // Field 22 of the line; the fields after the name start at field 3.
    return text.mid(text.lastIndexOf(')') + 2).split(' ').value(19).toLongLong();
}

QList<qint64> processesWithArgument(const QByteArray& prefix) {
    QList<qint64> found;
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        // Names that are not numbers, such as "self", become 0 and are skipped below, so this
        // process is not listed twice.
        const qint64 pid = entry.toLongLong();
        QFile file(QStringLiteral("/proc/%1/cmdline").arg(pid));
        if (pid <= 0 || !file.open(QIODevice::ReadOnly) || !isProcessRunning(pid))
            continue;
        for (const QByteArray& argument : file.readAll().split('\0'))
            if (argument.startsWith(prefix)) {
                found << pid;
                break;
            }
    }
    return found;
}
