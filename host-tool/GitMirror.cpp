/*
 * Builds the git command lines that keep a bare copy of the configured repository and check
 * worktrees out of it, and lists the branches. Most methods only return arguments for the caller
 * to run; listBranches() runs its own, under the mirror lock: create if missing, configure, fetch,
 * stamp, then list. Branches are kept as refs under refs/remotes/origin/, and both the worktree
 * commands and the listing rely on that layout.
 */
#include "host-tool/GitMirror.h"

#include "host-tool/FileLock.h"
#include "host-tool/ProcessGroup.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcessEnvironment>

#include <algorithm>

namespace {
const QString kRemotePrefix = QStringLiteral("refs/remotes/origin/");
}

GitMirror::GitMirror(HostToolPaths paths, HostToolConfig config)
    : m_paths(std::move(paths))
    , m_config(std::move(config)) {}

QProcessEnvironment GitMirror::environment() {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Git runs without anyone to answer it. With the prompt off and an askpass program that just
    // fails, missing credentials end in an error instead of a wait for input.
    environment.insert(u"GIT_TERMINAL_PROMPT"_qs, u"0"_qs); // never ask for a password
    environment.insert(u"GIT_ASKPASS"_qs, u"/bin/false"_qs);
    return environment;
}

bool GitMirror::exists() const {
    return QFileInfo::exists(m_paths.mirror() + u"/HEAD"_qs);
}

GitMirror::Command GitMirror::initCommand() const {
    return {u"init"_qs, u"--quiet"_qs, u"--bare"_qs, u"--"_qs, m_paths.mirror()};
}

// The "--" keeps a repository value that begins with a dash from being read as an option. The "+"
// in the fetch rule accepts branches whose history was rewritten.
QList<GitMirror::Command> GitMirror::configCommands() const {
    const QString mirror = m_paths.mirror();
    // The url is set on every run, so a changed "repository" setting takes effect.
    return {Command{u"-C"_qs, mirror, u"config"_qs, u"--"_qs, u"remote.origin.url"_qs,
                    m_config.repository},
            Command{u"-C"_qs, mirror, u"config"_qs, u"--"_qs, u"remote.origin.fetch"_qs,
                    u"+refs/heads/*:refs/remotes/origin/*"_qs}};
}

QList<GitMirror::Command> GitMirror::prepareCommands() const {
    QList<Command> commands;
    // The check is made when the list is built, not when it runs, so build the list right before
    // running it and under the same lock.
    if (!exists())
        commands << initCommand();
    return commands + configCommands();
}

GitMirror::Command GitMirror::fetchCommand() const {
    // --prune drops the refs of branches deleted on the repository; without it
    // branchExistsCommand() and listBranches() would go on finding them.
    return {u"-C"_qs, m_paths.mirror(), u"fetch"_qs, u"--quiet"_qs, u"--prune"_qs,
            u"--no-tags"_qs, u"origin"_qs};
}

QString GitMirror::remoteRef(const QString& branch) const {
    return kRemotePrefix + branch;
}

GitMirror::Command GitMirror::branchExistsCommand(const QString& branch) const {
    return {u"-C"_qs, m_paths.mirror(), u"show-ref"_qs, u"--verify"_qs, u"--quiet"_qs,
            remoteRef(branch)};
}

bool GitMirror::registered(const QString& worktree) const {
    // Both sides must agree: the worktree has its .git entry and the copy has a record under the
    // last part of the worktree's path. If either is gone, the worktree has to be added again.
    return QFileInfo::exists(worktree + u"/.git"_qs) &&
           QFileInfo::exists(m_paths.mirror() + u"/worktrees/"_qs + QFileInfo(worktree).fileName());
}

QList<GitMirror::Command> GitMirror::addWorktreeCommands(const QString& branch,
                                                         const QString& worktree) const {
    const QString mirror = m_paths.mirror();
    // prune first clears records of worktrees whose directories are gone. --detach checks out the
    // commit without a local branch, so several worktrees can stand on the same branch.
    return {Command{u"-C"_qs, mirror, u"worktree"_qs, u"prune"_qs},
            Command{u"-C"_qs, mirror, u"worktree"_qs, u"add"_qs, u"--quiet"_qs, u"--detach"_qs,
                    u"--force"_qs, worktree, remoteRef(branch)}};
}

QList<GitMirror::Command> GitMirror::resetCommands(const QString& branch,
                                                   const QString& worktree) const {
    // A worktree is kept per teammate, so ignored build output survives for the next build.
    return {Command{u"-C"_qs, worktree, u"reset"_qs, u"--quiet"_qs, u"--hard"_qs,
                    remoteRef(branch), u"--"_qs},
            Command{u"-C"_qs, worktree, u"clean"_qs, u"-ffdq"_qs}};
}

