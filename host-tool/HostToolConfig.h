#pragma once

#include <QString>

#include <optional>

/// Where this tool keeps its configuration and its state.
struct HostToolPaths {
    QString configFile;
    QString stateDir;

    /// TESSIK_VEK_HOST_CONFIG names the configuration file, and the state then sits beside it;
    /// otherwise both live in the user's standard places.
    static HostToolPaths fromEnvironment();

    QString database() const;
    QString mirror() const;
    QString worktrees() const;
    QString logs() const;
    QString workerLock() const;
    QString mirrorLock() const;
    QString workerLog() const;
};

/// The owner's settings, read from the `[General]` group of the INI file.
struct HostToolConfig {
    QString repository;
    int slots = 3;
    int firstPort = 47200;
    int lastPort = 47299;
    QString build;
    QString launch;
    int stepTimeoutSeconds = 1800;
    int readyTimeoutSeconds = 120;
    qint64 previewIdleSeconds = 120 * 60; // the setting is in minutes
    /// How often the worker looks at the queue.
    int pollMilliseconds = 250;
    /// How long a worker started on demand stays when there is nothing to do.
    int workerIdleSeconds = 300;
    /// The most a teammate's command may take; 0 leaves each command its own deadline.
    int commandDeadlineSeconds = 0;
    /// What the teammates' apps call this build host and the app it builds; empty leaves it to
    /// each app.
    QString label;
    QString appName;

    /// Reads and checks `file`. Returns the problem, naming the key, when it cannot be used.
    static std::optional<QString> load(const QString& file, HostToolConfig* config);
};
