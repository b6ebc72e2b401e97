#include "session/OwnJob.h"

std::optional<HostJob> ownJob(const QList<HostJob>& jobs, const QString& teammate) {
    for (const HostJob& job : jobs) {
        if (job.teammate.compare(teammate, Qt::CaseInsensitive) == 0)
            return job;
    }
    return std::nullopt;
}

bool ExpiryWarning::due(const std::optional<HostJob>& mine, qint64 now) {
    constexpr qint64 warning = 5 * 60;
    if (!mine || !mine->state.is(JobState::Kind::Ready) || !mine->expiresAt ||
        *mine->expiresAt - now > warning)
        return false;
    const std::pair<QString, qint64> expiry{mine->id, *mine->expiresAt};
    if (m_warned == expiry)
        return false;
    m_warned = expiry;
    return true;
}
