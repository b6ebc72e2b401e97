/*
 * Lays out a build as a flat list of steps to be run in order: git commands that bring the mirror
 * and the worktree up to date, then the configured build and launch commands. Nothing is run here.
 * Each step carries the job state it belongs to, and its kind tells the runner how to read its
 * end.
 */
#include "BuildPlan.h"

#include "GitMirror.h"

#include <QCryptographicHash>

namespace BuildPlan {

QList<BuildStep> steps(const HostToolPaths& paths, const HostToolConfig& config, const Job& job) {
    QList<BuildStep> steps;
    const GitMirror mirror(paths, config);
    const QString worktree = worktreeOf(paths, job.teammate);
    auto git = [&](const GitMirror::Command& arguments, BuildStep::Kind kind = BuildStep::Git) {
        steps << BuildStep{JobState::fetching, u"git"_qs, arguments, paths.stateDir, kind};
    };
    for (const GitMirror::Command& arguments : mirror.prepareCommands())
        git(arguments);
    git(mirror.fetchCommand(), BuildStep::Fetch);
    // Checked after the fetch, so that a branch just pushed is found, and before the checkout, so
    // that a missing one is reported as such.
    git(mirror.branchExistsCommand(job.branch), BuildStep::BranchCheck);
    for (const GitMirror::Command& arguments : mirror.checkoutCommands(job.branch, worktree))
        git(arguments);
    steps << BuildStep{JobState::building,
                       u"/bin/sh"_qs,
                       {u"-c"_qs, config.build},
                       worktree,
                       BuildStep::Shell}
          << BuildStep{JobState::launching,
                       u"/bin/sh"_qs,
                       {u"-c"_qs, config.launch},
                       worktree,
                       BuildStep::Launch};
    return steps;
}

// The name is hashed, so whatever characters it holds, the directory is 20 hex digits. The same
// teammate gets the same worktree for every job, so two of their jobs must not run at once.
QString worktreeOf(const HostToolPaths& paths, const QString& teammate) {
    const QByteArray digest =
        QCryptographicHash::hash(teammate.toUtf8(), QCryptographicHash::Sha256).toHex().left(20);
    return paths.worktrees() + u'/' + QString::fromLatin1(digest);
}

QString stepName(const QString& state) {
    if (state == JobState::fetching)
        return u"fetch"_qs;
    if (state == JobState::building)
        return u"build"_qs;
    return u"launch"_qs;
}

} // namespace BuildPlan
