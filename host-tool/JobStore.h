#pragma once

#include <QList>
#include <QSqlDatabase>
#include <QString>

#include <optional>
#include <type_traits>

/// A failure of the state database, with a text for the owner.
struct StoreError {
    QString message;
};

/// One build of one teammate. A job is current until it is replaced, cancelled, stopped or
/// expires; it then ends (`ended` is set) and its processes, if any, are killed by the worker.
struct Job {
    qint64 seq = 0;
    QString id;
    QString teammate;
    QString branch;
    QString state;
    qint64 submitted = 0;
    std::optional<qint64> started;
    std::optional<qint64> port;
    std::optional<qint64> pgid;
    /// When the group's leader started (the system's clock ticks since boot), so that a
    /// process that got the same id later is never taken for it.
    std::optional<qint64> pgidStart;
    /// The build step that runs now, or that starts next when there is no `pgid`.
    int step = 0;
    /// When the build and launch steps started, in Unix seconds.
    std::optional<qint64> buildStarted;
    std::optional<qint64> launchStarted;
    QString message;
    qint64 seen = 0;
    int attempts = 0;
    std::optional<qint64> ended;

    bool building() const;
};

namespace JobState {
inline const QString queued = QStringLiteral("queued");
inline const QString fetching = QStringLiteral("fetching");
inline const QString building = QStringLiteral("building");
inline const QString launching = QStringLiteral("launching");
inline const QString ready = QStringLiteral("ready");
inline const QString failed = QStringLiteral("failed");
} // namespace JobState

/// The jobs in SQLite (WAL), shared by every invocation of the tool. Each command runs in one
/// transaction; writers take the write lock at the start, so concurrent commands queue up
/// instead of failing. Every method throws StoreError.
class JobStore {
public:
    explicit JobStore(const QString& databaseFile);
    ~JobStore();
    JobStore(const JobStore&) = delete;
    JobStore& operator=(const JobStore&) = delete;

    /// Runs `work` in one transaction, committing when it returns and rolling back when it
    /// throws. A transaction that only reads (`write` false) does not wait for writers.
    template <typename Work> auto transaction(Work work, bool write = true) {
        begin(write);
        try {
            if constexpr (std::is_void_v<decltype(work())>) {
                work();
                commit();
            } else {
                auto result = work();
                commit();
                return result;
            }
        } catch (...) {
            rollback();
            throw;
        }
    }

    QList<Job> currentJobs();
    /// Ended jobs whose processes may still run.
    QList<Job> endingJobs();
    std::optional<Job> currentJobOf(const QString& teammate);
    std::optional<Job> jobWithSeq(qint64 seq);
    std::optional<Job> latestJobOf(const QString& teammate);
    /// Adds a queued job and returns it.
    Job add(const QString& teammate, const QString& branch, qint64 now);
    /// Writes every changeable field of `job`.
    void save(const Job& job);
    void end(Job& job, qint64 now);
    /// Notes how long each step of a finished build took (seconds; absent for a step it never
    /// reached). `recipe` names the configuration that built it.
    void recordBuild(const QString& recipe, const QString& outcome, std::optional<qint64> fetch,
                     std::optional<qint64> build, std::optional<qint64> launch, qint64 finished);
    /// The whole durations of the last `count` builds of `recipe` that became ready, newest
    /// first.
    QList<qint64> readyBuildDurations(const QString& recipe, int count);
    /// Forgets ended jobs without processes except each teammate's latest; returns their ids.
    QStringList pruneEnded();

private:
    void begin(bool write);
    void commit();
    void rollback();
    QList<Job> select(const QString& where, const QVariantList& values = {});
    int schemaVersion();

    QString m_connection;
    QSqlDatabase m_db;
};
