#include "relay-service/RedemptionLimiter.h"

#include <QtTest>

using namespace std::chrono_literals;
using Clock = RedemptionLimiter::Clock;

/// The redemption limiter alone, on a clock of its own.
class TestRedemptionLimiter : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void eachAddressHasItsShare();
    void everyAddressTogetherHasAShareEachSecond();
    void aFloodOfAddressesIsForgotten_data();
    void aFloodOfAddressesIsForgotten();
};

void TestRedemptionLimiter::eachAddressHasItsShare() {
    RedemptionLimiter limiter({3, 10min, 1000, 1000});
    const Clock::time_point start;
    for (int i = 0; i < 3; ++i)
        QCOMPARE(limiter.attempt("a", start + i * 1s), 0s);
    // The fourth waits until the first has left the window; another address goes ahead.
    QCOMPARE(limiter.attempt("a", start + 1min), 9min);
    QCOMPARE(limiter.attempt("b", start + 1min), 0s);
    QCOMPARE(limiter.attempt("a", start + 10min + 500ms), 0s);
}

void TestRedemptionLimiter::everyAddressTogetherHasAShareEachSecond() {
    RedemptionLimiter limiter({10, 10min, 5, 1000});
    const Clock::time_point start;
    for (int i = 0; i < 5; ++i)
        QCOMPARE(limiter.attempt("new " + std::to_string(i), start + i * 10ms), 0s);
    QCOMPARE(limiter.attempt("yet another", start + 100ms), 1s);
    // A refused attempt is not counted; a second later there is room again.
    QCOMPARE(limiter.attempt("yet another", start + 1100ms), 0s);
}

void TestRedemptionLimiter::aFloodOfAddressesIsForgotten_data() {
    QTest::addColumn<int>("remembered");
    QTest::addColumn<int>("addresses");
    QTest::addRow("more addresses than are remembered") << 1000 << 200'000;
    QTest::addRow("fewer") << 100'000 << 5000;
}

void TestRedemptionLimiter::aFloodOfAddressesIsForgotten() {
    QFETCH(int, remembered);
    QFETCH(int, addresses);
    // One new address per attempt, as from a large network, faster than any window ends.
    RedemptionLimiter limiter({10, 10min, 1'000'000, std::size_t(remembered)});
    const Clock::time_point start;
    for (int i = 0; i < addresses; ++i)
        QCOMPARE(limiter.attempt("2001:db8::" + std::to_string(i), start + i * 1us), 0s);
    QCOMPARE(limiter.addressCount(), std::size_t(std::min(remembered, addresses)));
    // Once the window has passed, nothing of the flood is left.
    QCOMPARE(limiter.attempt("late", start + 11min), 0s);
    QCOMPARE(limiter.addressCount(), std::size_t(1));
}

QTEST_GUILESS_MAIN(TestRedemptionLimiter)
#include "tst_redemptionlimiter.moc"
