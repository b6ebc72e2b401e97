#pragma once

#include "BuildRunner.h"
#include "HostToolConfig.h"
#include "JobLog.h"
#include "JobStore.h"
#include "StepProcesses.h"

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
    void endGroups(QList<Job>& jobs);
    void expireIdle(QList<Job>& jobs, qint64 now);
    void watchPreviews(QList<Job>& jobs);
    void startNext(QList<Job>& jobs);
    QSet<qint64> takenPorts(const QList<Job>& jobs);
    bool idle(const QList<Job>& jobs) const;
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
    QTimer m_timer;
    int m_exitCode = 0;
    bool m_stopping = false;
};
