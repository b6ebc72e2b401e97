/*
 * Mirrors one teammate's preview on a host as observable properties and runs the commands that
 * change it. A poll loop calls loadStatus(), which picks the teammate's job from the host's list
 * and derives the phase from it; commands run as launched coroutines and often finish with another
 * status load. Because the session can vanish while they are suspended, coroutines recheck a
 * QPointer before they touch members again. Late answers are sorted out by shared state:
 * m_operation decides who may set the phase, m_hostGeneration marks answers of a former host, and
 * m_ending cancels host commands when end() or the destructor runs.
 */
#include "PreviewSession.h"

#include "Attempt.h"
#include "BranchName.h"
#include "CancelToken.h"
#include "HostClient.h"
#include "JoinOffer.h"
#include "Launch.h"
#include "RelayCredentials.h"
#include "RelayError.h"
#include "SignalLatch.h"
#include "VekConfiguration.h"
#include "VekDeepLink.h"
#include "VekDeepLinkRouter.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QSettings>
#include <QTimer>

namespace {
/// The team's names for its app and host, as the settings hold them.
StatusTexts::Naming storedNaming(const QSettings& settings) {
    // A key that is not stored reads as an empty string, so namingFrom also receives empty names.
    return StatusTexts::namingFrom(settings.value(SettingsKey::appName).toString(),
                                   settings.value(SettingsKey::hostLabel).toString());
}

/// The one rule for every observed property: only a different value is announced.
template <typename T> bool shouldNotifyObservers(const T& current, const T& next) {
    return !(current == next);
}

// Clamped because QDeadlineTimer reports -1 for a deadline that never expires; an expired one
// gives 0.
std::chrono::milliseconds remainingOf(const QDeadlineTimer& deadline) {
    return std::chrono::milliseconds(std::max<qint64>(0, deadline.remainingTime()));
}

// Rethrowing is the way to reach the concrete type behind an exception_ptr. `failure` must not be
// null, which loadStatus() ensures by asking only after a failed attempt.
bool refusesCredential(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const RelayError& relay) {
        return relay.category() == RelayError::Category::CredentialRefused;
    } catch (...) {
        return false;
    }
}

/// How long the end of the session waits for its cancelled commands to let their children go.
constexpr std::chrono::milliseconds kSettleTimeout{3000};
} // namespace

// Starting values are assigned directly instead of through write(), since nothing can be connected
// to the signals yet. Construction does not begin polling; that takes refresh() or keepPolling().
PreviewSession::PreviewSession(HostClient& client, RelayCredentials& credentials,
                               std::optional<QString> teammate, SessionTimings timings,
                               QObject* parent)
    : QObject(parent)
    , m_client(&client)
    , m_credentials(&credentials)
    , m_joinOffer(new JoinOffer(credentials, this))
    , m_teammateOverride(std::move(teammate))
    , m_timings(timings)
    , m_ending(CancelToken::create()) {
    const auto settings = vekSettings();
    m_branch = settings->value(SettingsKey::branch).toString();
    m_relayURL = settings->value(SettingsKey::relayURL).toString();
    m_recentBranches = settings->value(SettingsKey::recentBranches).toStringList();
    m_naming = storedNaming(*settings);
    // The same rule as in updateCanStart(); the two must change together.
    m_canStart = BranchName::isValid(m_branch) && !m_phase.is(Phase::Kind::Queued) &&
                 !m_phase.is(Phase::Kind::Building);
    // Uses the token as it is known now. If it is read later, tokenChanged brings the property up
    // to date.
    m_relayConnected = !m_relayURL.isEmpty() && credentials.token().has_value();
    connect(&credentials, &RelayCredentials::tokenChanged, this,
            &PreviewSession::updateRelayConnected);

    connect(m_joinOffer, &JoinOffer::joined, this, &PreviewSession::relayJoined);
    // A redemption can still fail after end(), when the phase must no longer move.
    connect(m_joinOffer, &JoinOffer::failed, this, [this](std::exception_ptr failure) {
        if (m_ended)
            return;
        updateRelayConnected();
        showFailure(failure);
    });

    // The router is shared and can outlive this session, so its handler holds a weak pointer and
    // ignores links that arrive afterwards.
    QPointer<PreviewSession> self(this);
    VekDeepLinkRouter::shared().handler = [self](const QUrl& url) {
        if (self)
            self->open(url);
    };
}

