/*
 * Runs the build host's worker loop. A timer and the exit of a step both lead to tick(), which
 * checks whether to go on, probes a launching preview and then does its store work in one
 * transaction. The store holds what is known of the jobs, while BuildRunner holds the build in
 * progress and StepProcesses the running steps. shutdown() ends the processes and leaves the jobs
 * so that a later worker can take over.
 */
#include "Worker.h"

#include "GitMirror.h"
#include "LoopbackHttp.h"
#include "PreviewPorts.h"
#include "ProcessGroup.h"
#include "Recovery.h"
#include "WorkerNote.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QSet>

#include <csignal>

namespace {
// The signal handler does nothing but set this flag, as little else is allowed in one; the stop
// itself happens at the next tick.
volatile std::sig_atomic_t g_stopRequested = 0;

void requestStop(int) {
    g_stopRequested = 1;
}

constexpr int kProbeTimeoutMs = 1000;
constexpr int kShutdownWaitMs = 5000;
} // namespace

// The runner keeps references to m_processes and m_log, so both have to outlive it.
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
    // An on-demand worker also needs a job store to be there already. Having nothing to work on is
    // no error, hence status 0.
    if (!state.exists() || (m_onDemand && !QFileInfo::exists(m_paths.database())))
        return 0;
    // mkdir() makes a single level, so it does not bring back the state directory if that has just
    // been removed.
    state.mkdir(u"logs"_qs);
    state.mkdir(u"worktrees"_qs);
    try {
        m_store = std::make_unique<JobStore>(m_paths.database());
        Recovery::run(*m_store, m_paths);
    } catch (const StoreError& error) {
        workerNote(error.message);
        return 1;
    }
    workerNote(QStringLiteral("worker %1 started").arg(QCoreApplication::applicationPid()));
    // This is a deadline and not a starting time: it runs out workerIdleSeconds after the last
    // tick that had something to do.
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
    // Noted before loading, so that a file with a problem is reported once and not at every tick.
    // It is loaded into a separate object, which leaves the current settings whole if that fails.
    m_configTime = changed;
    HostToolConfig config;
    if (const auto problem = HostToolConfig::load(m_paths.configFile, &config)) {
        workerNote(u"keeping the previous configuration: "_qs + *problem);
        return;
    }
    m_config = config;
    m_timer.setInterval(m_config.pollMilliseconds);
}

void Worker::tick() {
    // A tick that was already queued can still arrive after shutdown(), which must not run twice.
    if (m_stopping)
        return;
    if (g_stopRequested) {
        shutdown();
        return;
    }
    if (!QFileInfo::exists(m_paths.database())) {
        workerNote(u"the job store is gone; stopping"_qs);
        shutdown();
        return;
    }
    reloadConfig();
    // The readiness probe may wait, so it runs outside the transaction.
    int probe = -1;
    if (const auto target = m_runner.probeTarget())
        probe = LoopbackHttp::statusOfRoot(target->second, kProbeTimeoutMs);
    // Stays false when a store error cuts the work short, so such a tick does not count as idle.
    bool nothingToDo = false;
    try {
        // The order matters. endGroups() clears groups that are gone before startNext() counts the
        // slots, expireIdle() takes expired jobs out of the list before the others see them, and
        // advance() comes before startNext() so that a build that has just finished makes way for
        // the next one in the same tick.
        m_store->transaction([&] {
            const qint64 now = QDateTime::currentSecsSinceEpoch();
            QList<Job> jobs = m_store->currentJobs();
            endGroups(jobs);
            expireIdle(jobs, now);
            watchPreviews(jobs);
            m_runner.advance(*m_store, m_config, jobs, probe);
            startNext(jobs);
            for (const QString& id : m_store->pruneEnded())
                m_log.remove(id);
            // Read again, since the calls above may have ended jobs or changed them.
            nothingToDo = idle(m_store->currentJobs());
        });
    } catch (const StoreError& error) {
        workerNote(error.message);
    }
    m_processes.escalate();
    if (!nothingToDo)
        m_idleSince = QDeadlineTimer(m_config.workerIdleSeconds * 1000);
    else if (m_onDemand && m_idleSince.hasExpired()) {
        workerNote(u"nothing to do; stopping"_qs);
        shutdown();
    }
}

void Worker::endGroups(QList<Job>& jobs) {
    // Ended jobs, and failed ones, keep their process group recorded until it is gone.
    QList<Job> holding = m_store->endingJobs();
    for (const Job& job : jobs)
        if (job.pgid && job.state == JobState::failed)
            holding << job;
    for (Job& job : holding) {
        // Dropped before its group is ended, so that advance() does not go on with the next step
        // of a cancelled job.
        if (job.ended && m_runner.dropIf(job))
            workerNote(QStringLiteral("job %1 was cancelled").arg(job.id));
        // The step may be over while something it started lives on in the group, so both are
        // asked.
        if (m_processes.ended(*job.pgid) && !ProcessGroup::alive(*job.pgid)) {
            m_processes.forget(*job.pgid);
            job.pgid.reset();
            m_store->save(job);
            // `holding` has copies, so the caller's list is cleared as well; otherwise startNext()
            // would still count the group as a used slot.
            for (Job& current : jobs)
                if (current.seq == job.seq)
                    current.pgid.reset();
        } else {
            m_processes.endGroup(*job.pgid);
        }
    }
}

