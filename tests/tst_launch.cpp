/*
 * Checks that launch() starts a task without waiting for it and hands a failure to the given
 * callback while the context object lives. Each task is held at a SignalLatch, so the test decides
 * when it ends, and then spins the event loop until a report comes in. Silence cannot be waited
 * for, so the tests that expect none release a second task that fails with "marker", and require
 * that to be the only report.
 */
#include "core/Launch.h"
#include "core/SignalLatch.h"
#include "core/VekError.h"
#include "tests/support/CoroTest.h"

#include <QtTest>

#include <memory>
#include <stdexcept>

namespace {
/// Waits for `gate`, then fails with `text`, or succeeds when `text` is empty.
QCoro::Task<> failAfter(SignalLatch* gate, QString text) {
    // `text` is a by-value parameter and so lives in the coroutine's frame across this wait;
    // `gate` is only a pointer, and its latch must outlive the wait.
    co_await gate->wait();
    if (!text.isEmpty())
        throw VekError::host(text);
}
} // namespace

/// The fire-and-forget launcher: a dropped task's failure is reported, unless its owner is gone.
class TestLaunch : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void reportsTheFailureOfATaskItDoesNotWaitFor();
    void saysNothingForASuccess();
    void saysNothingOnceTheContextIsGone();
    void describesFailures();
};

void TestLaunch::reportsTheFailureOfATaskItDoesNotWaitFor() {
    SignalLatch gate;
    QObject context;
    QStringList reported;
    launch(failAfter(&gate, u"The host rejected the preview."_qs), &context,
           [&](std::exception_ptr failure) { reported << failureDescription(failure); });
    QVERIFY(reported.isEmpty()); // it returned at once
    gate.release();
    QVERIFY(spinUntil([&] { return !reported.isEmpty(); }));
    QCOMPARE(reported, QStringList{u"The host rejected the preview."_qs});
}

void TestLaunch::saysNothingForASuccess() {
    SignalLatch gate;
    SignalLatch later; // a failing task released after it: its report comes after any other
    QObject context;
    QStringList reported;
    const auto report = [&](std::exception_ptr failure) {
        reported << failureDescription(failure);
    };
    launch(failAfter(&gate, QString()), &context, report);
    launch(failAfter(&later, u"marker"_qs), &context, report);
    // The order matters: the task under test is released first, so a report from it would stand
    // before the marker.
    gate.release();
    later.release();
    QVERIFY(spinUntil([&] { return !reported.isEmpty(); }));
    QCOMPARE(reported, QStringList{u"marker"_qs});
}

void TestLaunch::saysNothingOnceTheContextIsGone() {
    SignalLatch gate;
    SignalLatch later;
    auto context = std::make_unique<QObject>();
    // The marker needs a context that stays alive, or its report would be dropped too.
    QObject kept;
    QStringList reported;
    const auto report = [&](std::exception_ptr failure) {
        reported << failureDescription(failure);
    };
    launch(failAfter(&gate, u"late"_qs), context.get(), report);
    launch(failAfter(&later, u"marker"_qs), &kept, report);
    // The context goes while both tasks still wait at their latches, so the failure comes after it
    // is gone.
    context.reset();
    gate.release();
    later.release();
    QVERIFY(spinUntil([&] { return !reported.isEmpty(); }));
    QCOMPARE(reported, QStringList{u"marker"_qs});
}

void TestLaunch::describesFailures() {
    QCOMPARE(failureDescription(std::make_exception_ptr(VekError::invalidBranch())),
             VekError::invalidBranch().description());
    QCOMPARE(failureDescription(std::make_exception_ptr(std::runtime_error("disk full"))),
             u"disk full"_qs);
    // An int is no std::exception and has no text of its own; only some description is required,
    // not its wording.
    QVERIFY(!failureDescription(std::make_exception_ptr(42)).isEmpty());
}

QTEST_GUILESS_MAIN(TestLaunch)
#include "tst_launch.moc"
