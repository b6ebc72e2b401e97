#pragma once

#include <QList>
#include <QtGlobal>

/// This process's resident memory now, and the most it has had so far, in KiB (Linux /proc).
qint64 residentKiB();
qint64 peakResidentKiB();

/// The descriptors this process has open.
int openDescriptorCount();
/// The descriptors process `pid` has open (Linux; this user's processes, or root's view).
int openDescriptorCount(qint64 pid);

/// True while process `pid` runs; one that has ended but was not yet reaped does not (Linux).
bool isProcessRunning(qint64 pid);

/// When process `pid` started, in clock ticks since boot, as /proc tells it; 0 when it does not.
qint64 processStartTime(qint64 pid);

/// The processes that still run with an argument that starts with `prefix` (Linux).
QList<qint64> processesWithArgument(const QByteArray& prefix);

/// True while process `pid` is stopped by a signal (Linux).
bool isProcessStopped(qint64 pid);

/// Sends `signal` to process `pid`. Refuses a pid of 0 or less, which kill() would take for a
/// whole process group (under ctest: every test running); false then, or when kill() fails.
bool signalProcess(qint64 pid, int signal);
