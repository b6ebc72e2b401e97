#pragma once

#include "host-tool/BuildRunner.h"
#include "host-tool/HostToolConfig.h"
#include "host-tool/JobLog.h"
#include "host-tool/JobStore.h"
#include "host-tool/StepProcesses.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QObject>
#include <QTimer>

#include <memory>

/// The long-running process that works the queue: one build at a time, at most `slots` live
/// previews, idle expiry, and the end of every process group whose job has ended. All it
/// knows lives in the job store, so a worker that replaces a dead one carries on where that
/// one stopped.
class Worker : public QObject {
    Q_OBJECT
public:
    /// `onDemand`: started by a command rather than by the service manager, so it leaves when
    /// there has been nothing to do for a while.
    Worker(HostToolPaths paths, HostToolConfig config, bool onDemand);
    ~Worker() override;

    /// Runs until asked to stop (SIGTERM, SIGINT) or, on demand, until idle. Returns the exit
    /// status. Expects the worker lock to be held.
    int run();

private:
    void tick();
    /// Decides on every job, inside one transaction; the effects wait for its commit.
    TickEffects decide(const BuildRunner::Probe& probe);
    void apply(const TickEffects& effects);
    void endGroups(QList<Job>& jobs, const QList<Job>& ending, TickEffects& effects);
    void expireIdle(QList<Job>& jobs, qint64 now, TickEffects& effects);
    void watchPreviews(QList<Job>& jobs, TickEffects& effects);
    void startNext(QList<Job>& jobs, const QList<Job>& ending, TickEffects& effects);
    static QSet<qint64> takenPorts(const QList<Job>& jobs, const QList<Job>& ending);
    /// Waits a little longer before the next look, after the job store refused a write.
    void backOff();
    void reloadConfig();
    void shutdown();

    HostToolPaths m_paths;
    HostToolConfig m_config;
    QDateTime m_configTime;
    bool m_onDemand;
    std::unique_ptr<JobStore> m_store;
    JobLog m_log;
    StepProcesses m_processes;
    BuildRunner m_runner;
    QDeadlineTimer m_idleSince;
    QDeadlineTimer m_retryAt{0};
    int m_backoffMs = 0;
    std::optional<std::pair<qint64, quint16>> m_probe;
    QTimer m_timer;
    int m_exitCode = 0;
    bool m_stopping = false;
};
