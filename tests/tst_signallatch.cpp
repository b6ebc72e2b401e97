#include "core/SignalLatch.h"
#include "core/StartAndWait.h"
#include "tests/support/CoroTest.h"

#include <QThread>
#include <QTimer>
#include <QtTest>

namespace {
using std::chrono::milliseconds;

/// Waits on a latch in its own frame, which is gone once the wait has been answered. The
/// releasing sender outlives the frame, as a reply that is deleted later does.
QCoro::Task<bool> waitInFrame(milliseconds releaseAfter, milliseconds timeout, int* resumes) {
    SignalLatch latch;
    auto* release = new QTimer;
    release->setSingleShot(true);
    QObject::connect(release, &QTimer::timeout, &latch, &SignalLatch::release);
    release->start(releaseAfter);
    const bool released = co_await latch.wait(timeout);
    release->deleteLater();
    ++*resumes;
    // The latch lives on past this pass of the event loop, so anything still queued for the
    // wait finds it.
    SignalLatch later;
    co_await later.wait(milliseconds(20));
    co_return released;
}

QCoro::Task<bool> waitFor(SignalLatch* latch, milliseconds timeout,
                          std::shared_ptr<CancelToken> cancel) {
    co_return co_await latch->wait(timeout, cancel);
}
} // namespace

class TestSignalLatch : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void endings_data();
    void endings();
    void releaseAndTimeoutInOnePassResumeOnce();
    void destroyedObjectReleases();
    void startAndWaitEndsWhenTheProcessGoes();
};

void TestSignalLatch::endings_data() {
    QTest::addColumn<bool>("releaseFirst");
    QTest::addColumn<bool>("cancelFirst");
    QTest::addColumn<int>("releaseAfter");
    QTest::addColumn<int>("cancelAfter");
    QTest::addColumn<bool>("released");
    QTest::addRow("released before the wait") << true << false << -1 << -1 << true;
    QTest::addRow("released while waiting") << false << false << 20 << -1 << true;
    QTest::addRow("time-out") << false << false << -1 << -1 << false;
    // A token that has already fired must not cost the whole time-out.
    QTest::addRow("cancelled before the wait") << false << true << -1 << -1 << false;
    QTest::addRow("cancelled while waiting") << false << false << -1 << 20 << false;
}

void TestSignalLatch::endings() {
    QFETCH(bool, releaseFirst);
    QFETCH(bool, cancelFirst);
    QFETCH(int, releaseAfter);
    QFETCH(int, cancelAfter);
    QFETCH(bool, released);
    SignalLatch latch;
    auto cancel = CancelToken::create();
    if (releaseFirst)
        latch.release();
    if (cancelFirst)
        cancel->cancel();
    if (releaseAfter >= 0)
        QTimer::singleShot(releaseAfter, &latch, &SignalLatch::release);
    if (cancelAfter >= 0)
        QTimer::singleShot(cancelAfter, cancel.get(), &CancelToken::cancel);
    const bool timeOutExpected = !releaseFirst && !cancelFirst && releaseAfter < 0 &&
                                 cancelAfter < 0;
    QElapsedTimer clock;
    clock.start();
    const auto outcome = runCoro(waitFor(&latch, milliseconds(timeOutExpected ? 100 : 5000),
                                         cancel),
                                 std::chrono::seconds(10));
    QVERIFY(outcome.succeeded());
    QCOMPARE(*outcome.value, released);
    QVERIFY2(clock.elapsed() < 3000, "the wait ran into its time-out");
}

// A stalled main thread (a laptop waking from sleep) makes the release and the time-out due in
// the same pass of the event loop. The waiter must resume once, and nothing may be left to
// resume its frame after it has gone (under ASan a stale resume is a use after free).
void TestSignalLatch::releaseAndTimeoutInOnePassResumeOnce() {
    for (int round = 0; round < 20; ++round) {
        int resumes = 0;
        QTimer::singleShot(0, [] { QThread::msleep(30); });
        const auto outcome = runCoro(waitInFrame(milliseconds(10), milliseconds(10), &resumes));
        QVERIFY(outcome.succeeded());
        QCOMPARE(resumes, 1);
        QTest::qWait(20);
        QCOMPARE(resumes, 1);
    }
}

void TestSignalLatch::destroyedObjectReleases() {
    SignalLatch latch;
    auto* watched = new QObject;
    latch.releaseWhenDestroyed(watched);
    QTimer::singleShot(20, [watched] { delete watched; });
    const auto outcome = runCoro(waitFor(&latch, milliseconds(-1), {}), std::chrono::seconds(5));
    QVERIFY(!outcome.timedOut);
    QVERIFY(*outcome.value);
}

// When the process's owner goes before the awaited signal came, the wait ends instead of never.
void TestSignalLatch::startAndWaitEndsWhenTheProcessGoes() {
    auto* owner = new QObject;
    auto* process = new QProcess(owner);
    process->setProgram(u"/bin/sleep"_qs);
    process->setArguments({u"30"_qs});
    QTimer::singleShot(200, [owner] { delete owner; });
    const auto outcome =
        runCoro(startAndWait(process, &QProcess::readyReadStandardOutput, QIODevice::ReadOnly),
                std::chrono::seconds(10));
    QVERIFY(!outcome.timedOut);
    QCOMPARE(*outcome.value, ProcessWait::Gone);
}

QTEST_GUILESS_MAIN(TestSignalLatch)
#include "tst_signallatch.moc"
