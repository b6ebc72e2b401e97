#include "host-tool/QueueEstimate.h"

#include <QtTest>

/// Estimates of when the builds in the queue end.
class TestQueueEstimate : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void secondsLeft_data();
    void secondsLeft();
    void recipesDifferByTheirSteps();
};

using Estimates = QList<std::optional<qint64>>;

void TestQueueEstimate::secondsLeft_data() {
    QTest::addColumn<QList<qint64>>("history"); // durations of earlier builds
    QTest::addColumn<int>("slots");
    QTest::addColumn<QStringList>(
        "jobs"); // state:age in seconds (seen for ready, started for a build)
    QTest::addColumn<Estimates>("expected");
    const Estimates none(2);
    QTest::addRow("no history") << QList<qint64>{} << 3
                                << QStringList{u"building:10"_qs, u"queued"_qs} << none;
    QTest::addRow("one build") << QList<qint64>{300} << 3 << QStringList{u"queued"_qs}
                               << Estimates{300};
    QList<qint64> twenty;
    for (int i = 20; i >= 1; --i)
        twenty << i * 10;
    QTest::addRow("twenty builds, median of the middle two")
        << twenty << 3 << QStringList{u"building:5"_qs, u"queued"_qs, u"failed"_qs}
        << Estimates{100, 205, std::nullopt};
    QTest::addRow("a build taking longer than usual")
        << QList<qint64>{60} << 3 << QStringList{u"building:90"_qs, u"queued"_qs}
        << Estimates{0, 60};
    // A preview that expires in 600 s and the build in progress hold both slots, so each
    // queued job waits for a slot as well as for the build before it.
    QTest::addRow("a queue of three behind two slots")
        << QList<qint64>{100, 90, 110} << 2
        << QStringList{u"ready:400"_qs, u"building:40"_qs, u"queued"_qs, u"queued"_qs, u"queued"_qs}
        << Estimates{std::nullopt, 60, 700, 1160, 1800};
}

void TestQueueEstimate::secondsLeft() {
    QFETCH(QList<qint64>, history);
    QFETCH(int, slots);
    QFETCH(QStringList, jobs);
    QFETCH(Estimates, expected);
    const qint64 now = 1'700'000'000;
    QList<Job> list;
    for (const QString& row : jobs) {
        Job job;
        job.state = row.section(u':', 0, 0);
        const qint64 age = row.section(u':', 1).toLongLong();
        job.seen = now - age;
        job.started = now - age;
        list << job;
    }
    const Estimates got =
        QueueEstimate::secondsLeft(list, QueueEstimate::median(history), slots, 1000, now);
    QCOMPARE(got, expected);
}

void TestQueueEstimate::recipesDifferByTheirSteps() {
    HostToolConfig a;
    a.repository = u"/srv/app.git"_qs;
    a.build = u"make"_qs;
    a.launch = u"serve"_qs;
    HostToolConfig b = a;
    QCOMPARE(QueueEstimate::recipeOf(a), QueueEstimate::recipeOf(b));
    b.build = u"make -j8"_qs;
    QVERIFY(QueueEstimate::recipeOf(a) != QueueEstimate::recipeOf(b));
    b = a;
    b.slots = 7; // not part of how a build goes
    QCOMPARE(QueueEstimate::recipeOf(a), QueueEstimate::recipeOf(b));
}

QTEST_GUILESS_MAIN(TestQueueEstimate)
#include "tst_queueestimate.moc"
