/*
 * Runs the job queue from an event loop. The timer and each child's exit lead to tick(), which
 * lets decide() read and change the jobs inside one store transaction, then carries out the
 * collected effects and starts the next step. A store error thus leaves no log, signal or process
 * behind from that look. What one look needs from an earlier one, such as the port to probe, is
 * kept in members. Every way of stopping from tick() goes through shutdown(), which hands
 * unfinished builds to the next worker.
 */
#include "host-tool/Worker.h"

#include "host-tool/GitMirror.h"
#include "host-tool/LoopbackHttp.h"
#include "host-tool/PreviewPorts.h"
#include "host-tool/ProcessGroup.h"
#include "host-tool/Recovery.h"
#include "host-tool/WorkerNote.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QSet>

#include <algorithm>

#include <csignal>

namespace {
// The handler only sets this flag, as little else is allowed in a signal handler; tick() reads it,
// so a stop waits for the next look.
volatile std::sig_atomic_t g_stopRequested = 0;

void requestStop(int) {
    g_stopRequested = 1;
}

constexpr int kProbeTimeoutMs = 1000;
// Longer than the 3000 ms grace period in StepProcesses, which leaves about two seconds for
// SIGKILL to take effect.
constexpr int kShutdownWaitMs = 5000;
} // namespace

// Exits arrive through a queued connection, so a child that exits while a look is under way causes
// another look afterwards, not one nested inside it.
Worker::Worker(HostToolPaths paths, HostToolConfig config, bool onDemand)
    : m_paths(std::move(paths))
    , m_config(std::move(config))
    , m_configTime(QFileInfo(m_paths.configFile).lastModified())
    , m_onDemand(onDemand)
    , m_log(m_paths.logs())
    , m_runner(m_paths, m_processes, m_log) {
    m_timer.setInterval(m_config.pollMilliseconds);
    connect(&m_timer, &QTimer::timeout, this, &Worker::tick);
    // Go on with the next step at once rather than at the next look.
    connect(&m_processes, &StepProcesses::exited, this, &Worker::tick, Qt::QueuedConnection);
}

Worker::~Worker() = default;

int Worker::run() {
    std::signal(SIGTERM, requestStop);
    std::signal(SIGINT, requestStop);
    // The commands create the state directory; a worker never brings back one that was
    // removed.
    const QDir state(m_paths.stateDir);
    // Leaving here is no failure, hence 0; a store that cannot be opened or recovered gives 1
    // below.
    if (!state.exists() || (m_onDemand && !QFileInfo::exists(m_paths.database())))
        return 0;
    state.mkdir(u"logs"_qs);
    state.mkdir(u"worktrees"_qs);
    try {
        m_store = std::make_unique<JobStore>(m_paths.database());
        // Must come before the first look, which would otherwise act on builds whose worker is
        // dead.
        Recovery::run(*m_store, m_paths);
    } catch (const StoreError& error) {
        workerNote(error.message);
        return 1;
    }
    workerNote(QStringLiteral("worker %1 started").arg(QCoreApplication::applicationPid()));
    m_idleSince = QDeadlineTimer(m_config.workerIdleSeconds * 1000);
    m_timer.start();
    // The first look runs inside the event loop too, so that a stop it decides on can end it.
    QTimer::singleShot(0, this, &Worker::tick);
    QCoreApplication::exec();
    return m_exitCode;
}

void Worker::reloadConfig() {
    const QDateTime changed = QFileInfo(m_paths.configFile).lastModified();
    if (changed == m_configTime)
        return;
    // Noted before loading, so a file with a problem is reported once and not on every look until
    // it changes again.
    m_configTime = changed;
    // Loaded into a separate object, so a failed load leaves the running configuration untouched.
    HostToolConfig config;
    if (const auto problem = HostToolConfig::load(m_paths.configFile, &config)) {
        workerNote(u"keeping the previous configuration: "_qs + *problem);
        return;
    }
    m_config = config;
    m_timer.setInterval(m_config.pollMilliseconds);
}

