/*
 * Lays out a job as an ordered list of steps and answers questions about them. steps puts the Git
 * work first, then the build and launch commands from the configuration, each step carrying the
 * state that belongs to it. skips tells whether a step's work is already there, and worktreeOf
 * gives both of them the same folder for a teammate.
 */
#include "host-tool/BuildPlan.h"

#include "host-tool/GitMirror.h"

#include <QCryptographicHash>

namespace BuildPlan {

QList<BuildStep> steps(const HostToolPaths& paths, const HostToolConfig& config, const Job& job) {
    QList<BuildStep> steps;
    const GitMirror mirror(paths, config);
    const QString worktree = worktreeOf(paths, job.teammate);
    auto git = [&](const GitMirror::Command& arguments, BuildStep::Kind kind = BuildStep::Git,
                   BuildStep::Skip skip = BuildStep::Never) {
        steps << BuildStep{JobState::fetching, u"git"_qs, arguments, paths.stateDir, kind, skip};
    };
    git(mirror.initCommand(), BuildStep::Git, BuildStep::IfMirrorExists);
    for (const GitMirror::Command& arguments : mirror.configCommands())
        git(arguments);
    git(mirror.fetchCommand(), BuildStep::Fetch);
    git(mirror.branchExistsCommand(job.branch), BuildStep::BranchCheck);
    // Two commands that belong together: both carry the same skip condition, so a worktree already
    // registered goes straight to the reset.
    const QList<GitMirror::Command> add = mirror.addWorktreeCommands(job.branch, worktree);
    git(add.at(0), BuildStep::Git, BuildStep::IfWorktreeRegistered);
    git(add.at(1), BuildStep::AddWorktree, BuildStep::IfWorktreeRegistered);
    for (const GitMirror::Command& arguments : mirror.resetCommands(job.branch, worktree))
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

bool skips(const HostToolPaths& paths, const HostToolConfig& config, const Job& job,
           const BuildStep& step) {
    const GitMirror mirror(paths, config);
    switch (step.skip) {
    case BuildStep::IfMirrorExists:
        return mirror.exists();
    case BuildStep::IfWorktreeRegistered:
        return mirror.registered(worktreeOf(paths, job.teammate));
    case BuildStep::Never:
        break;
    }
    return false;
}

QString worktreeOf(const HostToolPaths& paths, const QString& teammate) {
    // Hashing gives a folder name of 20 hex digits whatever the teammate's name holds, slashes
    // included, and the same name leads to the same folder each time.
    const QByteArray digest =
        QCryptographicHash::hash(teammate.toUtf8(), QCryptographicHash::Sha256).toHex().left(20);
    return paths.worktrees() + u'/' + QString::fromLatin1(digest);
}

QString stepName(const QString& state) {
    if (state == JobState::fetching)
        return u"fetch"_qs;
    if (state == JobState::building)
        return u"build"_qs;
    // Every state other than fetching and building ends up here, not just launching.
    return u"launch"_qs;
}

} // namespace BuildPlan
