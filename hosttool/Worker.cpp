#include "Worker.h"

#include "BootIdentity.h"
#include "LoopbackHttp.h"
#include "ProcessGroup.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QThread>

#include <csignal>

namespace {
volatile std::sig_atomic_t g_stopRequested = 0;

void requestStop(int) {
    g_stopRequested = 1;
}

constexpr int kKillGraceMs = 3000;
constexpr int kProbeTimeoutMs = 1000;

bool answers(int status) {
    // A redirect counts: TessikVek follows it to the page it ends on.
    return status == 200 || status == 301 || status == 302 || status == 303 || status == 307 ||
           status == 308;
}

QString withTail(const QString& text, const QString& tail, int limit = 400) {
    if (tail.isEmpty())
        return text;
    return text + u'\n' + lastLines(tail, limit - static_cast<int>(text.size()) - 1);
}

QString stepName(const QString& state) {
    if (state == JobState::fetching)
        return u"fetch"_qs;
    if (state == JobState::building)
        return u"build"_qs;
    return u"launch"_qs;
}
} // namespace

Worker::Worker(HostToolPaths paths, HostToolConfig config, bool onDemand)
    : m_paths(std::move(paths))
    , m_config(std::move(config))
    , m_configTime(QFileInfo(m_paths.configFile).lastModified())
    , m_onDemand(onDemand)
    , m_mirrorLock(m_paths.mirrorLock()) {
    m_timer.setInterval(m_config.pollMilliseconds);
    connect(&m_timer, &QTimer::timeout, this, &Worker::tick);
}

Worker::~Worker() = default;

int Worker::run() {
    std::signal(SIGTERM, requestStop);
    std::signal(SIGINT, requestStop);
    // The commands create the state directory; a worker never brings back one that was
    // removed.
    const QDir state(m_paths.stateDir);
    if (!state.exists() || (m_onDemand && !QFileInfo::exists(m_paths.database())))
        return 0;
    state.mkdir(u"logs"_qs);
    state.mkdir(u"worktrees"_qs);
    try {
        m_store = std::make_unique<JobStore>(m_paths.database());
        recover();
    } catch (const StoreError& error) {
        note(error.message);
        return 1;
    }
    note(QStringLiteral("worker %1 started").arg(QCoreApplication::applicationPid()));
    m_idleSince = QDeadlineTimer(m_config.workerIdleSeconds * 1000);
    m_timer.start();
    // The first look runs inside the event loop too, so that a stop it decides on can end it.
    QTimer::singleShot(0, this, &Worker::tick);
    QCoreApplication::exec();
    return m_exitCode;
}

void Worker::note(const QString& line) const {
    const QByteArray text = QDateTime::currentDateTimeUtc().toString(Qt::ISODate).toUtf8() + ' ' +
                            line.toUtf8() + '\n';
    std::fwrite(text.constData(), 1, static_cast<size_t>(text.size()), stderr);
    std::fflush(stderr);
}

void Worker::recover() {
    // Process groups recorded before the machine restarted name nothing of ours any more.
    const QString bootFile = m_paths.stateDir + u"/boot"_qs;
    QFile stored(bootFile);
    const QByteArray boot = bootIdentity();
    const bool sameBoot = stored.open(QIODevice::ReadOnly) && stored.readAll() == boot;
    stored.close();
    m_store->transaction([&] {
        QList<Job> jobs = m_store->currentJobs();
        jobs += m_store->endingJobs();
        for (Job& job : jobs) {
            if (!sameBoot)
                job.pgid.reset();
            if (job.building()) {
                // Its worker died mid-build: end what is left of the step, then build once more.
                if (job.pgid)
                    ProcessGroup::signal(*job.pgid, SIGKILL);
                job.pgid.reset();
                job.port.reset();
                if (job.attempts < 1) {
                    job.state = JobState::queued;
                    job.started = job.submitted;
                    job.attempts += 1;
                } else {
                    job.state = JobState::failed;
                    job.message = u"The build was interrupted twice because the build host's "
                                  "worker stopped unexpectedly. Submit it again."_qs;
                }
                note(QStringLiteral("job %1 was interrupted; it is now %2").arg(job.id, job.state));
            } else if (job.state == JobState::ready && !job.ended &&
                       !(job.pgid && ProcessGroup::alive(*job.pgid))) {
                job.state = JobState::failed;
                job.message = u"The preview stopped."_qs;
                job.pgid.reset();
            }
            m_store->save(job);
        }
    });
    QFile write(bootFile);
    if (write.open(QIODevice::WriteOnly | QIODevice::Truncate))
        write.write(boot);
}