void Worker::tick() {
    // Looks still queued when shutdown begins are delivered while endAll() processes events; they
    // must not start anything.
    if (m_stopping)
        return;
    if (g_stopRequested) {
        shutdown();
        return;
    }
    m_processes.escalate(); // groups being ended get SIGKILL on time, also while waiting
    if (!m_retryAt.hasExpired())
        return;
    if (!QFileInfo::exists(m_paths.database())) {
        workerNote(u"the job store is gone; stopping"_qs);
        shutdown();
        return;
    }
    reloadConfig();
    // The readiness probe may wait, so it runs outside the transaction.
    BuildRunner::Probe probe;
    // isChild() also holds for a child with a kept exit, so both checks are needed to probe only
    // one that still runs.
    if (m_probe && !m_processes.exitOf(m_probe->first) && m_processes.isChild(m_probe->first))
        probe = {m_probe->first, LoopbackHttp::statusOfRoot(m_probe->second, kProbeTimeoutMs)};
    TickEffects effects;
    try {
        effects = m_store->transaction([&] { return decide(probe); });
    } catch (const StoreError& error) {
        workerNote(error.message);
        backOff();
        return;
    }
    // The store answered, so the delay starts over; a step that fails to start below then waits
    // one poll interval.
    m_backoffMs = 0;
    m_probe = effects.probe;
    // Goes before startStep(), so a fresh log is begun before the step can write to it.
    apply(effects);
    if (effects.start &&
        !m_runner.startStep(*m_store, m_config, *effects.start, effects.takenPorts))
        backOff();
    // Groups still being ended count as work, so the idle time starts only once they are gone.
    if (!effects.idle || m_processes.busy())
        m_idleSince = QDeadlineTimer(m_config.workerIdleSeconds * 1000);
    else if (m_onDemand && m_idleSince.hasExpired()) {
        workerNote(u"nothing to do; stopping"_qs);
        shutdown();
    }
}

void Worker::backOff() {
    // With a poll interval of 1000 ms, store errors in a row wait 1000, 2000, 4000 and then 5000
    // ms each time.
    m_backoffMs = std::clamp(m_backoffMs * 2, m_config.pollMilliseconds, 5000);
    m_retryAt = QDeadlineTimer(m_backoffMs);
}

// Runs inside the transaction, so anything outside the store is only noted in the effects. The
// order matters: groups that are gone release their jobs first, then idle jobs leave the list, and
// only what remains is watched, advanced or started.
TickEffects Worker::decide(const BuildRunner::Probe& probe) {
    TickEffects effects;
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    QList<Job> jobs = m_store->currentJobs();
    const QList<Job> ending = m_store->endingJobs();
    endGroups(jobs, ending, effects);
    expireIdle(jobs, now, effects);
    watchPreviews(jobs, effects);
    const auto active =
        std::find_if(jobs.begin(), jobs.end(), [](const Job& job) { return job.building(); });
    // One build at a time: a new one is considered only when none is in progress.
    if (active != jobs.end())
        m_runner.advance(*m_store, m_config, *active, probe, effects);
    else
        startNext(jobs, ending, effects);
    // Ending jobs are read again because this look may have ended some, and their processes can
    // still hold ports.
    if (effects.start)
        effects.takenPorts = takenPorts(jobs, m_store->endingJobs());
    effects.removeLogs = m_store->pruneEnded();
    // Failed jobs keep it busy too: they expire like previews.
    effects.idle = active == jobs.end() && !effects.start && m_store->currentJobs().isEmpty();
    return effects;
}

void Worker::apply(const TickEffects& effects) {
    for (const QString& id : effects.freshLogs)
        m_log.start(id);
    for (const QString& id : effects.moveErrors)
        m_log.appendErrors(id);
    for (const TickEffects::Line& line : effects.lines)
        m_log.append(line.id, line.text);
    for (const QString& id : effects.removeLogs)
        m_log.remove(id);
    for (const QString& note : effects.notes)
        workerNote(note);
    // A group that lingers is listed on every look; endGroup() ignores the repeats.
    for (const TickEffects::Group& group : effects.endGroups)
        m_processes.endGroup(group.pgid, group.leaderStart);
    for (const qint64 pgid : effects.forgetExits)
        m_processes.forget(pgid);
    if (effects.fetched)
        GitMirror(m_paths, m_config).noteFetched();
    // Kept while a step uses the repository copy, and also when another step is about to start.
    if (!effects.holdMirror && !effects.start)
        m_runner.releaseMirror();
}

// Expects each job of `ending` to have a `pgid`. Once a group is gone its job is saved without
// one; until then the group is listed for ending again.
void Worker::endGroups(QList<Job>& jobs, const QList<Job>& ending, TickEffects& effects) {
    // Ended jobs, and failed ones, keep their process group recorded until it is gone.
    QList<Job> holding = ending;
    for (const Job& job : jobs)
        if (job.pgid && job.state == JobState::failed)
            holding << job;
    for (Job& job : holding) {
        if (job.ended && job.building())
            effects.notes << QStringLiteral("job %1 was cancelled").arg(job.id);
        if (m_processes.gone(*job.pgid, job.pgidStart)) {
            effects.forgetExits << *job.pgid;
            job.pgid.reset();
            job.pgidStart.reset();
            m_store->save(job);
            // `holding` has copies, so the change is carried back to `jobs`; otherwise startNext()
            // would still count the slot as taken.
            for (Job& current : jobs)
                if (current.seq == job.seq)
                    current = job;
        } else {
            effects.endGroups << TickEffects::Group{*job.pgid, job.pgidStart};
        }
    }
}

