#pragma once

#include <QStringList>

/// Runs the command-line front end and returns the process's exit status.
int runCommandLine(int argc, char** argv);
