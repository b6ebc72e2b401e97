/*
 * Turns what the user does and what the build host answers into one phase and the properties
 * around it. While polling, loadStatus() hands each good reply to the host picture, and the phase
 * follows the user's job unless a failed request is held in front of it. Host commands run as
 * coroutines, counted in m_commands and cut short by m_ending; after a wait they check that the
 * session still lives before touching it. A change of host or a newer operation makes late answers
 * lose their say over the phase. The end stops polling, lets the cancelled commands settle and
 * only then, if asked, ends the preview.
 */
#include "session/PreviewSession.h"

#include "core/Attempt.h"
#include "core/BranchName.h"
#include "core/CancelToken.h"
#include "core/CommandCount.h"
#include "core/Launch.h"
#include "core/ObservedProperty.h"
#include "core/SignalLatch.h"
#include "core/VekConfiguration.h"
#include "core/VekSettings.h"
#include "hostclient/HostClient.h"
#include "relayclient/RelayCredentials.h"
#include "relayclient/RelayError.h"
#include "session/EndPreviewOnHost.h"
#include "session/JoinOffer.h"
#include "session/LocalPreview.h"
#include "session/PreviewCommands.h"
#include "session/RelayMembership.h"
#include "session/StatusPoller.h"
#include "session/VekDeepLink.h"

#include <QDateTime>
#include <QDeadlineTimer>

