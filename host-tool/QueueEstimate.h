#pragma once

#include "host-tool/HostToolConfig.h"
#include "host-tool/JobStore.h"

#include <QList>
#include <QString>

#include <optional>

/// How long the jobs in the queue will take, from how long recent builds of the same recipe
/// took. Builds run one at a time, and a build starts only when a slot is free: live
/// previews hold theirs until they expire.
namespace QueueEstimate {

/// The recipe a build followed: the repository and the two steps.
QString recipeOf(const HostToolConfig& config);

/// The median of `durations`, or nothing when there are none.
std::optional<qint64> median(QList<qint64> durations);

/// For each job of `jobs` (current jobs, oldest first), the seconds from `now` until its
/// build ends: for the build in progress and for each queued job. Nothing for other jobs,
/// and for every job when there is no `typical` build duration.
QList<std::optional<qint64>> secondsLeft(const QList<Job>& jobs, std::optional<qint64> typical,
                                         int slots, qint64 idleSeconds, qint64 now);

} // namespace QueueEstimate
