#pragma once

#include "core/HostResponse.h"

#include <QList>
#include <QString>

#include <optional>
#include <utility>

/// The user's own job among the host's `jobs`: the first whose teammate is `teammate`, in any
/// case.
std::optional<HostJob> ownJob(const QList<HostJob>& jobs, const QString& teammate);

/// Tells once for each expiry that the user's ready preview stops soon for want of use.
class ExpiryWarning {
public:
    /// True when `mine` is a ready preview that stops within five minutes of `now` (Unix
    /// seconds) and this expiry of it was not told yet.
    bool due(const std::optional<HostJob>& mine, qint64 now);
    /// Forgets what was told (another host answers now).
    void reset() { m_warned.reset(); }

private:
    /// The job and expiry last told, so each expiry is told once.
    std::optional<std::pair<QString, qint64>> m_warned;
};
