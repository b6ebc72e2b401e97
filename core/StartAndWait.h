#pragma once

#include "core/CancelToken.h"
#include "core/SignalLatch.h"

#include <QPointer>
#include <QProcess>

#include <QCoroTask>

#include <chrono>
#include <memory>

/// How a wait for a child process ended.
enum class ProcessWait {
    /// The awaited signal came.
    Reached,
    /// The child could not be started at all; the process's errorString() tells why.
    FailedToStart,
    /// The time-out passed first.
    TimedOut,
    /// The cancel token fired first (or had already fired; the child is not started then).
    Cancelled,
    /// The QProcess was destroyed meanwhile (its owner went away).
    Gone,
};

/// Starts `process` and waits until it emits `until` (started, finished, ...), at most
/// `timeout` (negative: no limit) and not past a cancel of `cancel`. QProcess reports a child
/// that cannot start only through errorOccurred, and `until` never comes then; that ends the
/// wait too. Nothing is done to the child on a time-out or cancel: the caller decides.
template <typename Signal>
QCoro::Task<ProcessWait> startAndWait(QProcess* process, Signal until, QIODevice::OpenMode mode,
                                      std::chrono::milliseconds timeout = std::chrono::milliseconds{-1},
                                      std::shared_ptr<CancelToken> cancel = {}) {
    if (cancel && cancel->isCancelled())
        co_return ProcessWait::Cancelled;
    const QPointer<QProcess> alive(process);
    SignalLatch latch;
    bool failedToStart = false;
    QObject::connect(process, until, &latch, &SignalLatch::release);
    QObject::connect(process, &QProcess::errorOccurred, &latch,
                     [&latch, &failedToStart](QProcess::ProcessError error) {
                         if (error == QProcess::FailedToStart) {
                             failedToStart = true;
                             latch.release();
                         }
                     });
    latch.releaseWhenDestroyed(process);
    process->start(mode);
    const bool released = co_await latch.wait(timeout, cancel);
    if (!alive)
        co_return ProcessWait::Gone;
    if (failedToStart)
        co_return ProcessWait::FailedToStart;
    if (released)
        co_return ProcessWait::Reached;
    co_return cancel && cancel->isCancelled() ? ProcessWait::Cancelled : ProcessWait::TimedOut;
}
