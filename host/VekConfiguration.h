#pragma once

#include "RelayRoute.h"

#include <QString>

#include <QCoroTask>

#include <memory>
#include <optional>

class QSettings;

/// Where the build host is and how to reach it; fixed when the app starts.
struct VekConfiguration {
    /// SSH destination of the build host, `user@host`.
    QString host = QStringLiteral("builder@tessik-mini.local");
    /// Absolute path of the host tool on the build host.
    QString hostCommand = QStringLiteral("/Users/builder/.local/bin/tessik-vek-host");
    /// The OpenSSH client to run.
    QString sshPath = QStringLiteral("/usr/bin/ssh");
    /// The port on this computer through which previews are opened.
    qint64 localPort = 33200;
    /// The relay side of the client; none means every command goes over SSH.
    std::shared_ptr<RelayRoute> relayRoute;

    /// Reads the stored fields from the settings, with the defaults above for missing keys.
    static VekConfiguration fromSettings();

    /// The name under which the local user is known to the host, worked out anew on each
    /// call: the `teammate` setting trimmed, else the computer's name, else the login name.
    QString teammate() const;

    /// The relay as configured right now, or nullopt when commands go over SSH.
    QCoro::Task<std::optional<RelayEndpoint>> relay() const;

    /// Why `host` cannot be given to ssh as its destination, or an empty string when it can.
    QString hostProblem() const;
};

/// The app's settings store (organization and application `tessik-vek`).
std::unique_ptr<QSettings> vekSettings();

/// The computer's user-visible name, or an empty string when the system has none.
QString computerDisplayName();

/// The login name of the current user.
QString loginName();
