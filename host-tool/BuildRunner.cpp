/*
 * Moves a job through the steps of its build plan, with one process group per step. begin() and
 * advance() change the job and collect in TickEffects what has to happen afterwards, such as log
 * lines, groups to end and, in `start`, the job whose step is due. startStep() takes such a job,
 * passes over needless steps, starts the process and writes its group into the stored job through
 * record(). A job in progress without a pgid waits for its step to start; one with a pgid has a
 * step to watch.
 */
#include "host-tool/BuildRunner.h"

#include "host-tool/GitMirror.h"
#include "host-tool/PreviewPorts.h"
#include "host-tool/ProcessGroup.h"
#include "host-tool/QueueEstimate.h"
#include "host-tool/WorkerNote.h"

#include <QDateTime>
#include <QDir>

namespace {
bool answers(int status) {
    // A redirect counts: TessikVek follows it to the page it ends on.
    return status == 200 || status == 301 || status == 302 || status == 303 || status == 307 ||
           status == 308;
}

qint64 now() {
    return QDateTime::currentSecsSinceEpoch();
}
} // namespace

BuildRunner::BuildRunner(HostToolPaths paths, StepProcesses& processes, const JobLog& log)
    : m_paths(std::move(paths))
    , m_processes(processes)
    , m_log(log)
    , m_mirrorLock(m_paths.mirrorLock()) {}

// No process starts here. The old port and start times must go, since startStep() picks a port and
// spawn() notes a time only where none is set; a leftover value would be carried into this build.
void BuildRunner::begin(JobStore& store, Job& job, TickEffects& effects) {
    job.state = JobState::fetching;
    job.step = 0;
    job.started = now();
    job.port.reset();
    job.pgid.reset();
    job.pgidStart.reset();
    job.buildStarted.reset();
    job.launchStarted.reset();
    job.message.clear();
    store.save(job);
    effects.freshLogs << job.id;
    effects.lines << TickEffects::Line{
        job.id, QStringLiteral("== %1 for %2, branch %3\n").arg(job.id, job.teammate, job.branch)};
    effects.notes << QStringLiteral("job %1 started").arg(job.id);
    effects.start = job;
}

void BuildRunner::advance(JobStore& store, const HostToolConfig& config, Job& job,
                          const Probe& probe, TickEffects& effects) {
    if (!job.pgid) { // its step has not started yet
        effects.start = job;
        return;
    }
    const qint64 pgid = *job.pgid;
    const BuildStep step = BuildPlan::steps(m_paths, config, job).value(job.step);
    if (!m_processes.isChild(pgid)) {
        // Not started by this worker: end what is left of it and run the step again.
        effects.endGroups << TickEffects::Group{pgid, job.pgidStart};
        // The group was copied into the effects above, so the job can forget it. The step number
        // stays, which makes startStep() run the same command again.
        job.pgid.reset();
        job.pgidStart.reset();
        store.save(job);
        effects.start = job;
        return;
    }
    // An exit is looked at first: a launch step that has ended fails the build even if its port
    // just answered. An answer counts only when the probe was made for this process group, and it
    // wins over a deadline that passed in the same round.
    if (const auto exit = m_processes.exitOf(pgid))
        stepEnded(store, job, step, *exit, effects);
    else if (step.kind == BuildStep::Launch && probe.pgid == pgid && answers(probe.status))
        becomeReady(store, job, effects);
    else if (m_processes.overdue(pgid))
        timedOut(store, config, job, step, effects);
    if (!job.building()) {
        recordDurations(store, config, job);
        return;
    }
    effects.holdMirror = step.state == JobState::fetching;
    // The pgid travels with the port so that the next advance() can tell an answer to this launch
    // from one of an earlier process.
    if (step.kind == BuildStep::Launch && job.port)
        effects.probe = std::pair{pgid, quint16(*job.port)};
}

