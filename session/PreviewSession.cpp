#include "PreviewSession.h"

#include "Attempt.h"
#include "BranchName.h"
#include "CancelToken.h"
#include "HostClient.h"
#include "Launch.h"
#include "RelayCredentials.h"
#include "SignalLatch.h"
#include "VekConfiguration.h"
#include "VekDeepLink.h"
#include "VekDeepLinkRouter.h"

#include <QSettings>

namespace {
/// The one rule for every observed property: only a different value is announced.
template <typename T> bool shouldNotifyObservers(const T& current, const T& next) {
    return !(current == next);
}
} // namespace

PreviewSession::PreviewSession(HostClient& client, RelayCredentials& credentials,
                               std::optional<QString> teammate, SessionTimings timings,
                               QObject* parent)
    : QObject(parent)
    , m_client(&client)
    , m_credentials(&credentials)
    , m_teammateOverride(std::move(teammate))
    , m_timings(timings) {
    const auto settings = vekSettings();
    m_branch = settings->value(SettingsKey::branch).toString();
    m_relayURL = settings->value(SettingsKey::relayURL).toString();
    m_canStart = BranchName::isValid(m_branch) && !m_phase.is(Phase::Kind::Queued) &&
                 !m_phase.is(Phase::Kind::Building);

    QPointer<PreviewSession> self(this);
    VekDeepLinkRouter::shared().handler = [self](const QUrl& url) {
        if (self)
            self->open(url);
    };
}

PreviewSession::~PreviewSession() {
    // The sleeping loop wakes on a queued call, after this object is gone, and then ends.
    if (m_poller)
        m_poller->cancel();
}

template <typename T>
bool PreviewSession::write(T& field, T value, void (PreviewSession::*changed)()) {
    const bool notify = shouldNotifyObservers(field, value);
    field = std::move(value);
    if (notify)
        Q_EMIT(this->*changed)();
    return notify;
}

void PreviewSession::setBranch(const QString& branch) {
    vekSettings()->setValue(SettingsKey::branch, branch);
    if (write(m_branch, branch, &PreviewSession::branchChanged))
        updateCanStart();
}

void PreviewSession::setRelayURL(const QString& relayURL) {
    write(m_relayURL, relayURL, &PreviewSession::relayURLChanged);
}

void PreviewSession::setPairingCode(const QString& pairingCode) {
    write(m_pairingCode, pairingCode, &PreviewSession::pairingCodeChanged);
}

void PreviewSession::setPhase(Phase phase) {
    if (write(m_phase, std::move(phase), &PreviewSession::phaseChanged))
        updateCanStart();
}

void PreviewSession::updateCanStart() {
    const bool busy = m_phase.is(Phase::Kind::Queued) || m_phase.is(Phase::Kind::Building);
    write(m_canStart, BranchName::isValid(m_branch) && !busy, &PreviewSession::canStartChanged);
}

std::shared_ptr<CancelToken> PreviewSession::beginOperation() {
    if (m_operation)
        m_operation->cancel();
    m_operation = CancelToken::create();
    return m_operation;
}

// Polling

void PreviewSession::refresh() {
    if (m_poller)
        m_poller->cancel();
    m_poller = CancelToken::create();
    launch(pollLoop(m_poller), this);
}

QCoro::Task<> PreviewSession::pollLoop(std::shared_ptr<CancelToken> poller) {
    QPointer<PreviewSession> self(this);
    while (!poller->isCancelled()) {
        co_await loadStatus();
        if (!self || poller->isCancelled())
            co_return;
        SignalLatch pause;
        co_await pause.wait(m_timings.pollInterval, poller);
        if (!self)
            co_return;
    }
}

QCoro::Task<> PreviewSession::loadStatus() {
    QPointer<PreviewSession> self(this);
    QPointer<HostClient> client = m_client;
    if (!client)
        co_return;
    const auto reply = co_await attempt(client->status());
    if (!self || !client)
        co_return;
    if (!reply.succeeded()) {
        // Why the host did not answer is not shown: the phase says it is unavailable.
        setPhase(Phase::unavailable());
        co_return;
    }

    write(m_jobs, reply.value->jobs.value_or(QList<HostJob>{}), &PreviewSession::jobsChanged);
    const QString teammate =
        m_teammateOverride ? *m_teammateOverride : client->configuration().teammate();
    std::optional<HostJob> mine;
    for (const HostJob& job : std::as_const(m_jobs)) {
        if (job.teammate.compare(teammate, Qt::CaseInsensitive) == 0) {
            mine = job;
            break;
        }
    }
    write(m_myJob, mine, &PreviewSession::myJobChanged);
    setPhase(Phase::forJob(mine));
    if (m_phase.is(Phase::Kind::Previewing))
        co_await openPreviewAutomaticallyIfNeeded(*mine);
}