void Worker::reloadConfig() {
    const QDateTime changed = QFileInfo(m_paths.configFile).lastModified();
    if (changed == m_configTime)
        return;
    m_configTime = changed;
    HostToolConfig config;
    if (const auto problem = HostToolConfig::load(m_paths.configFile, &config)) {
        note(u"keeping the previous configuration: "_qs + *problem);
        return;
    }
    m_config = config;
    m_timer.setInterval(m_config.pollMilliseconds);
}

void Worker::tick() {
    if (m_stopping)
        return;
    if (g_stopRequested) {
        shutdown();
        return;
    }
    if (!QFileInfo::exists(m_paths.database())) {
        note(u"the job store is gone; stopping"_qs);
        shutdown();
        return;
    }
    reloadConfig();
    // The readiness probe may wait, so it runs outside the transaction.
    int probe = -1;
    if (m_build && m_build->current.kind == Command::Launch && m_build->pgid &&
        !m_exits.contains(m_build->pgid))
        probe = LoopbackHttp::statusOfRoot(m_build->port, kProbeTimeoutMs);
    bool nothingToDo = false;
    try {
        m_store->transaction([&] {
            const qint64 now = QDateTime::currentSecsSinceEpoch();
            QList<Job> jobs = m_store->currentJobs();
            endGroups(jobs, now);
            expireIdle(jobs, now);
            watchPreviews(jobs);
            advance(jobs, now, probe);
            startNext(jobs, now);
            for (const QString& id : m_store->pruneEnded()) {
                QFile::remove(m_paths.logs() + u'/' + id + u".log"_qs);
                QFile::remove(m_paths.logs() + u'/' + id + u".err"_qs);
            }
            nothingToDo = idle(m_store->currentJobs());
        });
    } catch (const StoreError& error) {
        note(error.message);
    }
    escalateKills();
    if (!nothingToDo)
        m_idleSince = QDeadlineTimer(m_config.workerIdleSeconds * 1000);
    else if (m_onDemand && m_idleSince.hasExpired()) {
        note(u"nothing to do; stopping"_qs);
        shutdown();
    }
}

void Worker::endGroups(QList<Job>& jobs, qint64 now) {
    Q_UNUSED(now);
    // Ended jobs, and failed ones, keep their process group recorded until it is gone.
    QList<Job> holding = m_store->endingJobs();
    for (const Job& job : jobs)
        if (job.pgid && job.state == JobState::failed)
            holding << job;
    for (Job& job : holding) {
        if (m_build && m_build->seq == job.seq && job.ended) {
            note(QStringLiteral("job %1 was cancelled").arg(job.id));
            m_build.reset();
            m_mirrorLock.unlock();
        }
        if (ended(*job.pgid) && !ProcessGroup::alive(*job.pgid)) {
            m_exits.remove(*job.pgid);
            job.pgid.reset();
            m_store->save(job);
            for (Job& current : jobs)
                if (current.seq == job.seq)
                    current.pgid.reset();
        } else {
            killLater(*job.pgid);
        }
    }
}

void Worker::expireIdle(QList<Job>& jobs, qint64 now) {
    const qint64 limit = now - m_config.previewIdleSeconds;
    for (Job& job : jobs) {
        if ((job.state == JobState::ready || job.state == JobState::failed) && job.seen < limit) {
            note(QStringLiteral("job %1 expired").arg(job.id));
            m_store->end(job, now);
        }
    }
    jobs.removeIf([](const Job& job) { return job.ended.has_value(); });
}

void Worker::watchPreviews(QList<Job>& jobs) {
    for (Job& job : jobs) {
        if (job.state != JobState::ready || !job.pgid || !ended(*job.pgid))
            continue;
        fail(job, withTail(u"The preview stopped."_qs, stderrTail(job)));
    }
}

