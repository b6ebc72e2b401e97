#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <optional>

/// Child processes that each lead a process group of their own, so that everything a step
/// starts can be ended together.
namespace ProcessGroup {

/// Makes `process` start as the leader of a new process group, with standard input empty.
void prepare(QProcess* process);

/// Sends `signal` to every process of the group `pgid`.
void signal(qint64 pgid, int signal);

/// Whether any process (zombies included) is left in the group `pgid`.
bool alive(qint64 pgid);

/// When the process `pid` started, in the system's own units, or nothing when there is no
/// such process (or the system cannot say).
std::optional<qint64> startTime(qint64 pid);

/// Whether the group `pgid`, whose leader started at `leaderStart`, is still the one that was
/// recorded: a group whose leader's id now belongs to a process started at another time is
/// someone else's. Without `leaderStart` the group is taken as recorded.
bool stillOurs(qint64 pgid, std::optional<qint64> leaderStart);

struct Result {
    bool started = false;
    bool timedOut = false;
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
    QString errorText; // why it did not start
};

/// Runs `program` with `arguments` (never through a shell) and waits up to `timeoutMs`. On
/// time-out the whole group is killed.
Result run(const QString& program, const QStringList& arguments, int timeoutMs,
           const QString& workingDirectory = {},
           const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment());

/// Kills the group of the child that run() waits for right now, if any. Safe from any thread,
/// for a command that ends before its child does.
void endRunning();

} // namespace ProcessGroup
