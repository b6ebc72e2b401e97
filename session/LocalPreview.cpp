#include "session/LocalPreview.h"

#include "core/CancelToken.h"
#include "core/CommandCount.h"
#include "core/ObservedProperty.h"
#include "hostclient/HostClient.h"

LocalPreview::LocalPreview(HostClient& client, CommandCount& commands,
                           std::shared_ptr<CancelToken> ending, QObject* parent)
    : QObject(parent)
    , m_client(client)
    , m_commands(commands)
    , m_ending(std::move(ending)) {}

void LocalPreview::clearUnopened() {
    writeObserved(*this, m_unopenedAddress, QUrl(), &LocalPreview::unopenedAddressChanged);
}

void LocalPreview::letGoIfStale(const std::optional<HostJob>& mine) {
    if (!m_carriedJobID)
        return;
    if (mine && mine->id == *m_carriedJobID && !mine->state.is(JobState::Kind::Failed))
        return;
    // An open of the new job under way replaces the local end itself.
    if (mine && m_openingJobIDs.contains(mine->id))
        return;
    m_carriedJobID.reset();
    m_client.closeLocalEnd();
}

QCoro::Task<> LocalPreview::openAutomatically(HostJob job) {
    if (m_carriedJobID == job.id || !job.port || m_openingJobIDs.contains(job.id))
        co_return;
    QPointer<LocalPreview> self(this);
    m_openingJobIDs.insert(job.id);
    const auto outcome = co_await m_commands.track(m_client.open(*job.port, m_ending));
    if (!self)
        co_return;
    m_openingJobIDs.remove(job.id);
    if (!m_ending->isCancelled())
        opened(outcome, job.id, true);
}

QCoro::Task<> LocalPreview::openOnRequest(QString jobID, qint64 port) {
    QPointer<LocalPreview> self(this);
    const auto outcome = co_await m_commands.track(m_client.open(port, m_ending));
    if (!self || m_ending->isCancelled())
        co_return;
    // Opened on request: the user is looking already, so it is not announced.
    opened(outcome, jobID, false);
}

void LocalPreview::opened(const Attempt<bool>& outcome, const QString& jobID, bool byItself) {
    if (!outcome.succeeded()) {
        Q_EMIT failed(outcome.failure, byItself);
        return;
    }
    m_carriedJobID = jobID;
    const bool shown = outcome.value.value_or(true);
    writeObserved(*this, m_unopenedAddress, shown ? QUrl() : m_client.localAddress(),
                  &LocalPreview::unopenedAddressChanged);
    if (byItself)
        Q_EMIT openedByItself();
}