void Worker::advance(QList<Job>& jobs, qint64 now, int probe) {
    Q_UNUSED(now);
    if (!m_build)
        return;
    Job* job = nullptr;
    for (Job& candidate : jobs)
        if (candidate.seq == m_build->seq)
            job = &candidate;
    if (!job || !job->building()) {
        m_build.reset();
        m_mirrorLock.unlock();
        return;
    }
    Build& build = *m_build;
    if (build.pgid == 0) { // waiting for the repository lock
        startCommand(*job);
        return;
    }
    const Command& command = build.current;
    if (m_exits.contains(build.pgid)) {
        const Exit exit = m_exits.value(build.pgid);
        const QString tail = stderrTail(*job);
        if (command.kind != Command::Launch)
            appendErrToLog(*job);
        if (command.kind == Command::Launch) {
            fail(*job, withTail(QStringLiteral("The launch step ended before the preview "
                                               "answered on port %1.")
                                    .arg(*job->port),
                                tail));
        } else if (exit.normal && exit.code == 0) {
            killLater(build.pgid); // nothing a step started outlives it
            m_exits.remove(build.pgid);
            if (command.kind == Command::Fetch)
                GitMirror(m_paths, m_config).noteFetched();
            startCommand(*job);
        } else if (command.kind == Command::BranchCheck) {
            fail(*job, QStringLiteral("Branch %1 does not exist on origin.").arg(job->branch));
        } else if (!tail.isEmpty()) {
            fail(*job, tail);
        } else {
            fail(*job, exit.normal ? QStringLiteral("The %1 step failed with exit status %2.")
                                         .arg(stepName(command.state))
                                         .arg(exit.code)
                                   : QStringLiteral("The %1 step was ended by signal %2.")
                                         .arg(stepName(command.state))
                                         .arg(exit.code));
        }
        return;
    }
    if (command.kind == Command::Launch && answers(probe)) {
        job->state = JobState::ready;
        job->seen = QDateTime::currentSecsSinceEpoch();
        job->message.clear();
        m_store->save(*job);
        appendLog(*job, QStringLiteral("== ready on port %1\n").arg(*job->port));
        note(QStringLiteral("job %1 is ready on port %2").arg(job->id).arg(*job->port));
        m_build.reset();
        return;
    }
    if (build.deadline.hasExpired()) {
        killLater(build.pgid);
        fail(*job, command.kind == Command::Launch
                       ? QStringLiteral("The preview did not answer on port %1 within %2 s.")
                             .arg(*job->port)
                             .arg(m_config.readyTimeoutSeconds)
                       : withTail(QStringLiteral("The %1 step did not finish within %2 s.")
                                      .arg(stepName(command.state))
                                      .arg(m_config.stepTimeoutSeconds),
                                  stderrTail(*job)));
    }
}

void Worker::startNext(QList<Job>& jobs, qint64 now) {
    if (m_build)
        return;
    QSet<QString> busyTeammates;
    int live = 0;
    for (const Job& job : m_store->endingJobs()) {
        busyTeammates << job.teammate;
        ++live;
    }
    for (const Job& job : jobs)
        if (job.state == JobState::ready || job.pgid)
            ++live;
    if (live >= m_config.slots)
        return;
    for (Job& job : jobs) {
        if (job.state != JobState::queued || busyTeammates.contains(job.teammate))
            continue;
        const std::optional<quint16> port = freePort(jobs);
        if (!port) {
            fail(job, QStringLiteral("No preview port is free in %1-%2.")
                          .arg(m_config.firstPort)
                          .arg(m_config.lastPort));
            continue;
        }
        job.port = *port;
        job.state = JobState::fetching;
        job.started = now;
        job.message.clear();
        m_store->save(job);
        QFile::remove(logFile(job));
        appendLog(job, QStringLiteral("== %1 for %2, branch %3\n")
                           .arg(job.id, job.teammate, job.branch));

        Build build;
        build.seq = job.seq;
        build.port = *port;
        const GitMirror mirror(m_paths, m_config);
        const QString worktree = worktreeOf(job.teammate);
        auto git = [&](const GitMirror::Command& arguments, Command::Kind kind = Command::Git) {
            build.commands << Command{JobState::fetching, u"git"_qs, arguments, m_paths.stateDir,
                                      kind};
        };
        for (const GitMirror::Command& arguments : mirror.prepareCommands())
            git(arguments);
        git(mirror.fetchCommand(), Command::Fetch);
        git(mirror.branchExistsCommand(job.branch), Command::BranchCheck);
        for (const GitMirror::Command& arguments : mirror.checkoutCommands(job.branch, worktree))
            git(arguments);
        const QStringList build_{u"-c"_qs, m_config.build};
        const QStringList launch{u"-c"_qs, m_config.launch};
        build.commands << Command{JobState::building, u"/bin/sh"_qs, build_, worktree,
                                  Command::Shell}
                       << Command{JobState::launching, u"/bin/sh"_qs, launch, worktree,
                                  Command::Launch};
        m_build = build;
        note(QStringLiteral("job %1 started").arg(job.id));
        startCommand(job);
        return;
    }
}

