#pragma once

#include "FileLock.h"
#include "GitMirror.h"
#include "HostToolConfig.h"
#include "JobStore.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QHash>
#include <QObject>
#include <QProcess>
#include <QTimer>

#include <memory>
#include <optional>

/// The long-running process that works the queue: one build at a time through its steps
/// (fetch, build, launch), at most `slots` live previews, idle expiry, and the end of every
/// process group whose job has ended. All it knows lives in the job store, so a worker that
/// replaces a dead one carries on where that one stopped.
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
    struct Command {
        QString state;
        QString program;
        QStringList arguments;
        QString workingDirectory;
        enum Kind { Git, Fetch, BranchCheck, Shell, Launch } kind = Git;
    };
    /// The one build in progress.
    struct Build {
        qint64 seq = 0;
        QList<Command> commands;
        int next = 0;
        quint16 port = 0;
        qint64 pgid = 0;
        QDeadlineTimer deadline;
        Command current;
    };
    struct Exit {
        bool normal = false;
        int code = 0;
    };

    void tick();
    void recover();
    void endGroups(QList<Job>& jobs, qint64 now);
    void expireIdle(QList<Job>& jobs, qint64 now);
    void watchPreviews(QList<Job>& jobs);
    void advance(QList<Job>& jobs, qint64 now, int probe);
    void startNext(QList<Job>& jobs, qint64 now);
    bool startCommand(Job& job);
    void fail(Job& job, const QString& message);
    bool idle(const QList<Job>& jobs) const;
    void shutdown();

    qint64 spawn(const Job& job, const Command& command, QString* error);
    QProcessEnvironment jobEnvironment(const Job& job) const;
    std::optional<quint16> freePort(const QList<Job>& jobs) const;
    QString worktreeOf(const QString& teammate) const;
    QString logFile(const Job& job) const;
    QString errFile(const Job& job) const;
    void appendLog(const Job& job, const QString& text) const;
    QString stderrTail(const Job& job, int limit = 400) const;
    void appendErrToLog(const Job& job) const;
    bool ended(qint64 pgid) const;
    void killLater(qint64 pgid);
    void escalateKills();
    void reloadConfig();
    void note(const QString& line) const;

    HostToolPaths m_paths;
    HostToolConfig m_config;
    QDateTime m_configTime;
    bool m_onDemand;
    std::unique_ptr<JobStore> m_store;
    FileLock m_mirrorLock;
    std::optional<Build> m_build;
    QHash<qint64, QProcess*> m_children; // by process group, until they exit
    QHash<qint64, Exit> m_exits;
    QHash<qint64, QDeadlineTimer> m_killing; // SIGTERM sent; SIGKILL when the timer expires
    QDeadlineTimer m_idleSince;
    QTimer m_timer;
    int m_exitCode = 0;
    bool m_stopping = false;
};
