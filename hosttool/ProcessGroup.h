#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>

/// Child processes that each lead a process group of their own, so that everything a step
/// starts can be ended together.
namespace ProcessGroup {

/// Makes `process` start as the leader of a new process group, with standard input empty.
void prepare(QProcess* process);

/// Sends `signal` to every process of the group `pgid`.
void signal(qint64 pgid, int signal);

/// Whether any process (zombies included) is left in the group `pgid`.
bool alive(qint64 pgid);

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

} // namespace ProcessGroup