void Worker::expireIdle(QList<Job>& jobs, qint64 now, TickEffects& effects) {
    // With now at 10000 and 600 idle seconds the limit is 9400: a job last seen at 9399 expires,
    // one seen at 9400 stays.
    const qint64 limit = now - m_config.previewIdleSeconds;
    for (Job& job : jobs) {
        if ((job.state == JobState::ready || job.state == JobState::failed) && job.seen < limit) {
            effects.notes << QStringLiteral("job %1 expired").arg(job.id);
            m_store->end(job, now);
        }
    }
    // Later steps of this look must not treat an ended job as a live preview.
    jobs.removeIf([](const Job& job) { return job.ended.has_value(); });
}

// A preview counts as stopped as soon as its first process exits, even if others of its group
// linger.
void Worker::watchPreviews(QList<Job>& jobs, TickEffects& effects) {
    for (Job& job : jobs) {
        if (job.state != JobState::ready || !job.pgid ||
            !m_processes.ended(*job.pgid, job.pgidStart))
            continue;
        m_runner.fail(*m_store, job, withTail(u"The preview stopped."_qs, m_log.errorTail(job.id)),
                      effects);
    }
}

// Begins at most one job, the first queued one whose teammate has no job still ending. Such a
// teammate is passed over, not waited for, so the jobs behind get their turn.
void Worker::startNext(QList<Job>& jobs, const QList<Job>& ending, TickEffects& effects) {
    QSet<QString> busyTeammates;
    int live = 0;
    for (const Job& job : ending) {
        busyTeammates << job.teammate;
        ++live;
    }
    // A failed job holds its slot as long as its group is recorded. With two slots, one ready
    // preview and one failed job still ending leave no room.
    for (const Job& job : jobs)
        if (job.state == JobState::ready || job.pgid)
            ++live;
    if (live >= m_config.slots)
        return;
    for (Job& job : jobs) {
        if (job.state == JobState::queued && !busyTeammates.contains(job.teammate)) {
            m_runner.begin(*m_store, job, effects);
            return;
        }
    }
}

// Ending jobs count in any state, since their processes may still be listening; among current jobs
// only ready and building ones do.
QSet<qint64> Worker::takenPorts(const QList<Job>& jobs, const QList<Job>& ending) {
    QSet<qint64> taken;
    for (const Job& job : jobs)
        if (job.port && (job.state == JobState::ready || job.building()))
            taken << *job.port;
    for (const Job& job : ending)
        if (job.port)
            taken << *job.port;
    return taken;
}

void Worker::shutdown() {
    // Set first, because endAll() below runs the event loop.
    m_stopping = true;
    m_timer.stop();
    try {
        m_store->transaction([&] {
            QList<Job> jobs = m_store->currentJobs();
            jobs += m_store->endingJobs();
            for (Job& job : jobs) {
                if (!job.pgid)
                    continue;
                // Signalled before the id is cleared from the job; afterwards only m_processes
                // knows the group.
                m_processes.endGroup(*job.pgid, job.pgidStart);
                // `attempts` is left alone, so an orderly stop does not use up the one retry that
                // Recovery grants.
                if (job.building()) {
                    job.state = JobState::queued; // built again by the next worker
                    job.started = job.submitted;
                    job.port.reset();
                    job.step = 0;
                } else if (job.state == JobState::ready && !job.ended) {
                    // An orderly end, not a failure: the preview leaves the list.
                    job.ended = QDateTime::currentSecsSinceEpoch();
                }
                // The next worker finds no group to look for, as this one ends them itself.
                job.pgid.reset();
                job.pgidStart.reset();
                m_store->save(job);
            }
        });
    } catch (const StoreError& error) {
        // Goes on regardless: the children must end even when the jobs could not be saved.
        workerNote(error.message);
    }
    m_processes.endAll(kShutdownWaitMs);
    // Only after the wait, as a step may be using the repository copy until its group ends.
    m_runner.releaseMirror();
    workerNote(u"worker stopped"_qs);
    QCoreApplication::exit(m_exitCode);
}
