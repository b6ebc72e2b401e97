#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

/// Writes `text` to `path` and makes it executable by its owner. Returns false on failure.
bool writeExecutable(const QString& path, const QString& text);

/// The shell lines with which a stand-in program appends its arguments to `file`: each
/// argument ends in NUL, and each run ends in a record-separator field.
QString recordArgumentsShell(const QString& file);

/// The runs that recordArgumentsShell() wrote to `path`, oldest first.
QList<QStringList> readRecordedArguments(const QString& path);

/// A loopback port that was free a moment ago.
quint16 freeLoopbackPort();

/// `size` bytes from a generator seeded with `seed`: the same for the same seed.
QByteArray randomBytes(qsizetype size, quint32 seed);

/// Deletes the relay credential that the command line stored in the system keychain, so a
/// test leaves the keyring as it found it.
void removeStoredRelayCredential();
/// How many processes have this one as their parent right now.
int countChildProcesses();
