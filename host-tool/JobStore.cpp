/*
 * Stores jobs and build timings in an SQLite file, through one connection per store object. The
 * constructor opens the file and brings its schema up to date; later calls turn rows into Job
 * values and back. The job lookups all go through select(), and failed statements surface as
 * StoreError through raise(). A job is current while its ended column is null; afterwards
 * pruneEnded() may delete its row once pgid is null and the teammate has a later job. Only the
 * constructor opens transactions by itself, so callers group the other calls with transaction().
 */
#include "host-tool/JobStore.h"

#include "host-tool/FileLock.h"

#include <QRandomGenerator>
#include <QSqlError>
#include <QSqlQuery>

namespace {
// Raising this needs a matching step in the constructor, because a file already at this version
// skips the setup.
constexpr int kSchemaVersion = 2;
// select() reads these columns by position, so a change of order here must be repeated in its
// indices.
const QString kColumns = QStringLiteral(
    "seq, id, teammate, branch, state, submitted, started, port, pgid, message, seen, attempts, "
    "ended, pgid_start, step, build_started, launch_started");

// An absent value is bound as a typed null and stored as NULL, which the IS NULL tests in the
// queries rely on.
QVariant optional(const std::optional<qint64>& value) {
    return value ? QVariant(*value) : QVariant(QMetaType(QMetaType::LongLong));
}

// The null test comes first because toLongLong() turns a null into 0, which would then pass for a
// real value.
std::optional<qint64> optionalAt(const QSqlQuery& query, int column) {
    const QVariant value = query.value(column);
    if (value.isNull())
        return std::nullopt;
    return value.toLongLong();
}

[[noreturn]] void raise(const QString& what, const QSqlError& error) {
    throw StoreError{QStringLiteral("The build queue cannot be %1: %2").arg(what, error.text())};
}

// Values are bound to the question marks in list order. The returned query has already run and
// stands before its first row, so callers start with next().
QSqlQuery exec(QSqlDatabase& db, const QString& sql, const QVariantList& values = {}) {
    QSqlQuery query(db);
    if (!query.prepare(sql))
        raise(u"read"_qs, query.lastError());
    for (const QVariant& value : values)
        query.addBindValue(value);
    if (!query.exec())
        raise(u"updated"_qs, query.lastError());
    return query;
}
} // namespace

bool Job::building() const {
    return state == JobState::fetching || state == JobState::building ||
           state == JobState::launching;
}

// Qt keeps connections by name within the process, and adding a name again replaces the earlier
// one. The random number keeps several stores apart.
JobStore::JobStore(const QString& databaseFile)
    : m_connection(QStringLiteral("jobs-%1").arg(QRandomGenerator::global()->generate())) {
    if (!QSqlDatabase::isDriverAvailable(u"QSQLITE"_qs))
        throw StoreError{u"Qt's SQLite driver (QSQLITE) is not installed on the build host."_qs};
    m_db = QSqlDatabase::addDatabase(u"QSQLITE"_qs, m_connection);
    m_db.setDatabaseName(databaseFile);
    // Concurrent commands wait for each other's write lock rather than fail.
    m_db.setConnectOptions(u"QSQLITE_BUSY_TIMEOUT=20000"_qs);
    if (!m_db.open())
        raise(u"opened"_qs, m_db.lastError());
    if (schemaVersion() >= kSchemaVersion)
        return; // set up before: WAL mode stays with the file
    // Switching a new database to WAL fails at once, without waiting, while another process
    // does the same; so processes set it up one at a time.
    FileLock setup(databaseFile + u".lock"_qs);
    if (!setup.lock(20000))
        throw StoreError{u"Build queue is locked; try again in a minute."_qs};
    // Read again under the lock: another process may have finished the setup during the wait, and
    // adding the same columns twice would fail.
    const int version = schemaVersion();
    if (version < 1) {
        // SQLite cannot switch to WAL inside a transaction, so this runs before the one that
        // creates the table.
        exec(m_db, u"PRAGMA journal_mode=WAL"_qs);
        transaction([this] {
            exec(m_db, u"CREATE TABLE IF NOT EXISTS jobs("
                       "seq INTEGER PRIMARY KEY AUTOINCREMENT, id TEXT NOT NULL UNIQUE, "
                       "teammate TEXT NOT NULL, branch TEXT NOT NULL, state TEXT NOT NULL, "
                       "submitted INTEGER NOT NULL, started INTEGER, port INTEGER, "
                       "pgid INTEGER, message TEXT, seen INTEGER NOT NULL, "
                       "attempts INTEGER NOT NULL DEFAULT 0, ended INTEGER)"_qs);
            // The index covers only rows whose ended is null, so a teammate can have many ended
            // jobs but one current job. The current job must be ended before add() inserts the
            // next, or the insert throws.
            exec(m_db, u"CREATE UNIQUE INDEX IF NOT EXISTS one_job_per_teammate "
                       "ON jobs(teammate) WHERE ended IS NULL"_qs);
            // Set in the same transaction as the table, so a failure part way leaves the version
            // at 0 and the next start repeats the whole step.
            exec(m_db, u"PRAGMA user_version = 1"_qs);
        });
    }
    // A new file passes through both steps, while a file at version 1 takes only this one. SQLite
    // accepts an added NOT NULL column only with a default, hence the one on step.
    if (version < 2) {
        transaction([this] {
            for (const char* column : {"pgid_start INTEGER", "step INTEGER NOT NULL DEFAULT 0",
                                       "build_started INTEGER", "launch_started INTEGER"})
                exec(m_db, u"ALTER TABLE jobs ADD COLUMN "_qs + QLatin1String(column));
            exec(m_db, u"CREATE TABLE IF NOT EXISTS builds(recipe TEXT NOT NULL, "
                       "outcome TEXT NOT NULL, fetch INTEGER, build INTEGER, launch INTEGER, "
                       "finished INTEGER NOT NULL)"_qs);
            exec(m_db, QStringLiteral("PRAGMA user_version = %1").arg(kSchemaVersion));
        });
    }
}