void Worker::expireIdle(QList<Job>& jobs, qint64 now) {
    // With now at 10000 and 3600 s allowed, the limit is 6400: a job last seen at 6399 expires,
    // one seen at 6400 stays. Queued and building jobs are not expired here.
    const qint64 limit = now - m_config.previewIdleSeconds;
    for (Job& job : jobs) {
        if ((job.state == JobState::ready || job.state == JobState::failed) && job.seen < limit) {
            workerNote(QStringLiteral("job %1 expired").arg(job.id));
            m_store->end(job, now);
        }
    }
    // endGroups() has already run in this tick, so the processes of an expired job are left to the
    // next one.
    jobs.removeIf([](const Job& job) { return job.ended.has_value(); });
}

// The runner forgets a build once it is ready, so from then on this is what notices that a preview
// has stopped.
void Worker::watchPreviews(QList<Job>& jobs) {
    for (Job& job : jobs) {
        if (job.state != JobState::ready || !job.pgid || !m_processes.ended(*job.pgid))
            continue;
        m_runner.fail(*m_store, job, withTail(u"The preview stopped."_qs, m_log.errorTail(job.id)));
    }
}

void Worker::startNext(QList<Job>& jobs) {
    if (m_runner.active())
        return;
    // An ended job whose processes still run keeps its slot and blocks its teammate, because a new
    // job of theirs would use the same worktree.
    QSet<QString> busyTeammates;
    int live = 0;
    for (const Job& job : m_store->endingJobs()) {
        busyTeammates << job.teammate;
        ++live;
    }
    // No build is active here, so this counts previews and failed jobs whose group is not gone
    // yet. With 3 slots, two previews and one ending job leave no room.
    for (const Job& job : jobs)
        if (job.state == JobState::ready || job.pgid)
            ++live;
    if (live >= m_config.slots)
        return;
    for (Job& job : jobs) {
        if (job.state != JobState::queued || busyTeammates.contains(job.teammate))
            continue;
        const std::optional<quint16> port =
            PreviewPorts::pick(m_config.firstPort, m_config.lastPort, takenPorts(jobs));
        if (!port) {
            m_runner.fail(*m_store, job,
                          QStringLiteral("No preview port is free in %1-%2.")
                              .arg(m_config.firstPort)
                              .arg(m_config.lastPort));
            continue;
        }
        m_runner.begin(*m_store, m_config, job, *port);
        return;
    }
}

QSet<qint64> Worker::takenPorts(const QList<Job>& jobs) {
    QSet<qint64> taken;
    for (const Job& job : jobs)
        if (job.port && (job.state == JobState::ready || job.building()))
            taken << *job.port;
    // The processes of an ended job may still be listening, so its port is not given out again
    // yet.
    for (const Job& job : m_store->endingJobs())
        if (job.port)
            taken << *job.port;
    return taken;
}

bool Worker::idle(const QList<Job>& jobs) const {
    // Failed jobs keep it too: they expire like previews.
    return !m_runner.active() && !m_processes.busy() && jobs.isEmpty();
}

void Worker::shutdown() {
    m_stopping = true;
    m_timer.stop();
    try {
        m_store->transaction([&] {
            QList<Job> jobs = m_store->currentJobs();
            // Ended jobs are included because their processes may still be running and have to go
            // too.
            jobs += m_store->endingJobs();
            for (Job& job : jobs) {
                if (!job.pgid)
                    continue;
                m_processes.endGroup(*job.pgid);
                if (job.building()) {
                    job.state = JobState::queued; // built again by the next worker
                    job.started = job.submitted;
                    // The next begin() picks a port afresh; this one may be in use by then.
                    job.port.reset();
                } else if (job.state == JobState::ready) {
                    job.state = JobState::failed;
                    job.message =
                        u"The preview stopped because the build host's worker stopped."_qs;
                }
                // The system reuses ids, so one left in the store could later make another worker
                // signal an unrelated group.
                job.pgid.reset();
                m_store->save(job);
            }
        });
    } catch (const StoreError& error) {
        workerNote(error.message);
    }
    // Waits outside the transaction, so that the store is not held while processes take up to 5 s
    // to end.
    m_processes.endAll(kShutdownWaitMs);
    m_runner.drop();
    workerNote(u"worker stopped"_qs);
    QCoreApplication::exit(m_exitCode);
}