QString GitMirror::fetchStamp() const {
    return m_paths.mirror() + u"/tessik-vek-fetched"_qs;
}

void GitMirror::noteFetched() const {
    // The time is stored as text inside the copy, so deleting the copy also forgets the fetch. If
    // the stamp cannot be written, the next listing just fetches again.
    QFile stamp(fetchStamp());
    if (stamp.open(QIODevice::WriteOnly | QIODevice::Truncate))
        stamp.write(QByteArray::number(QDateTime::currentSecsSinceEpoch()));
}

bool GitMirror::fetchedWithin(int seconds) const {
    QFile stamp(fetchStamp());
    if (!stamp.open(QIODevice::ReadOnly))
        return false;
    const qint64 at = stamp.readAll().trimmed().toLongLong();
    const qint64 age = QDateTime::currentSecsSinceEpoch() - at;
    // A damaged stamp parses as 0 and counts as not fetched. A negative age, after the clock was
    // set back, does too; otherwise the copy could pass as fresh for a long time.
    return at > 0 && age >= 0 && age <= seconds;
}

std::optional<QString> GitMirror::listBranches(QStringList* branches) const {
    // The app waits for this answer, so a slow remote must not hold it for a build's time.
    const int timeoutMs = std::min(m_config.stepTimeoutSeconds, 120) * 1000;
    const QString unreadable = QStringLiteral("The repository %1 cannot be read: %2");
    QDir().mkpath(m_paths.stateDir);
    // Held until the function returns, so the listing is covered as well. The state directory must
    // exist first, because the lock file lies in it.
    FileLock lock(m_paths.mirrorLock());
    // While a build fetches, the copy it is updating is as fresh as a fetch of our own.
    const bool fetching = !lock.lock(10000);
    if (fetching && !QFileInfo::exists(m_paths.mirror() + u"/HEAD"_qs))
        return u"The repository is being fetched; try again in a moment."_qs;
    // Freshness is checked after the wait for the lock, so a call that waited for another
    // listing's fetch finds its stamp and does not fetch again.
    if (!fetching && !fetchedWithin(60)) {
        QList<Command> commands = prepareCommands();
        commands << fetchCommand();
        for (const Command& command : commands) {
            const ProcessGroup::Result result =
                ProcessGroup::run(u"git"_qs, command, timeoutMs, {}, environment());
            if (!result.started)
                return unreadable.arg(m_config.repository, result.errorText);
            if (result.timedOut)
                return unreadable.arg(m_config.repository, u"git took too long."_qs);
            if (result.exitCode != 0)
                return unreadable.arg(m_config.repository,
                                      lastLines(QString::fromUtf8(result.err)));
        }
        // Reached only when every command succeeded, so a failed fetch is tried again on the next
        // call.
        noteFetched();
    }
    const ProcessGroup::Result listed = ProcessGroup::run(
        u"git"_qs,
        {u"-C"_qs, m_paths.mirror(), u"for-each-ref"_qs, u"--format=%(refname)"_qs,
         u"--sort=refname"_qs, kRemotePrefix},
        timeoutMs, {}, environment());
    if (!listed.started || listed.exitCode != 0)
        return unreadable.arg(m_config.repository, lastLines(QString::fromUtf8(listed.err)));
    // Cleared only once the listing has succeeded; on an error the caller's list is unchanged.
    branches->clear();
    for (const QByteArray& line : listed.out.split('\n')) {
        const QString ref = QString::fromUtf8(line);
        // Drops the empty piece after the last newline and the remote's HEAD, which is not a
        // branch. The rest loses its prefix: refs/remotes/origin/feature/night becomes
        // feature/night.
        if (ref.startsWith(kRemotePrefix) && ref != kRemotePrefix + u"HEAD"_qs)
            *branches << ref.mid(kRemotePrefix.size());
    }
    return std::nullopt;
}

QString lastLines(const QString& text, int limit) {
    QString tail = text.trimmed();
    if (tail.size() <= limit)
        return tail;
    // With a limit of 10, "first line" and "second" on two lines are cut to "ine", a newline and
    // "second", and the step below leaves "second". A cut inside a surrogate pair would leave half
    // a character, so that half is removed.
    tail = tail.right(limit);
    if (tail.front().isLowSurrogate())
        tail.remove(0, 1);
    // Start at a line where one begins within the kept part.
    const qsizetype newline = tail.indexOf(u'\n');
    if (newline >= 0 && newline + 1 < tail.size())
        tail = tail.mid(newline + 1);
    return tail.trimmed();
}

QString withTail(const QString& text, const QString& tail, int limit) {
    if (tail.isEmpty())
        return text;
    // The 1 is for the newline: with a limit of 400 and a text of 99 characters, the tail gets
    // 300.
    return text + u'\n' + lastLines(tail, limit - static_cast<int>(text.size()) - 1);
}
