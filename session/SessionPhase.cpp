/*
 * Turns the user's job, or the lack of one, into the phase the session shows.
 */
#include "session/SessionPhase.h"

SessionPhase SessionPhase::forJob(const std::optional<HostJob>& job) {
    if (!job)
        return ready();
    switch (job->state.kind()) {
    case JobState::Kind::Queued:
        return queued();
    case JobState::Kind::Fetching:
    case JobState::Kind::Building:
    case JobState::Kind::Launching:
        return building();
    case JobState::Kind::Ready:
        return previewing();
    case JobState::Kind::Failed:
        return failed(job->message.value_or(QStringLiteral("Build failed.")));
    case JobState::Kind::Other:
        // A state outside the named kinds ends as ready, the same as no job.
        break;
    }
    return ready();
}