QUrl PreviewSession::previewAddress() const {
    return m_client ? m_client->localAddress() : QUrl();
}

void PreviewSession::reloadNaming() {
    write(m_naming, storedNaming(*vekSettings()), &PreviewSession::namingChanged);
}

void PreviewSession::reloadSettings() {
    reloadNaming();
    if (!m_client || m_ended)
        return;
    VekConfiguration next = VekConfiguration::fromSettings();
    const VekConfiguration& current = m_client->configuration();
    // Worked out before setConfiguration(), because `current` may refer to the client's own
    // configuration and would then show the new values. A change outside these three fields
    // reaches the client without resetting the jobs or the phase.
    const bool otherHost = next.host != current.host || next.hostCommand != current.hostCommand ||
                           next.sshPath != current.sshPath;
    if (next == current)
        return;
    m_client->setConfiguration(std::move(next));
    if (otherHost)
        hostChanged();
}

// Forgets what the former host reported and starts over. The generation goes up first, so a status
// or branch request sent under number 3 finds 4 on its return and writes nothing. Clearing the
// opened job and the warned expiry lets a preview on the new host be opened and warned about
// afresh. The branch list stays until a new one arrives.
void PreviewSession::hostChanged() {
    ++m_hostGeneration;
    m_openedJobID.reset();
    m_expiryWarned.reset();
    write(m_jobs, QList<HostJob>{}, &PreviewSession::jobsChanged);
    write(m_myJob, std::optional<HostJob>{}, &PreviewSession::myJobChanged);
    write(m_hostSlots, std::optional<qint64>{}, &PreviewSession::hostSlotsChanged);
    write(m_unavailableReason, QString(), &PreviewSession::unavailableReasonChanged);
    beginOperation(); // an answer of the old host no longer sets the phase
    setPhase(Phase::checking());
    refresh();
    refreshBranches();
}

PreviewSession::~PreviewSession() {
    // The sleeping loop wakes on a queued call, after this object is gone, and then ends; the
    // host commands still under way end with their ssh children.
    if (m_poller)
        m_poller->cancel();
    m_ending->cancel();
}

// Counts a host command while it runs, whether it succeeds or fails, so that end() can wait for
// commandsSettled when the count returns to zero. A command that end() must wait for has to go
// through here; redeeming and leaving a relay use attempt() directly and are not counted. The
// outcome comes back even when the session is gone, so callers check their own QPointer before
// using members.
template <typename T> QCoro::Task<Attempt<T>> PreviewSession::command(QCoro::Task<T> task) {
    QPointer<PreviewSession> self(this);
    ++m_commandsUnderway;
    Attempt<T> outcome = co_await attempt(std::move(task));
    if (self && --m_commandsUnderway == 0)
        Q_EMIT commandsSettled();
    co_return outcome;
}

template <typename T>
bool PreviewSession::write(T& field, T value, void (PreviewSession::*changed)()) {
    // Compared before the move, which may empty `value`. The field is set before the signal goes
    // out, so a slot that reads the property sees the new value.
    const bool notify = shouldNotifyObservers(field, value);
    field = std::move(value);
    if (notify)
        Q_EMIT(this->*changed)();
    return notify;
}

// Changes the branch in memory only; storeBranch() saves it when a build starts and when the
// session ends.
void PreviewSession::setBranch(const QString& branch) {
    if (write(m_branch, branch, &PreviewSession::branchChanged))
        updateCanStart();
}

void PreviewSession::storeBranch() {
    vekSettings()->setValue(SettingsKey::branch, m_branch);
}

// Keeps the list free of duplicates, newest first. With ten names stored, building the third moves
// it to the front and leaves ten; building an unlisted branch makes eleven, and the last one is
// dropped.
void PreviewSession::rememberBuiltBranch() {
    constexpr qsizetype kept = 10;
    m_recentBranches.removeAll(m_branch);
    m_recentBranches.prepend(m_branch);
    while (m_recentBranches.size() > kept)
        m_recentBranches.removeLast();
    vekSettings()->setValue(SettingsKey::recentBranches, m_recentBranches);
}

