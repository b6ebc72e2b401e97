#include "ConnectionLimits.h"

#include <QtTest>

#include <memory>
#include <vector>

/// The bounds on connections that have not shown a credential yet.
class TestConnectionLimits : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void anAddressHasItsShare();
    void theOldestMakesRoomWhenAllAreTaken();
    void aReserveStaysForDevices_data();
    void aReserveStaysForDevices();
};

void TestConnectionLimits::anAddressHasItsShare() {
    ConnectionLimits limits(2, 100);
    std::vector<ConnectionLimits::Ticket> held;
    for (int i = 0; i < 2; ++i)
        held.push_back(*limits.admit("10.0.0.1", true, [] {}));
    QVERIFY(!limits.admit("10.0.0.1", true, [] {}));
    QVERIFY(limits.admit("10.0.0.2", true, [] {}));
    // A trusted proxy speaks for many clients: it has no share of its own.
    for (int i = 0; i < 5; ++i)
        held.push_back(*limits.admit("127.0.0.1", false, [] {}));
    // A connection that authenticated, or ended, gives its place back.
    held.front().release();
    QVERIFY(limits.admit("10.0.0.1", true, [] {}));
}

void TestConnectionLimits::theOldestMakesRoomWhenAllAreTaken() {
    ConnectionLimits limits(10, 3);
    std::vector<int> evicted;
    std::vector<ConnectionLimits::Ticket> held;
    for (int i = 0; i < 5; ++i)
        held.push_back(*limits.admit("10.0.0." + std::to_string(i), true,
                                     [&evicted, i] { evicted.push_back(i); }));
    QCOMPARE(evicted, (std::vector<int>{0, 1}));
    QCOMPARE(limits.size(), std::size_t(3));
    // An evicted ticket's end changes nothing more.
    held.erase(held.begin());
    QCOMPARE(limits.size(), std::size_t(3));
}

void TestConnectionLimits::aReserveStaysForDevices_data() {
    QTest::addColumn<int>("descriptors");
    QTest::addColumn<int>("waiting");
    QTest::addRow("the usual 1024") << 1024 << 768;
    QTest::addRow("a small limit keeps 64") << 200 << 136;
    QTest::addRow("a tiny one still lets some in") << 40 << 16;
    QTest::addRow("a large one keeps a quarter") << (1 << 20) << 786'432;
}

void TestConnectionLimits::aReserveStaysForDevices() {
    QFETCH(int, descriptors);
    QTEST(int(ConnectionLimits::totalFor(std::size_t(descriptors))), "waiting");
}

QTEST_GUILESS_MAIN(TestConnectionLimits)
#include "tst_connectionlimits.moc"
