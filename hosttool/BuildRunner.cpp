/*
 * Drives one build at a time as a state machine that is moved on from outside. begin() loads the
 * plan and starts the first step; each advance() then looks at the running step and starts the
 * next one, makes the job ready, fails it or leaves it running. Progress is kept in m_build, while
 * the job is saved to the store as it changes. The repository lock is held over the fetching steps
 * and given up when the build step starts or the build is dropped.
 */
#include "BuildRunner.h"

#include "GitMirror.h"
#include "WorkerNote.h"

#include <QDateTime>

namespace {
bool answers(int status) {
    // A redirect counts: TessikVek follows it to the page it ends on.
    return status == 200 || status == 301 || status == 302 || status == 303 || status == 307 ||
           status == 308;
}
} // namespace

BuildRunner::BuildRunner(HostToolPaths paths, StepProcesses& processes, const JobLog& log)
    : m_paths(std::move(paths))
    , m_processes(processes)
    , m_log(log)
    , m_mirrorLock(m_paths.mirrorLock()) {}

// Gives nothing until the launch step has started, and nothing again once its exit is known, so a
// port is not probed for a launch that is already over.
std::optional<std::pair<qint64, quint16>> BuildRunner::probeTarget() const {
    if (!m_build || m_build->current.kind != BuildStep::Launch || !m_build->pgid ||
        m_processes.exitOf(m_build->pgid))
        return std::nullopt;
    return std::pair{m_build->pgid, m_build->port};
}

void BuildRunner::begin(JobStore& store, const HostToolConfig& config, Job& job, quint16 port) {
    job.port = port;
    job.state = JobState::fetching;
    job.started = QDateTime::currentSecsSinceEpoch();
    job.message.clear();
    store.save(job);
    m_log.start(job.id);
    m_log.append(job.id,
                 QStringLiteral("== %1 for %2, branch %3\n").arg(job.id, job.teammate, job.branch));
    Build build;
    build.seq = job.seq;
    build.port = port;
    build.steps = BuildPlan::steps(m_paths, config, job);
    m_build = build;
    workerNote(QStringLiteral("job %1 started").arg(job.id));
    startStep(store, config, job);
}

void BuildRunner::advance(JobStore& store, const HostToolConfig& config, QList<Job>& jobs,
                          int probe) {
    if (!m_build)
        return;
    // The caller reads the jobs anew for each look, so the build remembers its job by seq; a kept
    // pointer would dangle.
    Job* job = nullptr;
    for (Job& candidate : jobs)
        if (candidate.seq == m_build->seq)
            job = &candidate;
    // A job that has gone from the list, or was ended or failed meanwhile, takes its build with
    // it. Its processes are not ended here.
    if (!job || !job->building()) {
        drop();
        return;
    }
    if (m_build->pgid == 0) { // waiting for the repository lock
        startStep(store, config, *job);
        return;
    }
    // Looked at before the probe, so that a launch step that has exited is not made ready because
    // something else answered on its port.
    if (const auto exit = m_processes.exitOf(m_build->pgid)) {
        stepEnded(store, config, *job, *exit);
        return;
    }
    // The worker passes -1 when it had nothing to probe, which answers() turns down. This comes
    // before the deadline, so a preview that answers at the last look still counts.
    if (m_build->current.kind == BuildStep::Launch && answers(probe)) {
        job->state = JobState::ready;
        job->seen = QDateTime::currentSecsSinceEpoch();
        job->message.clear();
        store.save(*job);
        m_log.append(job->id, QStringLiteral("== ready on port %1\n").arg(*job->port));
        workerNote(QStringLiteral("job %1 is ready on port %2").arg(job->id).arg(*job->port));
        // The lock needs no release here, as startStep() gave it up on leaving the fetching steps.
        // job.pgid stays set, since the preview goes on running in that group.
        m_build.reset();
        return;
    }
    if (m_build->deadline.hasExpired())
        timedOut(store, config, *job);
}

void BuildRunner::stepEnded(JobStore& store, const HostToolConfig& config, Job& job,
                            StepProcesses::Exit exit) {
    // This refers into m_build, which fail() resets and startStep() overwrites, so it must not be
    // read after either call.
    const BuildStep& step = m_build->current;
    const QString tail = m_log.errorTail(job.id);
    const QString name = BuildPlan::stepName(step.state);
    // The launch step has to keep running to serve the preview, so its end is a failure even with
    // exit status 0.
    if (step.kind == BuildStep::Launch) {
        fail(store, job,
             withTail(QStringLiteral("The launch step ended before the preview answered on "
                                     "port %1.")
                          .arg(*job.port),
                      tail));
        return;
    }
    m_log.appendErrors(job.id);
    if (exit.normal && exit.code == 0) {
        m_processes.endGroup(m_build->pgid); // nothing a step started outlives it
        m_processes.forget(m_build->pgid);
        if (step.kind == BuildStep::Fetch)
            GitMirror(m_paths, config).noteFetched();
        startStep(store, config, job);
    } else if (step.kind == BuildStep::BranchCheck) {
        // Tested before the error tail, so that the message is this plain reason and not git's own
        // text.
        fail(store, job, QStringLiteral("Branch %1 does not exist on origin.").arg(job.branch));
    } else if (!tail.isEmpty()) {
        fail(store, job, tail);
    } else {
        // With no error output to quote, the exit itself is the message: exit.code is the exit
        // status after a normal end and the signal number otherwise.
        fail(
            store, job,
            exit.normal
                ? QStringLiteral("The %1 step failed with exit status %2.").arg(name).arg(exit.code)
                : QStringLiteral("The %1 step was ended by signal %2.").arg(name).arg(exit.code));
    }
}