// SQLite reports 0 for a database whose user_version was never set, so a new file counts as
// version 0.
int JobStore::schemaVersion() {
    QSqlQuery query = exec(m_db, u"PRAGMA user_version"_qs);
    return query.next() ? query.value(0).toInt() : 0;
}

JobStore::~JobStore() {
    // Qt requires that no QSqlDatabase object still refers to a connection when it is removed, so
    // m_db is replaced with an empty one first.
    m_db.close();
    m_db = QSqlDatabase();
    QSqlDatabase::removeDatabase(m_connection);
}

void JobStore::begin(bool write) {
    // Taking the write lock up front means a transaction never has to upgrade, which SQLite
    // could only refuse.
    exec(m_db, write ? u"BEGIN IMMEDIATE"_qs : u"BEGIN"_qs);
}

void JobStore::commit() {
    exec(m_db, u"COMMIT"_qs);
}

// Bypasses exec(), which could throw: transaction() calls this while handling an exception, and
// that first exception is the one to pass on.
void JobStore::rollback() {
    QSqlQuery query(m_db);
    query.exec(u"ROLLBACK"_qs);
}

// The condition becomes part of the SQL text and may carry ORDER BY or LIMIT; the data belongs in
// values, one for each question mark.
QList<Job> JobStore::select(const QString& where, const QVariantList& values) {
    QSqlQuery query =
        exec(m_db, u"SELECT "_qs + kColumns + u" FROM jobs WHERE "_qs + where, values);
    QList<Job> jobs;
    while (query.next()) {
        Job job;
        job.seq = query.value(0).toLongLong();
        job.id = query.value(1).toString();
        job.teammate = query.value(2).toString();
        job.branch = query.value(3).toString();
        job.state = query.value(4).toString();
        job.submitted = query.value(5).toLongLong();
        job.started = optionalAt(query, 6);
        job.port = optionalAt(query, 7);
        job.pgid = optionalAt(query, 8);
        job.message = query.value(9).toString();
        job.seen = query.value(10).toLongLong();
        job.attempts = query.value(11).toInt();
        job.ended = optionalAt(query, 12);
        job.pgidStart = optionalAt(query, 13);
        job.step = query.value(14).toInt();
        job.buildStarted = optionalAt(query, 15);
        job.launchStarted = optionalAt(query, 16);
        jobs << job;
    }
    return jobs;
}

QList<Job> JobStore::currentJobs() {
    return select(u"ended IS NULL ORDER BY seq"_qs);
}

// A job stays in this list until its pgid is cleared and saved.
QList<Job> JobStore::endingJobs() {
    return select(u"ended IS NOT NULL AND pgid IS NOT NULL ORDER BY seq"_qs);
}

std::optional<Job> JobStore::currentJobOf(const QString& teammate) {
    const QList<Job> jobs = select(u"ended IS NULL AND teammate = ?"_qs, {teammate});
    return jobs.isEmpty() ? std::nullopt : std::optional<Job>(jobs.first());
}

std::optional<Job> JobStore::jobWithSeq(qint64 seq) {
    const QList<Job> jobs = select(u"seq = ?"_qs, {seq});
    return jobs.isEmpty() ? std::nullopt : std::optional<Job>(jobs.first());
}

