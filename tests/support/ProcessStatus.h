#pragma once

#include <QtGlobal>

/// This process's resident memory now, and the most it has had so far, in KiB (Linux /proc).
qint64 residentKiB();
qint64 peakResidentKiB();

/// The descriptors this process has open.
int openDescriptorCount();

/// True while process `pid` runs; one that has ended but was not yet reaped does not (Linux).
bool isProcessRunning(qint64 pid);