bool Worker::startCommand(Job& job) {
    Build& build = *m_build;
    if (build.next >= build.commands.size()) {
        fail(job, u"The build has no launch step."_qs);
        return false;
    }
    const Command command = build.commands.at(build.next);
    if (command.state == JobState::fetching) {
        // `branches` fetches into the same copy; one at a time.
        if (!m_mirrorLock.lock(0)) {
            build.pgid = 0;
            return false;
        }
    } else {
        m_mirrorLock.unlock();
    }
    build.next += 1;
    build.current = command;
    if (job.state != command.state) {
        job.state = command.state;
        m_store->save(job);
    }
    appendLog(job, u"$ "_qs + command.program + u' ' + command.arguments.join(u' ') + u'\n');
    QString error;
    const qint64 pgid = spawn(job, command, &error);
    if (pgid == 0) {
        fail(job, QStringLiteral("The %1 step could not be started: %2")
                      .arg(stepName(command.state), error));
        return false;
    }
    build.pgid = pgid;
    build.deadline = QDeadlineTimer(
        (command.kind == Command::Launch ? m_config.readyTimeoutSeconds
                                         : m_config.stepTimeoutSeconds) *
        qint64(1000));
    job.pgid = pgid;
    m_store->save(job);
    return true;
}

qint64 Worker::spawn(const Job& job, const Command& command, QString* error) {
    auto* process = new QProcess(this);
    ProcessGroup::prepare(process);
    process->setProcessEnvironment(command.kind == Command::Shell ||
                                           command.kind == Command::Launch
                                       ? jobEnvironment(job)
                                       : GitMirror::environment());
    process->setWorkingDirectory(command.workingDirectory);
    process->setStandardOutputFile(logFile(job), QIODevice::Append);
    process->setStandardErrorFile(errFile(job), QIODevice::Truncate);
    process->start(command.program, command.arguments);
    if (!process->waitForStarted(10000)) {
        *error = process->errorString();
        delete process;
        return 0;
    }
    const qint64 pgid = process->processId();
    m_children.insert(pgid, process);
    connect(process, &QProcess::finished, this,
            [this, pgid, process](int code, QProcess::ExitStatus status) {
                m_exits.insert(pgid, {status == QProcess::NormalExit, code});
                m_children.remove(pgid);
                process->deleteLater();
                // Go on with the next step at once rather than at the next look.
                QMetaObject::invokeMethod(this, &Worker::tick, Qt::QueuedConnection);
            });
    return pgid;
}

QProcessEnvironment Worker::jobEnvironment(const Job& job) const {
    // The job's values reach the recipe only here, never inside its command text.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(u"TESSIK_BRANCH"_qs, job.branch);
    environment.insert(u"TESSIK_PORT"_qs, QString::number(job.port.value_or(0)));
    environment.insert(u"TESSIK_WORKTREE"_qs, worktreeOf(job.teammate));
    environment.insert(u"TESSIK_TEAMMATE"_qs, job.teammate);
    return environment;
}

std::optional<quint16> Worker::freePort(const QList<Job>& jobs) const {
    QSet<qint64> taken;
    for (const Job& job : jobs)
        if (job.port && (job.state == JobState::ready || job.building()))
            taken << *job.port;
    for (const Job& job : m_store->endingJobs())
        if (job.port)
            taken << *job.port;
    for (int port = m_config.firstPort; port <= m_config.lastPort; ++port)
        if (!taken.contains(port) && LoopbackHttp::canListen(static_cast<quint16>(port)))
            return static_cast<quint16>(port);
    return std::nullopt;
}

