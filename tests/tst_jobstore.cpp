/*
 * Writes a job file by hand with an older table layout and one live row, then opens it through
 * JobStore and checks that the row is still current. The raw connection has to be closed and
 * removed before the store opens the same path. Afterwards new build records go into the
 * carried-over file, which shows that it can be written as well as read.
 */
#include "host-tool/JobStore.h"

#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QtTest>

/// The job store's file across versions of the tool.
class TestJobStore : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void storeOfAnEarlierVersionIsCarriedOn();
};

void TestJobStore::storeOfAnEarlierVersionIsCarriedOn() {
    // The first version's table, with a live preview in it.
    QTemporaryDir dir;
    const QString file = dir.filePath(u"jobs.sqlite"_qs);
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(u"QSQLITE"_qs, u"old"_qs);
        db.setDatabaseName(file);
        QVERIFY(db.open());
        QSqlQuery query(db);
        for (const QString& statement :
             {u"PRAGMA journal_mode=WAL"_qs,
              u"CREATE TABLE jobs(seq INTEGER PRIMARY KEY AUTOINCREMENT, id TEXT NOT NULL UNIQUE, "
              "teammate TEXT NOT NULL, branch TEXT NOT NULL, state TEXT NOT NULL, "
              "submitted INTEGER NOT NULL, started INTEGER, port INTEGER, pgid INTEGER, "
              "message TEXT, seen INTEGER NOT NULL, attempts INTEGER NOT NULL DEFAULT 0, "
              "ended INTEGER)"_qs,
              u"CREATE UNIQUE INDEX one_job_per_teammate ON jobs(teammate) WHERE ended IS NULL"_qs,
              u"INSERT INTO jobs(id, teammate, branch, state, submitted, started, port, pgid, "
              "seen) VALUES('j-1-a', 'ana', 'main', 'ready', 100, 101, 47200, 4242, 102)"_qs,
              u"PRAGMA user_version = 1"_qs})
            QVERIFY2(query.exec(statement), qPrintable(statement));
    }
    // The block above ends the lifetime of db and query first: Qt expects no object to be using a
    // connection when it is removed.
    QSqlDatabase::removeDatabase(u"old"_qs);

    JobStore store(file);
    // The inserted row gives no value for ended, so it is NULL and the job still counts as
    // running.
    const QList<Job> jobs = store.transaction([&] { return store.currentJobs(); });
    QCOMPARE(jobs.size(), 1);
    const Job& job = jobs.first();
    QCOMPARE(job.id, u"j-1-a"_qs);
    QCOMPARE(job.state, u"ready"_qs);
    QCOMPARE(job.port, std::optional<qint64>(47200));
    QCOMPARE(job.pgid, std::optional<qint64>(4242));
    // The old table has no column for this, so it must read as absent rather than as some number.
    QVERIFY(!job.pgidStart);
    QCOMPARE(job.step, 0);
    store.transaction([&] {
        store.recordBuild(u"r"_qs, u"ready"_qs, 10, 20, 5, 200);
        store.recordBuild(u"r"_qs, u"failed"_qs, 10, std::nullopt, std::nullopt, 210);
    });
    // Only the ready build counts: 10 + 20 + 5 = 35. The failed one, which lacks two of its
    // durations, adds no entry.
    QCOMPARE(store.transaction([&] { return store.readyBuildDurations(u"r"_qs, 20); }),
             QList<qint64>{35});
}

QTEST_GUILESS_MAIN(TestJobStore)
#include "tst_jobstore.moc"