void PreviewSession::updateRelayConnected() {
    // Reads the stored address rather than m_relayURL, which follows setRelayURL() without being
    // saved. An address that was only typed in therefore does not count as connected.
    const bool stored = !vekSettings()->value(SettingsKey::relayURL).toString().isEmpty();
    write(m_relayConnected, stored && m_credentials && m_credentials->token().has_value(),
          &PreviewSession::relayConnectedChanged);
}

void PreviewSession::setRelayURL(const QString& relayURL) {
    write(m_relayURL, relayURL, &PreviewSession::relayURLChanged);
}

void PreviewSession::setPairingCode(const QString& pairingCode) {
    write(m_pairingCode, pairingCode, &PreviewSession::pairingCodeChanged);
}

// Phase changes go through here because canStart depends on the phase; assigning m_phase directly
// would leave canStart stale.
void PreviewSession::setPhase(Phase phase) {
    if (write(m_phase, std::move(phase), &PreviewSession::phaseChanged))
        updateCanStart();
}

void PreviewSession::updateCanStart() {
    const bool busy = m_phase.is(Phase::Kind::Queued) || m_phase.is(Phase::Kind::Building);
    write(m_canStart, BranchName::isValid(m_branch) && !busy, &PreviewSession::canStartChanged);
}

// Makes the caller the one operation that may set the phase, by cancelling the token of the
// previous one. This does not stop a host command, which listens to m_ending instead; runStart()
// and runSaveRelay() look at their token after waiting.
std::shared_ptr<CancelToken> PreviewSession::beginOperation() {
    if (m_operation)
        m_operation->cancel();
    m_operation = CancelToken::create();
    return m_operation;
}

// Polling

void PreviewSession::refresh() {
    if (m_ended)
        return;
    updateRelayConnected();
    // The keychain is asked only once an address is stored; the answer arrives as tokenChanged.
    if (m_credentials && !vekSettings()->value(SettingsKey::relayURL).toString().isEmpty())
        launch(m_credentials->readToken(), this);
    // Replaces a sleeping loop, so the status is loaded now and not after the rest of its pause.
    startPolling(std::chrono::milliseconds(0));
}

// Unlike refresh(), leaves a running loop alone; a new one waits a full interval before its first
// load.
void PreviewSession::keepPolling() {
    if (m_ended || (m_poller && !m_poller->isCancelled()))
        return;
    startPolling(m_timings.pollInterval);
}

void PreviewSession::startPolling(std::chrono::milliseconds firstPause) {
    // Keeps a single loop going. A former loop that is inside a status load finishes that load and
    // then leaves at its loop condition.
    if (m_poller)
        m_poller->cancel();
    m_poller = CancelToken::create();
    launch(pollLoop(m_poller, firstPause), this);
}

// Holds its own token by value, since m_poller may already belong to a successor when this loop
// wakes.
QCoro::Task<> PreviewSession::pollLoop(std::shared_ptr<CancelToken> poller,
                                       std::chrono::milliseconds pause) {
    QPointer<PreviewSession> self(this);
    while (!poller->isCancelled()) {
        if (pause.count() > 0) {
            SignalLatch sleep;
            co_await sleep.wait(pause, poller);
            if (!self || poller->isCancelled())
                co_return;
        }
        co_await loadStatus();
        if (!self)
            co_return;
        // The pause begins after the answer, so loads of one loop never overlap: with a 5 s
        // interval and a 2 s answer they start 7 s apart.
        pause = m_timings.pollInterval;
    }
}

