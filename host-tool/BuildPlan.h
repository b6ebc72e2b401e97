#pragma once

#include "host-tool/HostToolConfig.h"
#include "host-tool/JobStore.h"

#include <QList>
#include <QString>
#include <QStringList>

/// One command of a build, and the job state it belongs to.
struct BuildStep {
    enum Kind { Git, Fetch, BranchCheck, AddWorktree, Shell, Launch };
    /// What makes the step needless when its turn comes.
    enum Skip { Never, IfMirrorExists, IfWorktreeRegistered };
    QString state;
    QString program;
    QStringList arguments;
    QString workingDirectory;
    Kind kind = Git;
    Skip skip = Never;
};

/// The commands that take a job from its branch to a running preview: the fetch into the
/// tool's copy of the repository, the checkout of the teammate's worktree, then the recipe's
/// build and launch steps. The list is the same for every job, so a job's step is a place in
/// it; steps that are needless when their turn comes are skipped then.
namespace BuildPlan {

QList<BuildStep> steps(const HostToolPaths& paths, const HostToolConfig& config, const Job& job);

/// Whether `step` is needless now.
bool skips(const HostToolPaths& paths, const HostToolConfig& config, const Job& job,
           const BuildStep& step);

/// The teammate's worktree, named by a digest of the name, since the name can be any text.
QString worktreeOf(const HostToolPaths& paths, const QString& teammate);

/// "fetch", "build" or "launch": the step a job state stands for, in messages.
QString stepName(const QString& state);

} // namespace BuildPlan
