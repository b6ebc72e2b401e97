/*
 * Starts child processes and follows them by process group id. A running child sits in m_children;
 * when it exits, its result moves to m_exits until forget() is called. Groups told to end sit in
 * m_ending, and it is the caller who must keep calling escalate() for SIGKILL to follow.
 */
#include "host-tool/StepProcesses.h"

#include "host-tool/ProcessGroup.h"

#include <QCoreApplication>
#include <QThread>

#include <csignal>

namespace {
constexpr int kKillGraceMs = 3000;
constexpr int kStartTimeoutMs = 10000;
} // namespace

StepProcesses::StepProcesses(QObject* parent)
    : QObject(parent) {}

StepProcesses::~StepProcesses() = default;

// Blocks until the child has started or the start time-out passes. The child leads its own group,
// so its process id serves as the group id everywhere.
qint64 StepProcesses::start(const Launch& launch, qint64 timeoutMs, QString* error) {
    auto* process = new QProcess(this);
    ProcessGroup::prepare(process);
    process->setProcessEnvironment(launch.environment);
    process->setWorkingDirectory(launch.workingDirectory);
    process->setStandardOutputFile(launch.outputFile, QIODevice::Append);
    process->setStandardErrorFile(launch.errorFile, QIODevice::Truncate);
    process->start(launch.program, launch.arguments);
    if (!process->waitForStarted(kStartTimeoutMs)) {
        *error = process->errorString();
        delete process;
        return 0;
    }
    const qint64 pgid = process->processId();
    m_children.insert(pgid, process);
    m_deadlines.insert(pgid, QDeadlineTimer(timeoutMs));
    connect(process, &QProcess::finished, this,
            [this, pgid, process](int code, QProcess::ExitStatus status) {
                // An abandoned child leaves no exit behind, since nobody will ask for it and
                // forget it.
                if (!m_abandoned.remove(pgid))
                    m_exits.insert(pgid, {status == QProcess::NormalExit, code});
                m_children.remove(pgid);
                m_deadlines.remove(pgid);
                process->deleteLater();
                Q_EMIT exited(pgid);
            });
    return pgid;
}

std::optional<StepProcesses::Exit> StepProcesses::exitOf(qint64 pgid) const {
    const auto it = m_exits.constFind(pgid);
    if (it == m_exits.cend())
        return std::nullopt;
    return *it;
}

void StepProcesses::forget(qint64 pgid) {
    m_exits.remove(pgid);
}

// Stays true after the exit until it is forgotten; callers that need a running child must check
// exitOf() too.
bool StepProcesses::isChild(qint64 pgid) const {
    return m_children.contains(pgid) || m_exits.contains(pgid);
}

bool StepProcesses::overdue(qint64 pgid) const {
    const auto it = m_deadlines.constFind(pgid);
    return it != m_deadlines.cend() && it->hasExpired();
}

bool StepProcesses::ended(qint64 pgid, std::optional<qint64> leaderStart) const {
    // A running child has not ended, and a kept exit proves that it has; only groups we did not
    // start need the system asked.
    if (m_children.contains(pgid))
        return false;
    if (m_exits.contains(pgid))
        return true;
    return !ProcessGroup::stillOurs(pgid, leaderStart) || !ProcessGroup::alive(pgid);
}

void StepProcesses::endGroup(qint64 pgid, std::optional<qint64> leaderStart) {
    // Repeated calls are ignored, so they cannot postpone the SIGKILL.
    if (m_ending.contains(pgid))
        return;
    if (!isChild(pgid) && !ProcessGroup::stillOurs(pgid, leaderStart))
        return;
    ProcessGroup::signal(pgid, SIGTERM);
    // A stopped process acts on the SIGTERM only once it is continued.
    ProcessGroup::signal(pgid, SIGCONT);
    m_ending.insert(pgid, QDeadlineTimer(kKillGraceMs));
}

void StepProcesses::abandon(qint64 pgid) {
    if (m_children.contains(pgid))
        m_abandoned.insert(pgid);
    endGroup(pgid);
    m_exits.remove(pgid);
}

// Stricter than ended(): after the first process exits, the rest of its group must be gone as
// well. A kept exit vouches for the group, so `leaderStart` is not consulted then.
bool StepProcesses::gone(qint64 pgid, std::optional<qint64> leaderStart) const {
    if (m_children.contains(pgid))
        return false;
    if (!m_exits.contains(pgid) && !ProcessGroup::stillOurs(pgid, leaderStart))
        return true;
    return !ProcessGroup::alive(pgid);
}

void StepProcesses::escalate() {
    for (auto it = m_ending.begin(); it != m_ending.end();) {
        if (!ProcessGroup::alive(it.key())) {
            it = m_ending.erase(it);
            continue;
        }
        // Sent again on each call until the group is empty.
        if (it.value().hasExpired())
            ProcessGroup::signal(it.key(), SIGKILL);
        ++it;
    }
}

void StepProcesses::endAll(int timeoutMs) {
    for (const qint64 pgid : m_children.keys())
        endGroup(pgid);
    QDeadlineTimer deadline(timeoutMs);
    while (!m_ending.isEmpty() && !deadline.hasExpired()) {
        // Lets QProcess notice and reap exited children; as zombies they would still count as
        // alive and keep the loop going until the deadline.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        escalate();
        QThread::msleep(20);
    }
}

bool StepProcesses::busy() const {
    return !m_children.isEmpty() || !m_ending.isEmpty();
}
