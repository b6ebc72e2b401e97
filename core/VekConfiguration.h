#pragma once

#include "core/VekSettings.h"

#include <QPointer>
#include <QString>

#include <chrono>

/// Where the build host is and how to reach it; fixed when the app starts.
struct VekConfiguration {
    /// SSH destination of the build host, `user@host`, or `ssh://user@host:port` for a port
    /// other than 22.
    QString host = QStringLiteral("builder@tessik-mini.local");
    /// Absolute path of the host tool on the build host.
    QString hostCommand = QStringLiteral("/Users/builder/.local/bin/tessik-vek-host");
    /// The OpenSSH client to run: an absolute path, never looked up in PATH.
    QString sshPath = QStringLiteral("/usr/bin/ssh");
    /// The port on this computer through which previews are opened; 0 when the setting names
    /// no port (localPortProblem() says so).
    qint64 localPort = 33200;
    /// How long one host command over SSH may take, connection included, before its ssh is
    /// ended and the command fails.
    std::chrono::milliseconds commandTimeout = std::chrono::seconds(20);
    /// The private folder where host commands keep the socket of their shared SSH
    /// connection; empty: each command opens a connection of its own.
    QString sshControlDirectory;
    /// The settings the teammate name is read from, anew for each command, so that a name
    /// stored meanwhile (by a join, or by another program) is the one used.
    QPointer<const VekSettings> settings;

    bool operator==(const VekConfiguration&) const = default;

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
