#pragma once

#include "host-tool/JobStore.h"

#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include <optional>
#include <utility>

/// What the worker decided in one look at the queue and carries out only once the decision
/// is recorded, so that a decision the database could not take leaves nothing behind.
struct TickEffects {
    struct Group {
        qint64 pgid = 0;
        std::optional<qint64> leaderStart;
    };
    struct Line {
        QString id;
        QString text;
    };

    QStringList freshLogs;  // jobs whose log starts anew
    QStringList moveErrors; // jobs whose last step's standard error joins the log
    QList<Line> lines;
    QStringList removeLogs;
    QStringList notes;
    QList<Group> endGroups;
    QList<qint64> forgetExits;
    bool fetched = false;
    /// The build in progress runs a step in the tool's copy of the repository.
    bool holdMirror = false;
    /// A build whose next step starts now, and the ports other jobs hold.
    std::optional<Job> start;
    QSet<qint64> takenPorts;
    /// The launch step whose port the next look asks.
    std::optional<std::pair<qint64, quint16>> probe;
    bool idle = false;
};
