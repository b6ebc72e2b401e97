#pragma once

#include <QStringList>

/// `ssh-command [--teammate NAME]`, an authorized_keys forced command: runs the command line
/// that ssh was asked for (SSH_ORIGINAL_COMMAND) in this process when it is exactly
/// `tessik-vek-host` and one command for TessikVek; with a teammate, only one that acts for
/// that teammate. Anything else gets one reply with `ok` false and the exit status 1.
int sshCommand(const QStringList& options);
