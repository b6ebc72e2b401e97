#pragma once

#include <QStringList>

/// Runs one invocation of the tool with the arguments after the program name and returns its
/// exit status.
int runHostTool(const QStringList& arguments);

/// Whether `command` is one of the commands for TessikVek (status, branches, submit, cancel,
/// stop, log, keep).
bool isQueueCommand(const QString& command);

/// Runs one command for TessikVek with its arguments, within the command's deadline.
int runQueueCommand(const QString& command, const QStringList& arguments);