QCoro::Task<> PreviewSession::openPreviewAutomaticallyIfNeeded(HostJob job) {
    if (m_openedJobID == job.id || !job.port || m_openingJobIDs.contains(job.id))
        co_return;
    QPointer<PreviewSession> self(this);
    QPointer<HostClient> client = m_client;
    if (!client)
        co_return;
    m_openingJobIDs.insert(job.id);
    const auto outcome = co_await attempt(client->open(*job.port));
    if (!self)
        co_return;
    m_openingJobIDs.remove(job.id);
    if (!outcome.succeeded()) {
        showFailure(outcome.failure);
        co_return;
    }
    m_openedJobID = job.id;
    Q_EMIT previewOpened();
}

// Commands

void PreviewSession::showFailure(std::exception_ptr failure) {
    setPhase(Phase::failed(failureDescription(failure)));
}

void PreviewSession::start() {
    if (!m_canStart)
        return;
    auto operation = beginOperation();
    launch(runStart(std::move(operation)), this, [this](auto failure) { showFailure(failure); });
}

QCoro::Task<> PreviewSession::runStart(std::shared_ptr<CancelToken> operation) {
    QPointer<PreviewSession> self(this);
    QPointer<HostClient> client = m_client;
    if (!client)
        co_return;
    const auto outcome = co_await attempt(client->submit(m_branch, operation));
    if (!self)
        co_return;
    // A submission that a newer operation cut short says nothing the user needs to see; it
    // would only cover up what that operation shows.
    if (operation->isCancelled() && !outcome.succeeded())
        co_return;
    if (!outcome.succeeded()) {
        showFailure(outcome.failure);
        co_return;
    }
    setPhase(Phase::queued());
    co_await loadStatus();
}

void PreviewSession::cancel() {
    if (m_client)
        launch(loadStatusAfter(m_client->cancel()), this);
}

void PreviewSession::stop() {
    if (m_client)
        launch(loadStatusAfter(m_client->stop()), this);
}

QCoro::Task<> PreviewSession::loadStatusAfter(QCoro::Task<> hostCommand) {
    QPointer<PreviewSession> self(this);
    // A failure is ignored: the status load shows what the host holds now.
    co_await attempt(std::move(hostCommand));
    if (self)
        co_await loadStatus();
}

void PreviewSession::openPreview() {
    if (!m_myJob || !m_myJob->port)
        return;
    launch(runOpenPreview(*m_myJob->port), this, [this](auto failure) { showFailure(failure); });
}

QCoro::Task<> PreviewSession::runOpenPreview(qint64 port) {
    QPointer<PreviewSession> self(this);
    QPointer<HostClient> client = m_client;
    if (!client)
        co_return;
    const auto outcome = co_await attempt(client->open(port));
    if (!self)
        co_return;
    if (!outcome.succeeded())
        showFailure(outcome.failure);
    else
        Q_EMIT previewOpened();
}

void PreviewSession::refreshBranches() {
    launch(runRefreshBranches(), this);
}

QCoro::Task<> PreviewSession::runRefreshBranches() {
    QPointer<PreviewSession> self(this);
    QPointer<HostClient> client = m_client;
    if (!client)
        co_return;
    auto names = co_await attempt(client->branches());
    // On failure the old list stays; the menu offers to reload it.
    if (!self || !names.succeeded())
        co_return;
    write(m_branches, std::move(*names.value), &PreviewSession::branchesChanged);
    if (m_branch.isEmpty() && !m_branches.isEmpty())
        setBranch(m_branches.first());
}

void PreviewSession::saveRelay() {
    auto operation = beginOperation();
    launch(runSaveRelay(std::move(operation)), this,
           [this](auto failure) { showFailure(failure); });
}

QCoro::Task<> PreviewSession::runSaveRelay(std::shared_ptr<CancelToken> operation) {
    // Redeeming takes no cancel token: a newer operation asks in vain, and this one runs on.
    Q_UNUSED(operation);
    QPointer<PreviewSession> self(this);
    QPointer<RelayCredentials> credentials = m_credentials;
    if (!credentials)
        co_return;
    const auto outcome = co_await attempt(credentials->redeem(m_pairingCode, m_relayURL));
    if (!self)
        co_return;
    if (!outcome.succeeded()) {
        showFailure(outcome.failure);
        co_return;
    }
    setPairingCode(QString());
    setPhase(Phase::checking());
    refresh();
}

void PreviewSession::open(const QUrl& url) {
    const std::optional<QString> name = VekDeepLink::branch(url);
    if (!name) {
        setPhase(Phase::failed(QStringLiteral("Tessik Vek received an invalid preview link.")));
        return;
    }
    setBranch(*name);
    start();
}