QCoro::Task<> PreviewSession::loadStatus() {
    QPointer<PreviewSession> self(this);
    QPointer<HostClient> client = m_client;
    if (!client)
        co_return;
    // Noted before the request, to be compared with the current number once the answer is here.
    const quint64 host = m_hostGeneration;
    const auto reply = co_await command(client->status(m_ending));
    if (!self || !client || m_ended || host != m_hostGeneration)
        co_return;
    // A failed load leaves the jobs, the own job and the slots at their last known values; only
    // the reason and the phase change.
    if (!reply.succeeded()) {
        // The phase says the host is unavailable; the reason goes under it. A relay that
        // refuses this computer's credential is the exception: only joining again helps.
        write(m_unavailableReason,
              StatusTexts::unavailableReason(failureDescription(reply.failure), m_naming),
              &PreviewSession::unavailableReasonChanged);
        setPhase(refusesCredential(reply.failure) ? Phase::failed(failureDescription(reply.failure))
                                                  : Phase::unavailable());
        co_return;
    }
    write(m_unavailableReason, QString(), &PreviewSession::unavailableReasonChanged);
    write(m_hostSlots, reply.value->slots, &PreviewSession::hostSlotsChanged);

    // A reply without a job list counts as an empty list.
    write(m_jobs, reply.value->jobs.value_or(QList<HostJob>{}), &PreviewSession::jobsChanged);
    const QString teammate =
        m_teammateOverride ? *m_teammateOverride : client->configuration().teammate();
    std::optional<HostJob> mine;
    // The first match wins and case is ignored, so teammate "Ana" finds a job of "ana". Without a
    // match `mine` stays empty, and the phase is derived from having no job.
    for (const HostJob& job : std::as_const(m_jobs)) {
        if (job.teammate.compare(teammate, Qt::CaseInsensitive) == 0) {
            mine = job;
            break;
        }
    }
    write(m_myJob, mine, &PreviewSession::myJobChanged);
    // Comes before the automatic opening below, so the local end of a replaced job is closed
    // before the new job's is opened.
    letGoOfAStalePreview(mine);
    setPhase(Phase::forJob(mine));
    warnIfExpiring(mine, QDateTime::currentSecsSinceEpoch());
    // Dereferencing `mine` relies on Phase::forJob giving Previewing only when there is a job.
    if (m_phase.is(Phase::Kind::Previewing) && m_automaticOpen)
        co_await openPreviewAutomaticallyIfNeeded(*mine);
}

// Announces a ready job once its expiry is at most 300 seconds away: with `now` at 1000, an expiry
// of 1300 warns and 1301 does not yet.
void PreviewSession::warnIfExpiring(const std::optional<HostJob>& mine, qint64 now) {
    constexpr qint64 warning = 5 * 60;
    if (!mine || mine->state != QLatin1String("ready") || !mine->expiresAt ||
        *mine->expiresAt - now > warning)
        return;
    // The expiry is part of the key, so later polls stay quiet, while a preview that was extended
    // gets a new warning when its new expiry comes near.
    const std::pair<QString, qint64> expiry{mine->id, *mine->expiresAt};
    if (m_expiryWarned == expiry)
        return;
    m_expiryWarned = expiry;
    Q_EMIT previewExpiring(mine->branch);
}

// Closes the local end when the opened job has failed, has disappeared from the host or has been
// replaced by another job.
void PreviewSession::letGoOfAStalePreview(const std::optional<HostJob>& mine) {
    if (!m_openedJobID || !m_client)
        return;
    if (mine && mine->id == *m_openedJobID && mine->state != QLatin1String("failed"))
        return;
    // An open of the new job under way replaces the local end itself.
    if (mine && m_openingJobIDs.contains(mine->id))
        return;
    m_openedJobID.reset();
    m_client->closeLocalEnd();
}

QCoro::Task<> PreviewSession::openPreviewAutomaticallyIfNeeded(HostJob job) {
    // Status loads repeat while a preview is ready. This skips a job that is already open, has no
    // port yet or is being opened by an earlier load.
    if (m_openedJobID == job.id || !job.port || m_openingJobIDs.contains(job.id))
        co_return;
    QPointer<PreviewSession> self(this);
    QPointer<HostClient> client = m_client;
    if (!client)
        co_return;
    m_openingJobIDs.insert(job.id);
    const auto outcome = co_await command(client->open(*job.port, m_ending));
    if (!self)
        co_return;
    // Removed on success and failure alike; an id left behind would block further automatic
    // attempts for that job.
    m_openingJobIDs.remove(job.id);
    if (m_ended)
        co_return;
    if (!outcome.succeeded()) {
        showFailure(outcome.failure);
        co_return;
    }
    // Set only on success, so after a failure a later status load that shows the preview tries
    // again.
    m_openedJobID = job.id;
    previewReachable(outcome.value.value_or(true), true);
}

