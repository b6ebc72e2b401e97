#pragma once

#include "host-tool/HostToolConfig.h"

#include <QList>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <optional>

/// The tool's own bare copy of the configured repository, from which each teammate's
/// worktree is checked out. Git runs with argument vectors only; no value passes through a
/// shell.
class GitMirror {
public:
    GitMirror(HostToolPaths paths, HostToolConfig config);

    /// One git invocation: its arguments after `git`.
    using Command = QStringList;

    /// The commands that create the copy if needed and point it at the repository.
    QList<Command> prepareCommands() const;
    Command fetchCommand() const;
    /// Exits 0 when `branch` exists on the repository after a fetch.
    Command branchExistsCommand(const QString& branch) const;
    /// Whether the copy exists yet.
    bool exists() const;
    Command initCommand() const;
    /// The commands that point the copy at the repository.
    QList<Command> configCommands() const;
    /// Whether `worktree` is checked out and known to the copy.
    bool registered(const QString& worktree) const;
    /// The commands that check out a worktree that is not registered, once what is left of it
    /// has been removed.
    QList<Command> addWorktreeCommands(const QString& branch, const QString& worktree) const;
    /// The commands that leave a registered `worktree` at the fetched tip of `branch`.
    QList<Command> resetCommands(const QString& branch, const QString& worktree) const;

    /// Marks the copy as fetched just now.
    void noteFetched() const;
    /// Whether the last successful fetch is at most `seconds` old.
    bool fetchedWithin(int seconds) const;

    /// The branch names of the repository, fetching first when the copy is older than a
    /// minute. Returns the problem when the repository cannot be read.
    std::optional<QString> listBranches(QStringList* branches) const;

    static QProcessEnvironment environment();

private:
    QString remoteRef(const QString& branch) const;
    QString fetchStamp() const;

    HostToolPaths m_paths;
    HostToolConfig m_config;
};

/// The last lines of `text`, at most `limit` characters, trimmed.
QString lastLines(const QString& text, int limit = 400);

/// `text`, then as many last lines of `tail` as fit in `limit` characters in all.
QString withTail(const QString& text, const QString& tail, int limit = 400);