namespace {
/// True when `next` is the same job as `held` in the same state (or neither is there): the
/// user's standing on the host has not changed.
bool sameStanding(const std::optional<HostJob>& held, const std::optional<HostJob>& next) {
    // Two absent jobs count as equal, one absent job does not. Only id and state are compared, so
    // a new expiry or port alone is no change, while the same id going from building to ready is.
    if (!held || !next)
        return !held && !next;
    return held->id == next->id && held->state == next->state;
}

// What is left of a deadline for the next wait, never below zero. With a grace of 2000 ms of which
// settling took 500, the host still gets 1500; once the deadline has passed, it gets 0.
std::chrono::milliseconds remainingOf(const QDeadlineTimer& deadline) {
    return std::chrono::milliseconds(std::max<qint64>(0, deadline.remainingTime()));
}

// An exception_ptr shows its type only when rethrown, hence the throw and catch. `failure` must
// not be null, so the caller asks only after a reply that did not succeed.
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

// Members are initialised in the order the class declares them, so m_ending and m_commands must
// stay declared before the parts that are handed them here.
PreviewSession::PreviewSession(HostClient& client, RelayCredentials& credentials,
                               VekSettings& settings, std::optional<QString> teammate,
                               SessionTimings timings, QObject* parent)
    : QObject(parent)
    , m_client(client)
    , m_settings(settings)
    , m_ending(CancelToken::create())
    , m_commands(new CommandCount(this))
    , m_relay(new RelayMembership(credentials, client, m_ending, this))
    , m_localPreview(new LocalPreview(client, *m_commands, m_ending, this))
    , m_poller(new StatusPoller([this] { return loadStatus(); }, timings.pollInterval, this))
    , m_joinOffer(new JoinOffer(credentials, this))
    , m_teammateOverride(std::move(teammate))
    , m_timings(timings)
    , m_branchField(new BranchField(settings, timings.branchSaveDelay, this))
    , m_host(new HostPicture(this))
    , m_previewCommands(new PreviewCommands(
          client, *m_commands, m_ending, [this] { return loadStatus(); }, this)) {
    m_naming = StatusTexts::namingFrom(m_settings.appName(), m_settings.hostLabel());
    // The same rule as in updateCanStart(), but assigned directly: nobody can be connected to the
    // new session yet, so there is no change to tell.
    m_canStart = BranchName::isValid(branch()) && !m_phase.is(Phase::Kind::Queued) &&
                 !m_phase.is(Phase::Kind::Building);
    connect(m_commands, &CommandCount::settled, this, &PreviewSession::commandsSettled);
    // What the settings window stores takes effect at once.
    connect(&m_settings, &VekSettings::edited, this, &PreviewSession::reloadSettings);
    wireParts();
}

void PreviewSession::wireParts() {
    connect(m_branchField, &BranchField::nameChanged, this, &PreviewSession::branchChanged);
    // An edit lets go of a held failure but leaves the phase as it is; the next good status reply
    // replaces it.
    connect(m_branchField, &BranchField::nameChanged, this, [this] {
        releaseFailure();
        updateCanStart();
    });
    connect(m_branchField, &BranchField::hostBranchesChanged, this,
            &PreviewSession::branchesChanged);

    connect(m_host, &HostPicture::jobsChanged, this, &PreviewSession::jobsChanged);
    connect(m_host, &HostPicture::myJobChanged, this, &PreviewSession::myJobChanged);
    connect(m_host, &HostPicture::hostSlotsChanged, this, &PreviewSession::hostSlotsChanged);
    connect(m_host, &HostPicture::unavailableReasonChanged, this,
            &PreviewSession::unavailableReasonChanged);
    connect(m_host, &HostPicture::namesTaken, this, &PreviewSession::reloadNaming);
    connect(m_host, &HostPicture::previewExpiring, this, &PreviewSession::previewExpiring);

    connect(m_previewCommands, &PreviewCommands::failed, this,
            [this](std::exception_ptr failure) { Q_EMIT commandFailed(describe(failure)); });
    connect(m_previewCommands, &PreviewCommands::logLoaded, this, &PreviewSession::logLoaded);
    connect(m_previewCommands, &PreviewCommands::logFailed, this,
            [this](std::exception_ptr failure) { Q_EMIT logFailed(describe(failure)); });

    connect(m_relay, &RelayMembership::urlChanged, this, &PreviewSession::relayURLChanged);
    connect(m_relay, &RelayMembership::pairingCodeChanged, this,
            &PreviewSession::pairingCodeChanged);
    connect(m_relay, &RelayMembership::connectedChanged, this,
            &PreviewSession::relayConnectedChanged);
    connect(m_relay, &RelayMembership::commandFailed, this, &PreviewSession::commandFailed);
    connect(m_relay, &RelayMembership::failed, this, &PreviewSession::holdFailure);
    connect(m_relay, &RelayMembership::joined, this, &PreviewSession::relayJoined);
    connect(m_relay, &RelayMembership::left, this, &PreviewSession::hostChanged);

    connect(m_localPreview, &LocalPreview::unopenedAddressChanged, this,
            &PreviewSession::unopenedAddressChanged);
    connect(m_localPreview, &LocalPreview::openedByItself, this, &PreviewSession::previewOpened);
    // An open the user asked for is held over later status replies. One the session tried by
    // itself is only shown, so the next good reply may replace it.
    connect(m_localPreview, &LocalPreview::failed, this,
            [this](std::exception_ptr failure, bool byItself) {
                if (byItself)
                    showFailure(failure); // tried again at the next status load
                else
                    holdFailure(failure);
            });

    connect(m_joinOffer, &JoinOffer::joined, this, &PreviewSession::relayJoined);
    connect(m_joinOffer, &JoinOffer::failed, this, [this](std::exception_ptr failure) {
        if (m_ended)
            return;
        // The offer works with the credentials directly, not through m_relay, so m_relay has to
        // look at its connection again even after a failed join.
        m_relay->updateConnected();
        holdFailure(failure);
    });
}

QUrl PreviewSession::previewAddress() const {
    return m_client.localAddress();
}

void PreviewSession::reloadNaming() {
    write(m_naming,
          StatusTexts::namingFrom(m_settings.appName(), m_settings.hostLabel(), m_host->appName(),
                                  m_host->label()),
          &PreviewSession::namingChanged);
}

void PreviewSession::reloadSettings() {
    releaseFailure();
    reloadNaming();
    // The names may still change after the end, but the client keeps its configuration, because
    // end() may still be stopping the preview through it.
    if (m_ended)
        return;
    VekConfiguration next = m_settings.configuration();
    const VekConfiguration& current = m_client.configuration();
    // Must be worked out before setConfiguration(): `current` refers to the client's own
    // configuration and `next` is moved away there. A change outside these three fields reaches
    // the client without dropping what the host has said.
    const bool otherHost = next.host != current.host || next.hostCommand != current.hostCommand ||
                           next.sshPath != current.sshPath;
    if (next == current)
        return;
    m_client.setConfiguration(std::move(next));
    if (otherHost)
        hostChanged();
}

void PreviewSession::hostChanged() {
    // Raised first, so that replies still on their way are recognised as the old host's. A status
    // load sent at generation 3 that returns at generation 4 is dropped.
    ++m_hostGeneration;
    m_localPreview->forget();
    m_host->clear();
    releaseFailure();
    beginOperation(); // an answer of the old host no longer sets the phase
    setPhase(Phase::checking());
    refresh();
    refreshBranches();
}

// The parts are children of this object and are deleted only after this body has run and the
// session's own members are gone. Polling therefore has to stop here, while the poller's callback
// still has a whole session to call.
PreviewSession::~PreviewSession() {
    // The host commands still under way end with their ssh children.
    m_poller->stop();
    m_ending->cancel();
}

template <typename T>
bool PreviewSession::write(T& field, T value, void (PreviewSession::*changed)()) {
    return writeObserved(*this, field, std::move(value), changed);
}

void PreviewSession::setRelayURL(const QString& relayURL) {
    // Only a real edit counts as the user acting again; writing the same text back into the field
    // leaves a held failure in place.
    if (relayURL != m_relay->url())
        releaseFailure();
    m_relay->setURL(relayURL);
}

void PreviewSession::setPairingCode(const QString& pairingCode) {
    if (pairingCode != m_relay->pairingCode())
        releaseFailure();
    m_relay->setPairingCode(pairingCode);
}

// canStart depends on the phase, so it is worked out anew after each change of it. Going through
// here rather than writing m_phase directly keeps the two in step.
void PreviewSession::setPhase(Phase phase) {
    if (write(m_phase, std::move(phase), &PreviewSession::phaseChanged))
        updateCanStart();
}

void PreviewSession::updateCanStart() {
    // With a valid branch name this is false while the phase is queued or building and true in the
    // others, a failed one included, so that the user can try again.
    const bool busy = m_phase.is(Phase::Kind::Queued) || m_phase.is(Phase::Kind::Building);
    write(m_canStart, BranchName::isValid(branch()) && !busy, &PreviewSession::canStartChanged);
}

// Build requests, relay joins and changes of host share this one slot, so starting any of them
// takes the phase from the one before. Cancelling the token does not stop a build request;
// runStart() looks at it once the answer is there.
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
    m_relay->refresh();
    m_poller->start(std::chrono::milliseconds(0));
}