void Worker::fail(Job& job, const QString& message) {
    job.state = JobState::failed;
    job.message = lastLines(message);
    m_store->save(job);
    appendLog(job, u"== failed: "_qs + job.message + u'\n');
    note(QStringLiteral("job %1 failed").arg(job.id));
    if (m_build && m_build->seq == job.seq) {
        m_build.reset();
        m_mirrorLock.unlock();
    }
    if (job.pgid)
        killLater(*job.pgid);
}

bool Worker::idle(const QList<Job>& jobs) const {
    // Failed jobs keep it too: they expire like previews.
    return !m_build && m_killing.isEmpty() && m_children.isEmpty() && jobs.isEmpty();
}

QString Worker::worktreeOf(const QString& teammate) const {
    // Teammate names are any text; the folder is named by a digest of the name.
    const QByteArray digest =
        QCryptographicHash::hash(teammate.toUtf8(), QCryptographicHash::Sha256).toHex().left(20);
    return m_paths.worktrees() + u'/' + QString::fromLatin1(digest);
}

QString Worker::logFile(const Job& job) const {
    return m_paths.logs() + u'/' + job.id + u".log"_qs;
}

QString Worker::errFile(const Job& job) const {
    return m_paths.logs() + u'/' + job.id + u".err"_qs;
}

void Worker::appendLog(const Job& job, const QString& text) const {
    QFile log(logFile(job));
    if (log.open(QIODevice::WriteOnly | QIODevice::Append))
        log.write(text.toUtf8());
}

void Worker::appendErrToLog(const Job& job) const {
    QFile err(errFile(job));
    QFile log(logFile(job));
    if (!err.open(QIODevice::ReadOnly) || err.size() == 0 ||
        !log.open(QIODevice::WriteOnly | QIODevice::Append))
        return;
    while (!err.atEnd())
        log.write(err.read(1 << 16));
    log.write("\n");
}

QString Worker::stderrTail(const Job& job, int limit) const {
    QFile err(errFile(job));
    if (!err.open(QIODevice::ReadOnly))
        return {};
    const qint64 size = err.size();
    const qint64 from = std::max<qint64>(0, size - qint64(limit) * 4);
    err.seek(from);
    return lastLines(QString::fromUtf8(err.readAll()), limit);
}

bool Worker::ended(qint64 pgid) const {
    // Our own children end when their first process exits; groups left by an earlier worker
    // end when nothing is left in them.
    if (m_children.contains(pgid))
        return false;
    return m_exits.contains(pgid) || !ProcessGroup::alive(pgid);
}

void Worker::killLater(qint64 pgid) {
    if (m_killing.contains(pgid))
        return;
    ProcessGroup::signal(pgid, SIGTERM);
    ProcessGroup::signal(pgid, SIGCONT);
    m_killing.insert(pgid, QDeadlineTimer(kKillGraceMs));
}

void Worker::escalateKills() {
    for (auto it = m_killing.begin(); it != m_killing.end();) {
        if (!ProcessGroup::alive(it.key())) {
            it = m_killing.erase(it);
            continue;
        }
        if (it.value().hasExpired())
            ProcessGroup::signal(it.key(), SIGKILL);
        ++it;
    }
}

void Worker::shutdown() {
    m_stopping = true;
    m_timer.stop();
    try {
        m_store->transaction([&] {
            QList<Job> jobs = m_store->currentJobs();
            jobs += m_store->endingJobs();
            for (Job& job : jobs) {
                if (!job.pgid)
                    continue;
                killLater(*job.pgid);
                if (job.building()) {
                    job.state = JobState::queued; // built again by the next worker
                    job.started = job.submitted;
                    job.port.reset();
                } else if (job.state == JobState::ready) {
                    job.state = JobState::failed;
                    job.message = u"The preview stopped because the build host's worker stopped."_qs;
                }
                job.pgid.reset();
                m_store->save(job);
            }
        });
    } catch (const StoreError& error) {
        note(error.message);
    }
    for (const qint64 pgid : m_children.keys())
        killLater(pgid);
    QDeadlineTimer deadline(kKillGraceMs + 2000);
    while (!m_killing.isEmpty() && !deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        escalateKills();
        QThread::msleep(20);
    }
    m_build.reset();
    m_mirrorLock.unlock();
    note(u"worker stopped"_qs);
    QCoreApplication::exit(m_exitCode);
}
