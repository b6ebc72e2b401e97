#pragma once

#include <QDeadlineTimer>
#include <QHash>
#include <QObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSet>
#include <QStringList>

/// The worker's children, each the leader of a process group of its own, and the groups
/// being ended: SIGTERM first, SIGKILL when they outlive a grace period.
class StepProcesses : public QObject {
    Q_OBJECT
public:
    struct Launch {
        QString program;
        QStringList arguments;
        QString workingDirectory;
        QProcessEnvironment environment;
        QString outputFile; // appended to
        QString errorFile;  // truncated
    };
    struct Exit {
        bool normal = false;
        int code = 0;
    };

    explicit StepProcesses(QObject* parent = nullptr);
    ~StepProcesses() override;

    /// Starts a child in a new process group and returns the group's id, or 0 with `error`.
    /// The child is overdue after `timeoutMs`.
    qint64 start(const Launch& launch, qint64 timeoutMs, QString* error);
    /// Whether our child leading `pgid` still runs after its time is up.
    bool overdue(qint64 pgid) const;
    /// How our child that led `pgid` ended, once it has.
    std::optional<Exit> exitOf(qint64 pgid) const;
    /// Forgets the exit of our child that led `pgid`.
    void forget(qint64 pgid);
    bool isChild(qint64 pgid) const;
    /// Our own children end when their first process exits; groups left by an earlier worker
    /// (whose leader started at `leaderStart`) end when nothing is left in them, or when the
    /// id has passed to someone else.
    bool ended(qint64 pgid, std::optional<qint64> leaderStart) const;

    /// Sends SIGTERM to the group now and SIGKILL once the grace period is over. A group that
    /// is not our child is signalled only while it is still the one recorded.
    void endGroup(qint64 pgid, std::optional<qint64> leaderStart = std::nullopt);
    /// Ends the group of a child whose start came to nothing; its exit is not kept.
    void abandon(qint64 pgid);
    /// Whether nothing of ours is left in the group.
    bool gone(qint64 pgid, std::optional<qint64> leaderStart) const;
    /// Sends SIGKILL to the groups whose grace period is over; forgets those that are gone.
    void escalate();
    /// Ends every group of ours and waits up to `timeoutMs` for them to go.
    void endAll(int timeoutMs);
    bool busy() const;

Q_SIGNALS:
    /// A child has exited; its exit is kept until forgotten.
    void exited(qint64 pgid);

private:
    QHash<qint64, QProcess*> m_children; // by process group, until they exit
    QHash<qint64, Exit> m_exits;
    QHash<qint64, QDeadlineTimer> m_deadlines;
    QSet<qint64> m_abandoned;
    QHash<qint64, QDeadlineTimer> m_ending; // SIGTERM sent; SIGKILL when the timer expires
};
