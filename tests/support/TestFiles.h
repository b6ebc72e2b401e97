#pragma once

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
