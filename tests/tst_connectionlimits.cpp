#include "relay-service/ConnectionLimits.h"

#include <QtTest>

#include <memory>
#include <vector>

/// The bounds on connections that have not shown a credential yet.
class TestConnectionLimits : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void anAddressMakesRoomFromItsOwnOldest();
    void theOldestMakesRoomWhenAllAreTaken();
    void descriptorsAreSharedWithoutOverlap_data();
    void descriptorsAreSharedWithoutOverlap();
};

void TestConnectionLimits::anAddressMakesRoomFromItsOwnOldest() {
    ConnectionLimits limits(2, 100);
    std::vector<std::string> evicted;
    std::vector<ConnectionLimits::Ticket> held;
    auto admit = [&](const std::string& address, const std::string& name, bool counted = true) {
        held.push_back(
            limits.admit(address, counted, [&evicted, name] { evicted.push_back(name); }));
    };
    admit("10.0.0.1", "a1");
    admit("10.0.0.2", "b1");
    admit("10.0.0.1", "a2");
    QVERIFY(evicted.empty());
    // A third from the same address (a shared NAT, say) ends that address's oldest, not the
    // newcomer, and not another address's.
    admit("10.0.0.1", "a3");
    QCOMPARE(evicted, (std::vector<std::string>{"a1"}));
    admit("10.0.0.1", "a4");
    QCOMPARE(evicted, (std::vector<std::string>{"a1", "a2"}));
    QCOMPARE(limits.size(), std::size_t(3));
    // A trusted proxy speaks for many clients: it has no share of its own.
    for (int i = 0; i < 5; ++i)
        admit("127.0.0.1", "proxy", false);
    QCOMPARE(evicted.size(), std::size_t(2));
    // A connection that authenticated gives its place back: the next one ends nobody.
    held.back().release();
    held[3].release(); // a3
    admit("10.0.0.1", "a5");
    QCOMPARE(evicted.size(), std::size_t(2));
}

void TestConnectionLimits::theOldestMakesRoomWhenAllAreTaken() {
    ConnectionLimits limits(10, 3);
    std::vector<int> evicted;
    std::vector<ConnectionLimits::Ticket> held;
    auto admit = [&](int i, std::size_t room) {
        held.push_back(limits.admit(
            "10.0.0." + std::to_string(i), true, [&evicted, i] { evicted.push_back(i); }, room));
    };
    for (int i = 0; i < 5; ++i)
        admit(i, 100);
    QCOMPARE(evicted, (std::vector<int>{0, 1}));
    QCOMPARE(limits.size(), std::size_t(3));
    // An evicted ticket's end changes nothing more.
    held.erase(held.begin());
    QCOMPARE(limits.size(), std::size_t(3));
    // Less room (tunnels took descriptors): the waiting shrink two at a time, never to none.
    admit(5, 1);
    QCOMPARE(evicted, (std::vector<int>{0, 1, 2, 3}));
    QCOMPARE(limits.size(), std::size_t(2));
    admit(6, 1);
    QCOMPARE(limits.size(), std::size_t(1));
}

void TestConnectionLimits::descriptorsAreSharedWithoutOverlap_data() {
    QTest::addColumn<int>("descriptors");
    QTest::addRow("a small limit") << 200;
    QTest::addRow("the usual 1024") << 1024;
    QTest::addRow("a service's 2048") << 2048;
    QTest::addRow("a large one") << (1 << 20);
}

void TestConnectionLimits::descriptorsAreSharedWithoutOverlap() {
    QFETCH(int, descriptors);
    const DescriptorBudget budget{std::size_t(descriptors)};
    // Host commands always keep their reserve, and most of the files go to tunnels or to
    // waiting connections when there are no tunnels.
    QVERIFY(budget.commandReserve >= 48);
    QVERIFY(budget.tunnels >= std::size_t(descriptors) / 5);
    QVERIFY(budget.waitingRoom(0) >= std::size_t(descriptors) / 2);
    // With every tunnel open, new connections still have room, and nothing is promised twice.
    const std::size_t room = budget.waitingRoom(budget.tunnels);
    QVERIFY(room >= DescriptorBudget::waitingFloor);
    QVERIFY(DescriptorBudget::baseline + budget.commandReserve + 2 * budget.tunnels + room <=
            std::size_t(descriptors));
}

QTEST_GUILESS_MAIN(TestConnectionLimits)
#include "tst_connectionlimits.moc"