void PreviewSession::keepPolling() {
    if (m_ended || m_poller->isRunning())
        return;
    m_poller->start(m_timings.pollInterval);
}

QCoro::Task<> PreviewSession::loadStatus() {
    QPointer<PreviewSession> self(this);
    const quint64 host = m_hostGeneration;
    const auto reply = co_await m_commands->track(m_client.status(m_ending));
    // The pointer comes first, since no member may be read once the session is gone. After that, a
    // reply that arrives past the end or from an earlier host is dropped whole, failures included.
    if (!self || m_ended || host != m_hostGeneration)
        co_return;
    if (!reply.succeeded() || !reply.value->ok) {
        // The phase says the host is unavailable, and the reason goes under it where it adds
        // to that; a failure the user has not acted on yet stays in front. A relay that refuses
        // this computer's credential is the exception: only joining again helps.
        m_host->setUnavailable(
            reply.succeeded()
                ? StatusTexts::unavailableReason(reply.value->message.value_or(QString()), m_naming)
                : StatusTexts::unavailableReason(reply.failure, m_naming));
        // This outranks a held failure, which is released. The new phase is not held either, so
        // the first good reply after joining again replaces it.
        if (!reply.succeeded() && refusesCredential(reply.failure)) {
            releaseFailure();
            setPhase(Phase::failed(describe(reply.failure)));
        } else if (!m_heldFailure) {
            setPhase(Phase::unavailable());
        }
        co_return;
    }
    const QString teammate =
        m_teammateOverride ? *m_teammateOverride : m_client.configuration().teammate();
    const std::optional<HostJob> mine = m_host->apply(*reply.value, teammate);
    m_localPreview->letGoIfStale(mine);
    // Compares the job as it was when the request failed with the job now. A failure held while
    // the job was building stays over further building replies; once the job is ready it is
    // released, and the phase follows the job in this same pass.
    if (m_heldFailure && !sameStanding(m_heldFailure->job, mine))
        releaseFailure();
    if (!m_heldFailure)
        setPhase(Phase::forJob(mine));
    m_host->warnOfExpiry(mine, QDateTime::currentSecsSinceEpoch());
    // While a failure is held the phase is not previewing, so nothing opens by itself over it. The
    // open is awaited, so this status load ends only after it.
    if (m_phase.is(Phase::Kind::Previewing) && m_automaticOpen)
        co_await m_localPreview->openAutomatically(*mine);
}