// `shown` false leaves the local address in m_unopenedAddress for the user to open; otherwise the
// address is cleared. `byItself` separates an automatic opening, which is announced, from a
// requested one.
void PreviewSession::previewReachable(bool shown, bool byItself) {
    write(m_unopenedAddress, shown || !m_client ? QUrl() : m_client->localAddress(),
          &PreviewSession::unopenedAddressChanged);
    if (byItself)
        Q_EMIT previewOpened();
}

// Commands

void PreviewSession::showFailure(std::exception_ptr failure) {
    setPhase(Phase::failed(failureDescription(failure)));
}

// m_canStart already covers an invalid branch and a build that is queued or running, so such calls
// end here.
void PreviewSession::start() {
    if (!m_canStart || m_ended)
        return;
    auto operation = beginOperation();
    launch(runStart(std::move(operation)), this, [this](auto failure) { showFailure(failure); });
}

QCoro::Task<> PreviewSession::runStart(std::shared_ptr<CancelToken> operation) {
    QPointer<PreviewSession> self(this);
    QPointer<HostClient> client = m_client;
    if (!client)
        co_return;
    // Saved before the answer, so the branch stays among the recent ones even if the host turns
    // the request down.
    storeBranch();
    rememberBuiltBranch();
    // A build request changes the host: a newer operation does not cut it short, it only
    // takes the phase from it. The next status load shows what the host made of it.
    ++m_submissions;
    // Until this answer arrives the phase does not say Queued. The raised m_submissions tells
    // end() about such a request, so that its build can still be cancelled.
    const auto outcome = co_await command(client->submit(m_branch, m_ending));
    if (!self)
        co_return;
    --m_submissions;
    if (m_ended)
        co_return;
    // A newer operation owns the phase now, so a failure is only signalled and a success changes
    // nothing here.
    if (operation->isCancelled()) {
        if (!outcome.succeeded())
            Q_EMIT commandFailed(failureDescription(outcome.failure));
        co_return;
    }
    if (!outcome.succeeded()) {
        showFailure(outcome.failure);
        co_return;
    }
    // Bridges the time until the status load below reports the host's own view.
    setPhase(Phase::queued());
    co_await loadStatus();
}

void PreviewSession::cancel() {
    if (m_client && !m_ended)
        launch(loadStatusAfter(m_client->cancel(m_ending)), this);
}

void PreviewSession::stop() {
    // Cleared at once, without waiting for the host, since the preview behind the address is about
    // to go.
    write(m_unopenedAddress, QUrl(), &PreviewSession::unopenedAddressChanged);
    if (m_client && !m_ended)
        launch(loadStatusAfter(m_client->stop(m_ending)), this);
}

// Shared ending of cancel() and stop(): the status is loaded after a failure as well, because the
// command may or may not have taken effect.
QCoro::Task<> PreviewSession::loadStatusAfter(QCoro::Task<> hostCommand) {
    QPointer<PreviewSession> self(this);
    const auto outcome = co_await command(std::move(hostCommand));
    if (!self || m_ended)
        co_return;
    // The phase follows the status load, which shows what the host holds now; the failure
    // itself is told apart.
    if (!outcome.succeeded())
        Q_EMIT commandFailed(failureDescription(outcome.failure));
    co_await loadStatus();
}

void PreviewSession::openPreview() {
    // Relies on the last status load: without a known job that has a port there is nothing to
    // open.
    if (!m_myJob || !m_myJob->port || m_ended)
        return;
    launch(runOpenPreview(m_myJob->id, *m_myJob->port), this,
           [this](auto failure) { showFailure(failure); });
    // Looking at it is use: a host that tells when the preview expires is told so.
    if (m_myJob->expiresAt)
        launch(runKeep(false), this);
}

void PreviewSession::keepPreview() {
    if (m_client && !m_ended)
        launch(runKeep(true), this);
}

// openPreview() passes false, because the user did not ask for that keep and should not be told of
// its failure.
QCoro::Task<> PreviewSession::runKeep(bool reportFailure) {
    QPointer<PreviewSession> self(this);
    QPointer<HostClient> client = m_client;
    if (!client)
        co_return;
    const auto outcome = co_await command(client->keep(m_ending));
    if (!self || m_ended)
        co_return;
    if (!outcome.succeeded() && reportFailure)
        Q_EMIT commandFailed(failureDescription(outcome.failure));
    co_await loadStatus(); // the new expiry
}

