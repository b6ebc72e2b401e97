#pragma once

#include "SignalLatch.h"

#include <QProcess>

#include <QCoroTask>

/// Starts `process` and waits until it emits `until` (started, finished, ...). Returns false
/// when the child could not be started at all: QProcess then reports only errorOccurred, and
/// `until` never comes. The process's errorString() tells why.
template <typename Signal>
QCoro::Task<bool> startAndWait(QProcess* process, Signal until, QIODevice::OpenMode mode) {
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
    process->start(mode);
    co_await latch.wait();
    co_return !failedToStart;
}