// Commands

QString PreviewSession::describe(std::exception_ptr failure) const {
    return StatusTexts::failureText(failure, m_naming);
}

void PreviewSession::showFailure(std::exception_ptr failure) {
    setPhase(Phase::failed(describe(failure)));
}

void PreviewSession::holdFailure(std::exception_ptr failure) {
    const QString text = describe(failure);
    // Set before the phase, so that whoever reads commandPhase() on phaseChanged already gets the
    // commands of the job and not those of the failed phase.
    m_heldFailure = HeldFailure{myJob()};
    setPhase(Phase::failed(text));
    Q_EMIT requestFailed(text);
}

void PreviewSession::start() {
    if (!m_canStart || m_ended)
        return;
    releaseFailure();
    auto operation = beginOperation();
    launch(runStart(std::move(operation)), this, [this](auto failure) { holdFailure(failure); });
}

QCoro::Task<> PreviewSession::runStart(std::shared_ptr<CancelToken> operation) {
    QPointer<PreviewSession> self(this);
    // Remembered before the host answers, so a branch whose build request fails is among the
    // recent ones too.
    m_branchField->rememberBuilt();
    // A build request changes the host: a newer operation does not cut it short, it only
    // takes the phase from it. The next status load shows what the host made of it.
    ++m_submissions;
    const auto outcome = co_await m_commands->track(m_client.submit(branch(), m_ending));
    if (!self)
        co_return;
    // Lowered before the returns below, so that each path leaves the count balanced. Until the
    // answer comes, the phase need not be queued, and this count is what tells end() that a build
    // may be starting.
    --m_submissions;
    if (m_ended)
        co_return;
    // A newer operation owns the phase now: success is left to the status loads, and a failure
    // goes out as commandFailed instead of being held.
    if (operation->isCancelled()) {
        if (!outcome.succeeded())
            Q_EMIT commandFailed(describe(outcome.failure));
        co_return;
    }
    if (!outcome.succeeded()) {
        holdFailure(outcome.failure);
        co_return;
    }
    // Shown at once, which also turns canStart off, without waiting for the status load that
    // follows.
    setPhase(Phase::queued());
    co_await loadStatus();
}

// Needs no check for the end here, nor do stop() and keepPreview(): m_previewCommands sends
// nothing once m_ending is cancelled.
void PreviewSession::cancel() {
    releaseFailure();
    m_previewCommands->cancel();
}

void PreviewSession::stop() {
    releaseFailure();
    m_localPreview->clearUnopened();
    m_previewCommands->stop();
}

void PreviewSession::openPreview() {
    const std::optional<HostJob>& mine = m_host->myJob();
    // Without a port there is nothing to open. Returning before releaseFailure() leaves a held
    // failure in view, as nothing was tried.
    if (!mine || !mine->port || m_ended)
        return;
    releaseFailure();
    launch(m_localPreview->openOnRequest(mine->id, *mine->port), this,
           [this](auto failure) { holdFailure(failure); });
    // Looking at it is use: a host that tells when the preview expires is told so.
    if (mine->expiresAt)
        m_previewCommands->keep(false);
}

void PreviewSession::keepPreview() {
    releaseFailure();
    m_previewCommands->keep(true);
}

void PreviewSession::refreshBranches() {
    if (!m_ended)
        launch(runRefreshBranches(), this);
}

QCoro::Task<> PreviewSession::runRefreshBranches() {
    QPointer<PreviewSession> self(this);
    const quint64 host = m_hostGeneration;
    auto names = co_await m_commands->track(m_client.branches(m_ending));
    // On failure the old list stays; the menu offers to reload it.
    if (!self || !names.succeeded() || host != m_hostGeneration)
        co_return;
    m_branchField->setHostBranches(std::move(*names.value));
}

