#pragma once

#include "BuildPlan.h"
#include "FileLock.h"
#include "HostToolConfig.h"
#include "JobLog.h"
#include "JobStore.h"
#include "StepProcesses.h"

#include <QDeadlineTimer>
#include <QProcessEnvironment>

#include <optional>

/// Takes the one build in progress through its steps: starts each in turn, reads how it
/// ended, and makes the job ready once its preview answers, or failed with the reason.
class BuildRunner {
public:
    BuildRunner(HostToolPaths paths, StepProcesses& processes, const JobLog& log);

    bool active() const { return m_build.has_value(); }
    /// The launch step to probe: its process group and port.
    std::optional<std::pair<qint64, quint16>> probeTarget() const;

    /// Starts building `job` on `port`.
    void begin(JobStore& store, const HostToolConfig& config, Job& job, quint16 port);
    /// Goes on with the build in `jobs` after its step ended, its preview answered (`probe`,
    /// the HTTP status of the launch step's port) or its time ran out.
    void advance(JobStore& store, const HostToolConfig& config, QList<Job>& jobs, int probe);
    /// Makes `job` failed with `message`, and ends its processes.
    void fail(JobStore& store, Job& job, const QString& message);
    /// Forgets the build (its job has ended or gone).
    void drop();
    /// Forgets the build if it is the one of `job`; returns whether it was.
    bool dropIf(const Job& job);

private:
    struct Build {
        qint64 seq = 0;
        QList<BuildStep> steps;
        int next = 0;
        quint16 port = 0;
        qint64 pgid = 0;
        QDeadlineTimer deadline;
        BuildStep current;
    };

    bool startStep(JobStore& store, const HostToolConfig& config, Job& job);
    void stepEnded(JobStore& store, const HostToolConfig& config, Job& job,
                   StepProcesses::Exit exit);
    void timedOut(JobStore& store, const HostToolConfig& config, Job& job);
    QProcessEnvironment environment(const Job& job, const BuildStep& step) const;

    HostToolPaths m_paths;
    StepProcesses& m_processes;
    const JobLog& m_log;
    FileLock m_mirrorLock;
    std::optional<Build> m_build;
};