void BuildRunner::stepEnded(JobStore& store, Job& job, const BuildStep& step,
                            StepProcesses::Exit exit, TickEffects& effects) {
    const QString tail = m_log.errorTail(job.id);
    const QString name = BuildPlan::stepName(step.state);
    if (step.kind == BuildStep::Launch) {
        fail(store, job,
             withTail(QStringLiteral("The launch step ended before the preview answered on "
                                     "port %1.")
                          .arg(job.port.value_or(0)),
                      tail),
             effects);
        return;
    }
    effects.moveErrors << job.id;
    if (exit.normal && exit.code == 0) {
        // Nothing a step started outlives it.
        effects.endGroups << TickEffects::Group{*job.pgid, job.pgidStart};
        effects.forgetExits << *job.pgid;
        effects.fetched = effects.fetched || step.kind == BuildStep::Fetch;
        // The state is left alone here; spawn() sets it together with the pgid. A job that ends
        // step 2 is stored with step 3, no pgid and its old state until the process for step 3, or
        // for a later one if 3 is skipped, has started.
        job.step += 1;
        job.pgid.reset();
        job.pgidStart.reset();
        store.save(job);
        effects.start = job;
    } else if (step.kind == BuildStep::BranchCheck) {
        fail(store, job, QStringLiteral("Branch %1 does not exist on origin.").arg(job.branch),
             effects);
    } else if (!tail.isEmpty()) {
        fail(store, job, tail, effects);
    } else {
        fail(
            store, job,
            exit.normal
                ? QStringLiteral("The %1 step failed with exit status %2.").arg(name).arg(exit.code)
                : QStringLiteral("The %1 step was ended by signal %2.").arg(name).arg(exit.code),
            effects);
    }
}

// Splits the time at the first shell step and the launch. Started at 100, building from 160,
// launching from 400 and over at 430 gives 60, 240 and 30 seconds. A build that fails at 300,
// before its launch, gives 60 and 140 and no launch time.
void BuildRunner::recordDurations(JobStore& store, const HostToolConfig& config, const Job& job) {
    const qint64 end = now();
    auto between = [](std::optional<qint64> from, std::optional<qint64> to) {
        return from && to ? std::optional<qint64>(std::max<qint64>(0, *to - *from)) : std::nullopt;
    };
    const std::optional<qint64> ended = end;
    const std::optional<qint64> fetchEnd = job.buildStarted ? job.buildStarted : ended;
    const std::optional<qint64> buildEnd = job.launchStarted ? job.launchStarted : ended;
    store.recordBuild(QueueEstimate::recipeOf(config), job.state, between(job.started, fetchEnd),
                      between(job.buildStarted, buildEnd), between(job.launchStarted, ended), end);
}

void BuildRunner::becomeReady(JobStore& store, Job& job, TickEffects& effects) {
    job.state = JobState::ready;
    job.seen = now();
    job.message.clear();
    store.save(job);
    effects.lines << TickEffects::Line{job.id,
                                       QStringLiteral("== ready on port %1\n").arg(*job.port)};
    effects.notes << QStringLiteral("job %1 is ready on port %2").arg(job.id).arg(*job.port);
}

void BuildRunner::timedOut(JobStore& store, const HostToolConfig& config, Job& job,
                           const BuildStep& step, TickEffects& effects) {
    fail(store, job,
         step.kind == BuildStep::Launch
             ? QStringLiteral("The preview did not answer on port %1 within %2 s.")
                   .arg(job.port.value_or(0))
                   .arg(config.readyTimeoutSeconds)
             : withTail(QStringLiteral("The %1 step did not finish within %2 s.")
                            .arg(BuildPlan::stepName(step.state))
                            .arg(config.stepTimeoutSeconds),
                        m_log.errorTail(job.id)),
         effects);
}

void BuildRunner::fail(JobStore& store, Job& job, const QString& message, TickEffects& effects) {
    job.state = JobState::failed;
    job.message = lastLines(message);
    store.save(job);
    effects.lines << TickEffects::Line{job.id, u"== failed: "_qs + job.message + u'\n'};
    effects.notes << QStringLiteral("job %1 failed").arg(job.id);
    if (job.pgid)
        effects.endGroups << TickEffects::Group{*job.pgid, job.pgidStart};
}