void PreviewSession::saveRelay() {
    if (m_ended)
        return;
    releaseFailure();
    // Takes the slot start() uses: if a build request is still waiting, its answer no longer sets
    // the phase.
    auto operation = beginOperation();
    launch(m_relay->join(std::move(operation)), this,
           [this](auto failure) { holdFailure(failure); });
}

void PreviewSession::leaveRelay() {
    releaseFailure();
    if (!m_ended)
        launch(runLeaveRelay(), this);
}

QCoro::Task<> PreviewSession::runLeaveRelay() {
    QPointer<PreviewSession> self(this);
    // The relay acts for this computer's member: the preview it runs for them is stopped
    // through it, before the way to it is forgotten.
    if (m_relay->isConnected() && hasLivePreview()) {
        m_localPreview->clearUnopened();
        const auto stopped = co_await m_commands->track(m_client.stop(m_ending));
        // Leaving is given up only when the session is gone or has ended. A stop that merely
        // failed is told, and the relay is left all the same.
        if (!self || m_ended)
            co_return;
        if (!stopped.succeeded())
            Q_EMIT commandFailed(describe(stopped.failure));
    }
    // Once the relay part tells that it has left, hostChanged() drops the old picture and asks the
    // host configured now.
    co_await m_relay->leave();
}

// Both ways of joining arrive here: the relay fields through m_relay and an accepted join link
// through m_joinOffer.
void PreviewSession::relayJoined() {
    if (m_ended)
        return;
    m_relay->updateConnected();
    setPhase(Phase::checking());
    refresh();
}

void PreviewSession::open(const QUrl& url) {
    if (m_ended)
        return;
    if (VekDeepLink::isJoinLink(url)) {
        offerJoin(url);
        return;
    }
    const std::optional<QString> name = VekDeepLink::branch(url);
    // This failure is shown but not held, so the next good status reply takes its place.
    if (!name) {
        setPhase(Phase::failed(QStringLiteral("Tessik Vek received an invalid preview link.")));
        Q_EMIT invalidLinkReceived();
        return;
    }
    // Must come before start(): the changed name updates canStart, which start() checks. If a
    // build is already queued or running, the link's branch is selected but no build starts.
    setBranch(*name);
    start();
}

// The program's end

QCoro::Task<bool> PreviewSession::end(SessionEnd what, std::chrono::milliseconds grace) {
    if (m_ended)
        co_return true;
    // Looked at before the commands under way are cut short.
    const bool buildUnderway =
        m_phase.is(Phase::Kind::Queued) || m_phase.is(Phase::Kind::Building) || m_submissions > 0;
    // Set before the commands are cancelled, so that coroutines resuming from here on see the end
    // and leave the phase alone.
    m_ended = true;
    m_branchField->store();
    // Ending the preview, the whole end keeps to `grace`.
    const QDeadlineTimer deadline(what == SessionEnd::EndPreview ? grace : kSettleTimeout);
    m_poller->stop();
    m_ending->cancel();
    // The cancelled commands end their ssh children once the event loop runs again: wait for
    // that, so that none is left behind when the program ends.
    QPointer<PreviewSession> self(this);
    // With nothing under way the settled signal would not come, and the wait would use up the
    // whole deadline.
    if (m_commands->underway() > 0) {
        SignalLatch settled;
        connect(this, &PreviewSession::commandsSettled, &settled, &SignalLatch::release);
        co_await settled.wait(remainingOf(deadline));
        // The session went away during the wait, so no stop was sent to the host. That is success
        // only if the preview was to stay.
        if (!self)
            co_return what == SessionEnd::KeepPreview;
    }
    // Runs after the wait and gets only what is left of the deadline. It is not handed m_ending,
    // which is cancelled by now.
    if (what == SessionEnd::EndPreview)
        co_return co_await endPreviewOnHost(&m_client, buildUnderway, remainingOf(deadline));
    co_return true;
}

void PreviewSession::offerJoin(const QUrl& url) {
    const std::optional<JoinInvitation> invitation = VekDeepLink::join(url);
    if (!invitation) {
        setPhase(Phase::failed(QStringLiteral("Tessik Vek received an invalid join link.")));
        Q_EMIT invalidLinkReceived();
        return;
    }
    // The configured teammate is used, as for host commands; m_teammateOverride serves only to
    // find the user's job in a status reply.
    m_joinOffer->offer(*invitation, m_client.configuration().teammate());
}
