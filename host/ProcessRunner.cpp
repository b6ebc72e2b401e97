#include "ProcessRunner.h"

#include "ProcessStart.h"
#include "VekError.h"

#include <QProcess>

QCoro::Task<ProcessRunner::Result> ProcessRunner::run(QString executable, QStringList arguments) {
    LaterPtr<QProcess> process(new QProcess);
    process->setProgram(executable);
    process->setArguments(arguments);
    process->setProcessChannelMode(QProcess::SeparateChannels);

    // The child reads nothing: ssh must not swallow the terminal's or a script's input.
    process->setStandardInputFile(QProcess::nullDevice());
    // QProcess drains both pipes from the event loop, so a chatty child never stalls.
    if (!co_await startAndWait(process.get(), &QProcess::finished, QIODevice::ReadOnly))
        throw PlatformError(process->errorString());

    Result result;
    result.exitStatus = process->exitCode();
    if (process->exitStatus() == QProcess::CrashExit && result.exitStatus == 0)
        result.exitStatus = 1;
    result.output = QString::fromUtf8(process->readAllStandardOutput());
    result.errorOutput = QString::fromUtf8(process->readAllStandardError());
    co_return result;
}
