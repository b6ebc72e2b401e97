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
/// The team's names for its app and host, as the settings hold them.
StatusTexts::Naming storedNaming(const VekSettings& settings) {
    return StatusTexts::namingFrom(settings.appName(), settings.hostLabel());
}

std::chrono::milliseconds remainingOf(const QDeadlineTimer& deadline) {
    return std::chrono::milliseconds(std::max<qint64>(0, deadline.remainingTime()));
}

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
    m_naming = storedNaming(m_settings);
    m_canStart = BranchName::isValid(branch()) && !m_phase.is(Phase::Kind::Queued) &&
                 !m_phase.is(Phase::Kind::Building);
    connect(m_commands, &CommandCount::settled, this, &PreviewSession::commandsSettled);
    // What the settings window stores takes effect at once.
    connect(&m_settings, &VekSettings::edited, this, &PreviewSession::reloadSettings);
    wireParts();
}

void PreviewSession::wireParts() {
    connect(m_branchField, &BranchField::nameChanged, this, &PreviewSession::branchChanged);
    connect(m_branchField, &BranchField::nameChanged, this, &PreviewSession::updateCanStart);
    connect(m_branchField, &BranchField::hostBranchesChanged, this,
            &PreviewSession::branchesChanged);

    connect(m_host, &HostPicture::jobsChanged, this, &PreviewSession::jobsChanged);
    connect(m_host, &HostPicture::myJobChanged, this, &PreviewSession::myJobChanged);
    connect(m_host, &HostPicture::hostSlotsChanged, this, &PreviewSession::hostSlotsChanged);
    connect(m_host, &HostPicture::unavailableReasonChanged, this,
            &PreviewSession::unavailableReasonChanged);
    connect(m_host, &HostPicture::previewExpiring, this, &PreviewSession::previewExpiring);

    connect(m_previewCommands, &PreviewCommands::failed, this, &PreviewSession::commandFailed);
    connect(m_previewCommands, &PreviewCommands::logLoaded, this, &PreviewSession::logLoaded);
    connect(m_previewCommands, &PreviewCommands::logFailed, this, &PreviewSession::logFailed);

    connect(m_relay, &RelayMembership::urlChanged, this, &PreviewSession::relayURLChanged);
    connect(m_relay, &RelayMembership::pairingCodeChanged, this,
            &PreviewSession::pairingCodeChanged);
    connect(m_relay, &RelayMembership::connectedChanged, this,
            &PreviewSession::relayConnectedChanged);
    connect(m_relay, &RelayMembership::commandFailed, this, &PreviewSession::commandFailed);
    connect(m_relay, &RelayMembership::failed, this, &PreviewSession::showFailure);
    connect(m_relay, &RelayMembership::joined, this, &PreviewSession::relayJoined);
    connect(m_relay, &RelayMembership::left, this, &PreviewSession::hostChanged);

    connect(m_localPreview, &LocalPreview::unopenedAddressChanged, this,
            &PreviewSession::unopenedAddressChanged);
    connect(m_localPreview, &LocalPreview::openedByItself, this, &PreviewSession::previewOpened);
    connect(m_localPreview, &LocalPreview::failed, this, &PreviewSession::showFailure);

    connect(m_joinOffer, &JoinOffer::joined, this, &PreviewSession::relayJoined);
    connect(m_joinOffer, &JoinOffer::failed, this, [this](std::exception_ptr failure) {
        if (m_ended)
            return;
        m_relay->updateConnected();
        showFailure(failure);
    });
}

QUrl PreviewSession::previewAddress() const {
    return m_client.localAddress();
}

void PreviewSession::reloadNaming() {
    write(m_naming, storedNaming(m_settings), &PreviewSession::namingChanged);
}

void PreviewSession::reloadSettings() {
    reloadNaming();
    if (m_ended)
        return;
    VekConfiguration next = m_settings.configuration();
    const VekConfiguration& current = m_client.configuration();
    const bool otherHost = next.host != current.host || next.hostCommand != current.hostCommand ||
                           next.sshPath != current.sshPath;
    if (next == current)
        return;
    m_client.setConfiguration(std::move(next));
    if (otherHost)
        hostChanged();
}

void PreviewSession::hostChanged() {
    ++m_hostGeneration;
    m_localPreview->forget();
    m_host->clear();
    beginOperation(); // an answer of the old host no longer sets the phase
    setPhase(Phase::checking());
    refresh();
    refreshBranches();
}

PreviewSession::~PreviewSession() {
    // The host commands still under way end with their ssh children.
    m_poller->stop();
    m_ending->cancel();
}