std::optional<Job> JobStore::latestJobOf(const QString& teammate) {
    const QList<Job> jobs = select(u"teammate = ? ORDER BY seq DESC LIMIT 1"_qs, {teammate});
    return jobs.isEmpty() ? std::nullopt : std::optional<Job>(jobs.first());
}

Job JobStore::add(const QString& teammate, const QString& branch, qint64 now) {
    // A random part keeps ids new even when the state directory is started afresh, so the
    // app never takes a new build for one it has already opened.
    const QString tag = QString::number(QRandomGenerator::system()->generate(), 36);
    // The id contains seq, which SQLite assigns during the insert, so the row starts with a unique
    // placeholder. Row 12 with tag 1x9k2 then becomes j-12-1x9k2.
    QSqlQuery query = exec(m_db,
                           u"INSERT INTO jobs(id, teammate, branch, state, submitted, seen) "
                           "VALUES(?, ?, ?, ?, ?, ?)"_qs,
                           {u"pending-"_qs + tag, teammate, branch, JobState::queued, now, now});
    const qint64 seq = query.lastInsertId().toLongLong();
    exec(m_db, u"UPDATE jobs SET id = ? WHERE seq = ?"_qs,
         {QStringLiteral("j-%1-%2").arg(seq).arg(tag), seq});
    return select(u"seq = ?"_qs, {seq}).first();
}

// The id, teammate, branch and submission time stay as inserted. An empty message is stored as
// NULL and reads back as an empty string. If no row has this seq, nothing is written and no error
// is raised.
void JobStore::save(const Job& job) {
    exec(m_db,
         u"UPDATE jobs SET state = ?, started = ?, port = ?, pgid = ?, message = ?, seen = ?, "
         "attempts = ?, ended = ?, pgid_start = ?, step = ?, build_started = ?, "
         "launch_started = ? WHERE seq = ?"_qs,
         {job.state, optional(job.started), optional(job.port), optional(job.pgid),
          job.message.isEmpty() ? QVariant(QMetaType(QMetaType::QString)) : job.message, job.seen,
          job.attempts, optional(job.ended), optional(job.pgidStart), job.step,
          optional(job.buildStarted), optional(job.launchStarted), job.seq});
}

// Also updates the caller's copy. A pgid still set is saved along with it, which is what puts the
// job into endingJobs().
void JobStore::end(Job& job, qint64 now) {
    job.ended = now;
    save(job);
}

// Each insert also trims the table by rowid: with a highest rowid of 620, rows up to 120 go and at
// most 500 stay. Up to 500 the bound is zero or less and nothing is deleted.
void JobStore::recordBuild(const QString& recipe, const QString& outcome,
                           std::optional<qint64> fetch, std::optional<qint64> build,
                           std::optional<qint64> launch, qint64 finished) {
    exec(m_db,
         u"INSERT INTO builds(recipe, outcome, fetch, build, launch, finished) "
         "VALUES(?, ?, ?, ?, ?, ?)"_qs,
         {recipe, outcome, optional(fetch), optional(build), optional(launch), finished});
    // A few hundred builds are plenty for any estimate.
    exec(m_db, u"DELETE FROM builds WHERE rowid <= (SELECT MAX(rowid) FROM builds) - 500"_qs);
}

// Steps of 5, 90 and 10 seconds give 105. The list is shorter than count when fewer builds
// qualify.
QList<qint64> JobStore::readyBuildDurations(const QString& recipe, int count) {
    QSqlQuery query = exec(m_db,
                           u"SELECT fetch + build + launch FROM builds "
                           "WHERE recipe = ? AND outcome = 'ready' "
                           "AND fetch IS NOT NULL AND build IS NOT NULL AND launch IS NOT NULL "
                           "ORDER BY rowid DESC LIMIT ?"_qs,
                           {recipe, count});
    QList<qint64> durations;
    while (query.next())
        durations << query.value(0).toLongLong();
    return durations;
}

QStringList JobStore::pruneEnded() {
    // The inner query takes the teammate's highest seq, ended or not. Of ended jobs 3, 5 and 8,
    // the first two are deleted and 8 stays; one with a pgid stays too, so endingJobs() can still
    // report it.
    const QList<Job> old = select(u"ended IS NOT NULL AND pgid IS NULL AND seq < "
                                  "(SELECT MAX(seq) FROM jobs AS later "
                                  "WHERE later.teammate = jobs.teammate)"_qs);
    QStringList ids;
    for (const Job& job : old) {
        exec(m_db, u"DELETE FROM jobs WHERE seq = ?"_qs, {job.seq});
        ids << job.id;
    }
    return ids;
}
