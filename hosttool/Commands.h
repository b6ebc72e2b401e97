#pragma once

#include <QStringList>

/// Runs one invocation of the tool with the arguments after the program name and returns its
/// exit status.
int runHostTool(const QStringList& arguments);