template <typename T>
bool PreviewSession::write(T& field, T value, void (PreviewSession::*changed)()) {
    return writeObserved(*this, field, std::move(value), changed);
}

void PreviewSession::setPhase(Phase phase) {
    if (write(m_phase, std::move(phase), &PreviewSession::phaseChanged))
        updateCanStart();
}

void PreviewSession::updateCanStart() {
    const bool busy = m_phase.is(Phase::Kind::Queued) || m_phase.is(Phase::Kind::Building);
    write(m_canStart, BranchName::isValid(branch()) && !busy, &PreviewSession::canStartChanged);
}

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
    if (!self || m_ended || host != m_hostGeneration)
        co_return;
    if (!reply.succeeded()) {
        // The phase says the host is unavailable; the reason goes under it. A relay that
        // refuses this computer's credential is the exception: only joining again helps.
        m_host->setUnavailable(
            StatusTexts::unavailableReason(failureDescription(reply.failure), m_naming));
        setPhase(refusesCredential(reply.failure) ? Phase::failed(failureDescription(reply.failure))
                                                  : Phase::unavailable());
        co_return;
    }
    const QString teammate =
        m_teammateOverride ? *m_teammateOverride : m_client.configuration().teammate();
    const std::optional<HostJob> mine = m_host->apply(*reply.value, teammate);
    m_localPreview->letGoIfStale(mine);
    setPhase(Phase::forJob(mine));
    m_host->warnOfExpiry(mine, QDateTime::currentSecsSinceEpoch());
    if (m_phase.is(Phase::Kind::Previewing) && m_automaticOpen)
        co_await m_localPreview->openAutomatically(*mine);
}

// Commands

void PreviewSession::showFailure(std::exception_ptr failure) {
    setPhase(Phase::failed(failureDescription(failure)));
}

void PreviewSession::start() {
    if (!m_canStart || m_ended)
        return;
    auto operation = beginOperation();
    launch(runStart(std::move(operation)), this, [this](auto failure) { showFailure(failure); });
}

QCoro::Task<> PreviewSession::runStart(std::shared_ptr<CancelToken> operation) {
    QPointer<PreviewSession> self(this);
    m_branchField->rememberBuilt();
    // A build request changes the host: a newer operation does not cut it short, it only
    // takes the phase from it. The next status load shows what the host made of it.
    ++m_submissions;
    const auto outcome = co_await m_commands->track(m_client.submit(branch(), m_ending));
    if (!self)
        co_return;
    --m_submissions;
    if (m_ended)
        co_return;
    if (operation->isCancelled()) {
        if (!outcome.succeeded())
            Q_EMIT commandFailed(failureDescription(outcome.failure));
        co_return;
    }
    if (!outcome.succeeded()) {
        showFailure(outcome.failure);
        co_return;
    }
    setPhase(Phase::queued());
    co_await loadStatus();
}

void PreviewSession::stop() {
    m_localPreview->clearUnopened();
    m_previewCommands->stop();
}

void PreviewSession::openPreview() {
    const std::optional<HostJob>& mine = m_host->myJob();
    if (!mine || !mine->port || m_ended)
        return;
    launch(m_localPreview->openOnRequest(mine->id, *mine->port), this,
           [this](auto failure) { showFailure(failure); });
    // Looking at it is use: a host that tells when the preview expires is told so.
    if (mine->expiresAt)
        m_previewCommands->keep(false);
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
    auto operation = beginOperation();
    launch(m_relay->join(std::move(operation)), this,
           [this](auto failure) { showFailure(failure); });
}

void PreviewSession::leaveRelay() {
    if (!m_ended)
        launch(m_relay->leave(), this);
}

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
    if (!name) {
        setPhase(Phase::failed(QStringLiteral("Tessik Vek received an invalid preview link.")));
        Q_EMIT invalidLinkReceived();
        return;
    }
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
    m_ended = true;
    m_branchField->store();
    // Ending the preview, the whole end keeps to `grace`.
    const QDeadlineTimer deadline(what == SessionEnd::EndPreview ? grace : kSettleTimeout);
    m_poller->stop();
    m_ending->cancel();
    // The cancelled commands end their ssh children once the event loop runs again: wait for
    // that, so that none is left behind when the program ends.
    QPointer<PreviewSession> self(this);
    if (m_commands->underway() > 0) {
        SignalLatch settled;
        connect(this, &PreviewSession::commandsSettled, &settled, &SignalLatch::release);
        co_await settled.wait(remainingOf(deadline));
        if (!self)
            co_return what == SessionEnd::KeepPreview;
    }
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
    m_joinOffer->offer(*invitation, m_client.configuration().teammate());
}