void PreviewSession::loadLog() {
    if (m_client && !m_ended)
        launch(runLoadLog(), this);
}

QCoro::Task<> PreviewSession::runLoadLog() {
    QPointer<PreviewSession> self(this);
    QPointer<HostClient> client = m_client;
    if (!client)
        co_return;
    // Success and failure both go out as signals; reading the log never touches the phase.
    const auto log = co_await command(client->log(m_ending));
    if (!self || m_ended)
        co_return;
    if (log.succeeded())
        Q_EMIT logLoaded(*log.value);
    else
        Q_EMIT logFailed(failureDescription(log.failure));
}

// Runs the open command even if the job is already marked as open, so a repeated request has an
// effect, unlike the automatic way.
QCoro::Task<> PreviewSession::runOpenPreview(QString jobID, qint64 port) {
    QPointer<PreviewSession> self(this);
    QPointer<HostClient> client = m_client;
    if (!client)
        co_return;
    const auto outcome = co_await command(client->open(port, m_ending));
    if (!self || m_ended)
        co_return;
    // Opened on request: the user is looking already, so it is not announced.
    if (!outcome.succeeded()) {
        showFailure(outcome.failure);
        co_return;
    }
    // Marks the job so that the next status load does not open it a second time.
    m_openedJobID = jobID;
    previewReachable(outcome.value.value_or(true), false);
}

void PreviewSession::refreshBranches() {
    if (!m_ended)
        launch(runRefreshBranches(), this);
}

QCoro::Task<> PreviewSession::runRefreshBranches() {
    QPointer<PreviewSession> self(this);
    QPointer<HostClient> client = m_client;
    if (!client)
        co_return;
    // Guards the list against an answer from a former host, as in loadStatus().
    const quint64 host = m_hostGeneration;
    auto names = co_await command(client->branches(m_ending));
    // On failure the old list stays; the menu offers to reload it.
    if (!self || !names.succeeded() || host != m_hostGeneration)
        co_return;
    write(m_branches, std::move(*names.value), &PreviewSession::branchesChanged);
    // Only an empty branch is filled in; a branch the user has chosen stays, even if the list
    // lacks it.
    if (m_branch.isEmpty() && !m_branches.isEmpty())
        setBranch(m_branches.first());
}

void PreviewSession::saveRelay() {
    if (m_ended)
        return;
    // Takes the phase from a start or save still under way, whose outcome then arrives through
    // commandFailed at most.
    auto operation = beginOperation();
    launch(runSaveRelay(std::move(operation)), this,
           [this](auto failure) { showFailure(failure); });
}

QCoro::Task<> PreviewSession::runSaveRelay(std::shared_ptr<CancelToken> operation) {
    QPointer<PreviewSession> self(this);
    QPointer<RelayCredentials> credentials = m_credentials;
    if (!credentials)
        co_return;
    // An invitation is spent at the relay once redeemed: a newer operation does not cut the
    // redemption short, so the credential it yields is always kept. It only takes the phase.
    const auto outcome = co_await attempt(credentials->redeem(m_pairingCode, m_relayURL));
    if (!self || m_ended)
        co_return;
    updateRelayConnected();
    // Read after the redemption, since a newer operation may have begun in the meantime.
    const bool current = !operation->isCancelled();
    if (!outcome.succeeded()) {
        if (current)
            showFailure(outcome.failure);
        else
            Q_EMIT commandFailed(failureDescription(outcome.failure));
        co_return;
    }
    // Cleared on success only; after a failure the code stays in place for another try.
    setPairingCode(QString());
    if (!current)
        co_return; // the relay takes effect with the next command all the same
    relayJoined();
}

void PreviewSession::leaveRelay() {
    if (m_credentials && !m_ended)
        launch(runLeaveRelay(), this);
}

QCoro::Task<> PreviewSession::runLeaveRelay() {
    QPointer<PreviewSession> self(this);
    QPointer<RelayCredentials> credentials = m_credentials;
    // A preview reached through the relay goes with it.
    if (m_client && m_client->hasRelayProxy())
        m_client->closeLocalEnd();
    // Awaited through attempt(), so the address and code are cleared below even if leaving fails.
    const auto outcome = co_await attempt(credentials->leave());
    if (!self || m_ended)
        co_return;
    updateRelayConnected();
    setRelayURL(QString());
    setPairingCode(QString());
    if (!outcome.succeeded())
        Q_EMIT commandFailed(failureDescription(outcome.failure));
    // Also runs after a failure, so that jobs and phase are read again in whatever way the client
    // now reaches the host.
    hostChanged();
}