void BuildRunner::timedOut(JobStore& store, const HostToolConfig& config, Job& job) {
    const BuildStep& step = m_build->current;
    m_processes.endGroup(m_build->pgid);
    // The limit named here has to be the setting startStep() takes the deadline from: one for the
    // launch step, another for all the rest.
    fail(store, job,
         step.kind == BuildStep::Launch
             ? QStringLiteral("The preview did not answer on port %1 within %2 s.")
                   .arg(*job.port)
                   .arg(config.readyTimeoutSeconds)
             : withTail(QStringLiteral("The %1 step did not finish within %2 s.")
                            .arg(BuildPlan::stepName(step.state))
                            .arg(config.stepTimeoutSeconds),
                        m_log.errorTail(job.id)));
}

// Starts the step at build.next. Returns false when none was started: the lock is taken, the
// program did not start or the plan has run out. Only the first of these leaves the build in place
// to be tried again; the other two fail the job.
bool BuildRunner::startStep(JobStore& store, const HostToolConfig& config, Job& job) {
    Build& build = *m_build;
    if (build.next >= build.steps.size()) {
        fail(store, job, u"The build has no launch step."_qs);
        return false;
    }
    const BuildStep step = build.steps.at(build.next);
    if (step.state == JobState::fetching) {
        // `branches` fetches into the same copy; one at a time.
        if (!m_mirrorLock.lock(0)) {
            // Zero marks the build as waiting, so the next advance() calls this method again.
            // build.next has not moved yet, so the same step is tried.
            build.pgid = 0;
            return false;
        }
    } else {
        // From the build step on, only the worktree is used, so a long build does not keep others
        // from the mirror.
        m_mirrorLock.unlock();
    }
    build.next += 1;
    build.current = step;
    // Several steps share the fetching state, so the state is saved only when it changes.
    if (job.state != step.state) {
        job.state = step.state;
        store.save(job);
    }
    m_log.append(job.id, u"$ "_qs + step.program + u' ' + step.arguments.join(u' ') + u'\n');
    QString error;
    const qint64 pgid =
        m_processes.start({step.program, step.arguments, step.workingDirectory,
                           environment(job, step), m_log.logFile(job.id), m_log.errFile(job.id)},
                          &error);
    if (pgid == 0) {
        fail(store, job,
             QStringLiteral("The %1 step could not be started: %2")
                 .arg(BuildPlan::stepName(step.state), error));
        return false;
    }
    build.pgid = pgid;
    // The factor makes the product 64-bit milliseconds: a limit of 90 s becomes 90000.
    build.deadline = QDeadlineTimer(
        (step.kind == BuildStep::Launch ? config.readyTimeoutSeconds : config.stepTimeoutSeconds) *
        qint64(1000));
    // Saved with the job so that its processes can still be found and ended after m_build has been
    // forgotten.
    job.pgid = pgid;
    store.save(job);
    return true;
}

QProcessEnvironment BuildRunner::environment(const Job& job, const BuildStep& step) const {
    if (step.kind != BuildStep::Shell && step.kind != BuildStep::Launch)
        return GitMirror::environment();
    // The job's values reach the recipe only here, never inside its command text.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(u"TESSIK_BRANCH"_qs, job.branch);
    environment.insert(u"TESSIK_PORT"_qs, QString::number(job.port.value_or(0)));
    environment.insert(u"TESSIK_WORKTREE"_qs, BuildPlan::worktreeOf(m_paths, job.teammate));
    environment.insert(u"TESSIK_TEAMMATE"_qs, job.teammate);
    return environment;
}

// Also called by the worker for jobs that are not being built, such as a preview that stopped,
// hence dropIf() and not drop(): another job's build must go on. job.pgid is left set, so that the
// worker can follow the group until it is gone.
void BuildRunner::fail(JobStore& store, Job& job, const QString& message) {
    job.state = JobState::failed;
    job.message = lastLines(message);
    store.save(job);
    m_log.append(job.id, u"== failed: "_qs + job.message + u'\n');
    workerNote(QStringLiteral("job %1 failed").arg(job.id));
    dropIf(job);
    if (job.pgid)
        m_processes.endGroup(*job.pgid);
}

// Ends no processes. The worker calls this on shutdown with or without a build, so unlock() has to
// bear a lock that is not held.
void BuildRunner::drop() {
    m_build.reset();
    m_mirrorLock.unlock();
}

bool BuildRunner::dropIf(const Job& job) {
    if (!m_build || m_build->seq != job.seq)
        return false;
    drop();
    return true;
}