bool BuildRunner::startStep(JobStore& store, const HostToolConfig& config, const Job& job,
                            const QSet<qint64>& takenPorts) {
    const QList<BuildStep> steps = BuildPlan::steps(m_paths, config, job);
    // Skipped steps move only this local index, because record() compares job.step with the stored
    // step. With steps 0 and 1 needless, a job at 0 starts step 2 and is stored with 2 only then.
    int index = job.step;
    while (index < steps.size() && BuildPlan::skips(m_paths, config, job, steps.at(index)))
        ++index;
    if (index >= steps.size())
        return failUnstarted(store, job, u"The build has no launch step."_qs);
    const BuildStep& step = steps.at(index);
    // A long build must not keep `branches` from the copy, so the lock is given up at the first
    // step past fetching. If the lock cannot be had, the job stays without a pgid and advance()
    // hands it out again; the true returned then says only that the store did not fail.
    if (step.state != JobState::fetching)
        m_mirrorLock.unlock();
    else if (!m_mirrorLock.lock(0))
        return true; // `branches` fetches into the same copy; the next look tries again
    if (step.kind == BuildStep::AddWorktree)
        QDir(BuildPlan::worktreeOf(m_paths, job.teammate)).removeRecursively();
    Job planned = job;
    // Picked once, before the first step that starts, and stored with it. Later steps find it set,
    // so build and launch are told the same port.
    if (!planned.port) {
        const auto port = PreviewPorts::pick(config.firstPort, config.lastPort, takenPorts);
        if (!port)
            return failUnstarted(store, job,
                                 QStringLiteral("No preview port is free in %1-%2.")
                                     .arg(config.firstPort)
                                     .arg(config.lastPort));
        planned.port = *port;
    }
    return spawn(store, config, planned, index, step);
}

bool BuildRunner::spawn(JobStore& store, const HostToolConfig& config, const Job& planned,
                        int index, const BuildStep& step) {
    QString error;
    const qint64 timeout =
        (step.kind == BuildStep::Launch ? config.readyTimeoutSeconds : config.stepTimeoutSeconds) *
        qint64(1000);
    const qint64 pgid = m_processes.start({step.program, step.arguments, step.workingDirectory,
                                           environment(planned, step), m_log.logFile(planned.id),
                                           m_log.errFile(planned.id)},
                                          timeout, &error);
    if (pgid == 0)
        return failUnstarted(store, planned,
                             QStringLiteral("The %1 step could not be started: %2")
                                 .arg(BuildPlan::stepName(step.state), error));
    // A process number can be given out again after its process ended; the start time stored
    // beside it tells the old group from a new one.
    const std::optional<qint64> leaderStart = ProcessGroup::startTime(pgid);
    const Recorded recorded = record(store, planned, [&](Job& stored) {
        stored.step = index;
        stored.state = step.state;
        stored.port = planned.port;
        stored.pgid = pgid;
        stored.pgidStart = leaderStart;
        // Only the first shell step sets the time, so several shell steps count as one span and a
        // step that is run again does not shorten it.
        if (step.kind == BuildStep::Shell && !stored.buildStarted)
            stored.buildStarted = now();
        if (step.kind == BuildStep::Launch && !stored.launchStarted)
            stored.launchStarted = now();
    });
    if (recorded != Recorded::Yes) {
        // The job was ended meanwhile, or the start could not be recorded: undo it.
        m_processes.abandon(pgid);
        return recorded != Recorded::Failed;
    }
    m_log.append(planned.id, u"$ "_qs + step.program + u' ' + step.arguments.join(u' ') + u'\n');
    return true;
}

// Does for startStep() what fail() does inside a tick. Without TickEffects to fill, it writes the
// log and the note itself, and only once the job is stored as failed.
bool BuildRunner::failUnstarted(JobStore& store, const Job& job, const QString& message) {
    const Recorded recorded = record(store, job, [&](Job& stored) {
        stored.state = JobState::failed;
        stored.message = lastLines(message);
    });
    if (recorded == Recorded::Yes) {
        m_log.append(job.id, u"== failed: "_qs + lastLines(message) + u'\n');
        workerNote(QStringLiteral("job %1 failed").arg(job.id));
    }
    return recorded != Recorded::Failed;
}

BuildRunner::Recorded BuildRunner::record(JobStore& store, const Job& planned,
                                          const std::function<void(Job&)>& change) {
    try {
        return store.transaction([&] {
            // The job is read again because `planned` may be out of date by now. Changing the
            // fresh copy keeps what a command wrote meanwhile, such as a new `seen`.
            std::optional<Job> stored = store.jobWithSeq(planned.seq);
            // A job that was ended, moved to another step or already has a process is left
            // untouched; writing over a pgid would lose track of that process.
            if (!stored || stored->ended || !stored->building() || stored->step != planned.step ||
                stored->pgid)
                return Recorded::Changed;
            change(*stored);
            store.save(*stored);
            return Recorded::Yes;
        });
    } catch (const StoreError& error) {
        workerNote(error.message);
        return Recorded::Failed;
    }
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

// startStep() gives the lock up only on reaching a step past fetching. A build that fails while
// fetching has no such step, so the lock has to be released from outside.
void BuildRunner::releaseMirror() {
    m_mirrorLock.unlock();
}
