#pragma once

#include "core/VekSettings.h"

#include <QPointer>
#include <QString>

#include <chrono>

/// Where the build host is and how to reach it: a snapshot of the settings, taken anew when
/// they change (VekSettings::configuration()). The defaults are the settings' own.
struct VekConfiguration {
    /// SSH destination of the build host, `user@host`, or `ssh://user@host:port` for a port
    /// other than 22.
    QString host = SettingDefault::host;
    /// Absolute path of the host tool on the build host.
    QString hostCommand = SettingDefault::hostCommand;
    /// The OpenSSH client to run: an absolute path, never looked up in PATH.
    QString sshPath = SettingDefault::sshPath;
    /// The port on this computer through which previews are opened; 0 when the setting names
    /// no port (localPortProblem() says so).
    qint64 localPort = SettingDefault::localPort;
    /// How long one host command over SSH may take, connection included, before its ssh is
    /// ended and the command fails.
    std::chrono::milliseconds commandTimeout =
        std::chrono::seconds(SettingDefault::commandTimeoutSeconds);
    /// The private folder where host commands keep the socket of their shared SSH
    /// connection; empty: each command opens a connection of its own.
    QString sshControlDirectory;
    /// The settings the teammate name is read from, anew for each command, so that a name
    /// stored meanwhile (by a join, or by another program) is the one used.
    QPointer<const VekSettings> settings;

    /// Whether both name the same host, route and timings. The settings the teammate name is
    /// read from are not part of it: they are a program's one store, not a value.
    bool operator==(const VekConfiguration& other) const;

    /// The name under which the local user is known to the host, worked out anew on each
    /// call: VekSettings::teammate(), or without settings defaultTeammate().
    QString teammate() const;

    /// Why `host` cannot be given to ssh as its destination, or an empty string when it can.
    QString hostProblem() const;
    /// Why `sshPath` cannot be run, or an empty string when it can be tried.
    QString sshProblem() const;
    /// Why `localPort` cannot be listened on, or an empty string when it can be tried.
    QString localPortProblem() const;
    /// The first of hostProblem() and sshProblem() that is not empty.
    QString sshRouteProblem() const;
};

/// The computer's user-visible name, or an empty string when the system has none.
QString computerDisplayName();

/// The login name of the current user.
QString loginName();

/// The name the local user goes by when no teammate name is set: the computer's name, else the
/// login name.
QString defaultTeammate();
