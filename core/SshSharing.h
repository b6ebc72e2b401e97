#pragma once

#include <QString>
#include <QStringList>

/// The ssh options through which host commands share one connection to the build host, and
/// those that keep a port forward out of any shared connection.
namespace SshSharing {
/// The private folder of this user in which the shared connections' sockets live:
/// "tessik-vek-ssh" in the runtime directory. It is made when a command first needs it.
QString defaultDirectory();

/// The options of a host command to `host` through the client `sshPath`. With a usable `directory`
/// the command shares a connection that stays up for a minute after its last use: the first command
/// opens it, later ones ride on it, and one that cannot reach it connects on its own as before. A
/// `directory` that is empty, cannot be made private (mode 0700, ours), or would give a
/// socket path too long for the system, leaves sharing out.
QStringList hostCommandOptions(const QString& directory, const QString& host,
                               const QString& sshPath);

/// True when the client configuration that `ssh -G` printed for a host (`settings`) leaves
/// connection sharing at OpenSSH's defaults: ControlMaster no, ControlPath none. Only then are
/// the host command options' own sharing options added; a user who set either keeps theirs.
bool leavesSharingToUs(QStringView settings);

/// The socket of the shared connection to `host` through the client `sshPath` in
/// `directory`: a short name, so that ssh's temporary name beside it still fits the system's
/// limit.
QString socketPath(const QString& directory, const QString& host, const QString& sshPath);

/// The options of a port forward: never through a shared connection, whatever the user's own
/// ssh configuration says, so that the forward is this process's own and ends with it.
QStringList forwardOptions();
} // namespace SshSharing
