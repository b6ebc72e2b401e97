#include "hostclient/ProcessRunner.h"

#include "core/LaterPtr.h"
#include "core/StartAndWait.h"
#include "core/VekError.h"

#include <QProcess>

namespace {
/// How long a killed child may take to be reaped before the runner stops waiting for it.
constexpr std::chrono::milliseconds killGrace{2000};

/// Kills `process` and waits, briefly, until it has gone.
QCoro::Task<> killAndReap(QProcess* process) {
    if (process->state() == QProcess::NotRunning)
        co_return;
    SignalLatch ended;
    QObject::connect(process, &QProcess::finished, &ended, &SignalLatch::release);
    ended.releaseWhenDestroyed(process);
    process->kill();
    co_await ended.wait(killGrace);
}
} // namespace

QCoro::Task<ProcessRunner::Result> ProcessRunner::run(QString executable, QStringList arguments,
                                                      Limits limits,
                                                      std::shared_ptr<CancelToken> cancel) {
    LaterPtr<QProcess> process(new QProcess);
    process->setProgram(executable);
    process->setArguments(arguments);
    process->setProcessChannelMode(QProcess::SeparateChannels);
    // The child reads nothing: ssh must not swallow the terminal's or a script's input.
    process->setStandardInputFile(QProcess::nullDevice());

    // Both pipes are drained as data comes, so a chatty child never stalls and never grows
    // the app's memory past the limits. The handlers live no longer than this frame.
    QByteArray output;
    QByteArray errorOutput;
    bool overflowed = false;
    QProcess* const child = process.get();
    const auto takeOutput = [&] {
        const QByteArray chunk = child->readAllStandardOutput();
        if (overflowed || chunk.isEmpty())
            return;
        if (output.size() + chunk.size() > limits.maxOutputBytes) {
            overflowed = true;
            output.clear();
            child->kill();
            return;
        }
        output += chunk;
    };
    const auto takeErrorOutput = [&] {
        const QByteArray chunk = child->readAllStandardError();
        const qint64 room = limits.maxErrorBytes - errorOutput.size();
        if (room > 0)
            errorOutput += chunk.left(room);
    };
    QObject scope;
    QObject::connect(child, &QProcess::readyReadStandardOutput, &scope, takeOutput);
    QObject::connect(child, &QProcess::readyReadStandardError, &scope, takeErrorOutput);

    const ProcessWait wait = co_await startAndWait(child, &QProcess::finished, QIODevice::ReadOnly,
                                                   limits.deadline, cancel);
    switch (wait) {
    case ProcessWait::Reached:
        break;
    case ProcessWait::FailedToStart:
        throw PlatformError(child->errorString());
    case ProcessWait::TimedOut:
        co_await killAndReap(child);
        throw DeadlineError();
    case ProcessWait::Cancelled:
        co_await killAndReap(child);
        throw CancelledError();
    case ProcessWait::Gone:
        throw CancelledError();
    }

    takeOutput();
    takeErrorOutput();
    Result result;
    result.exitStatus = child->exitCode();
    if (child->exitStatus() == QProcess::CrashExit && result.exitStatus == 0)
        result.exitStatus = 1;
    result.outputOverflowed = overflowed;
    result.output = QString::fromUtf8(output);
    result.errorOutput = QString::fromUtf8(errorOutput);
    co_return result;
}
