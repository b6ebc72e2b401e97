#pragma once

#include "host-tool/BuildPlan.h"
#include "host-tool/FileLock.h"
#include "host-tool/HostToolConfig.h"
#include "host-tool/JobLog.h"
#include "host-tool/JobStore.h"
#include "host-tool/StepProcesses.h"
#include "host-tool/TickEffects.h"

#include <QProcessEnvironment>

#include <functional>

/// Takes the one build in progress through its steps. Where the build stands lives in the
/// job store (its step and the step's process group); this class only decides on it, inside
/// the worker's transaction, and starts steps, outside it.
class BuildRunner {
public:
    /// How the launch step's port answered the last probe.
    struct Probe {
        qint64 pgid = 0;
        int status = -1;
    };

    BuildRunner(HostToolPaths paths, StepProcesses& processes, const JobLog& log);

    /// Makes `job` the build in progress, from its first step.
    void begin(JobStore& store, Job& job, TickEffects& effects);
    /// Goes on with the build `job` after its step ended, its preview answered or its time
    /// ran out.
    void advance(JobStore& store, const HostToolConfig& config, Job& job, const Probe& probe,
                 TickEffects& effects);
    /// Makes `job` failed with `message`.
    void fail(JobStore& store, Job& job, const QString& message, TickEffects& effects);

    /// Starts the step `job` is at, doing the slow work (removing a stale worktree, finding a
    /// free port, starting the process) outside any transaction, and records it in a short
    /// one. Returns false when the job store could not record it.
    bool startStep(JobStore& store, const HostToolConfig& config, const Job& job,
                   const QSet<qint64>& takenPorts);
    void releaseMirror();

private:
    enum class Recorded { Yes, Changed, Failed };
    void stepEnded(JobStore& store, Job& job, const BuildStep& step, StepProcesses::Exit exit,
                   TickEffects& effects);
    /// Notes how long the steps of the finished build `job` took.
    void recordDurations(JobStore& store, const HostToolConfig& config, const Job& job);
    void becomeReady(JobStore& store, Job& job, TickEffects& effects);
    void timedOut(JobStore& store, const HostToolConfig& config, Job& job, const BuildStep& step,
                  TickEffects& effects);
    /// Applies `change` to the job as stored, provided it still waits for the step `planned`
    /// stands at.
    Recorded record(JobStore& store, const Job& planned, const std::function<void(Job&)>& change);
    /// Starts `step`, the `index`th, of `planned` and records it.
    bool spawn(JobStore& store, const HostToolConfig& config, const Job& planned, int index,
               const BuildStep& step);
    bool failUnstarted(JobStore& store, const Job& job, const QString& message);
    QProcessEnvironment environment(const Job& job, const BuildStep& step) const;

    HostToolPaths m_paths;
    StepProcesses& m_processes;
    const JobLog& m_log;
    FileLock m_mirrorLock;
};