// Shared ending of both ways to join, the confirmed link and the pairing code.
void PreviewSession::relayJoined() {
    if (m_ended)
        return;
    updateRelayConnected();
    setPhase(Phase::checking());
    refresh();
}

// Join links are sorted out first; any other link has to name a branch.
void PreviewSession::open(const QUrl& url) {
    if (m_ended)
        return;
    if (VekDeepLink::isJoinLink(url)) {
        offerJoin(url);
        return;
    }
    const std::optional<QString> name = VekDeepLink::branch(url);
    if (!name) {
        setPhase(Phase::failed(QStringLiteral("Tessik Vek received an invalid preview link.")));
        Q_EMIT invalidLinkReceived();
        return;
    }
    // Setting the branch updates canStart, which start() then consults. While a build is queued or
    // running, the link therefore changes the branch but starts nothing.
    setBranch(*name);
    start();
}

// The program's end

QCoro::Task<> PreviewSession::end(SessionEnd what, std::chrono::milliseconds grace) {
    // A second call returns at once and does not wait for the first one to finish.
    if (m_ended)
        co_return;
    // Looked at before the commands under way are cut short.
    const bool buildUnderway =
        m_phase.is(Phase::Kind::Queued) || m_phase.is(Phase::Kind::Building) || m_submissions > 0;
    // Set before the cancellations below, so that commands resuming from them see it and leave the
    // phase alone.
    m_ended = true;
    storeBranch();
    // Ending the preview, the whole end keeps to `grace`.
    const QDeadlineTimer deadline(what == SessionEnd::EndPreview ? grace : kSettleTimeout);
    if (m_poller)
        m_poller->cancel();
    m_ending->cancel();
    // The cancelled commands end their ssh children once the event loop runs again: wait for
    // that, so that none is left behind when the program ends.
    QPointer<PreviewSession> self(this);
    if (m_commandsUnderway > 0) {
        SignalLatch settled;
        connect(this, &PreviewSession::commandsSettled, &settled, &SignalLatch::release);
        // Takes what is left of the shared deadline: with a grace of 5000 ms and 1200 ms spent
        // here, endOnHost() gets 3800 ms.
        co_await settled.wait(remainingOf(deadline));
        if (!self)
            co_return;
    }
    if (what == SessionEnd::EndPreview)
        co_await endOnHost(buildUnderway, remainingOf(deadline));
}

// Uses a token of its own, because m_ending is already cancelled and would end these commands too.
QCoro::Task<> PreviewSession::endOnHost(bool cancelBuild, std::chrono::milliseconds grace) {
    QPointer<HostClient> client = m_client;
    if (!client)
        co_return;
    // Both commands share one deadline; past it their ssh children are ended too.
    const auto deadline = CancelToken::create();
    // The token is also the timer's context object: if it is destroyed first, the call is dropped
    // and the raw pointer is never used.
    QTimer::singleShot(grace, deadline.get(), [token = deadline.get()] { token->cancel(); });
    // Awaited before the stop, so the two commands do not run side by side. Its failure is
    // ignored, and the stop is still tried.
    if (cancelBuild)
        co_await attempt(client->cancel(deadline));
    // If the deadline passed during the cancel, the host is not asked again and only the local end
    // is closed.
    if (client && !deadline->isCancelled())
        co_await attempt(client->stop(deadline));
    else if (client)
        client->closeLocalEnd();
}

void PreviewSession::offerJoin(const QUrl& url) {
    const std::optional<JoinInvitation> invitation = VekDeepLink::join(url);
    if (!invitation) {
        setPhase(Phase::failed(QStringLiteral("Tessik Vek received an invalid join link.")));
        Q_EMIT invalidLinkReceived();
        return;
    }
    // Nothing is redeemed here; the offer waits for confirm(). The configured teammate is passed
    // along for links that name nobody.
    m_joinOffer->offer(*invitation, m_client ? m_client->configuration().teammate() : QString());
}
