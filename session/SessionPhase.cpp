#include "session/SessionPhase.h"

SessionPhase SessionPhase::forJob(const std::optional<HostJob>& job) {
    if (!job)
        return ready();
    const QString& state = job->state;
    if (state == QLatin1String("queued"))
        return queued();
    if (state == QLatin1String("fetching") || state == QLatin1String("building") ||
        state == QLatin1String("launching"))
        return building();
    if (state == QLatin1String("ready"))
        return previewing();
    if (state == QLatin1String("failed"))
        return failed(job->message.value_or(QStringLiteral("Build failed.")));
    return ready();
}
