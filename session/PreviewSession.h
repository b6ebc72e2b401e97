#pragma once

#include "core/HostResponse.h"
#include "session/BranchField.h"
#include "session/HostPicture.h"
#include "session/LocalPreview.h"
#include "session/PreviewCommands.h"
#include "session/RelayMembership.h"
#include "session/SessionPhase.h"
#include "session/StatusTexts.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <QCoroTask>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>

class CancelToken;
class CommandCount;
class HostClient;
class JoinOffer;
class RelayCredentials;
class VekSettings;
class StatusPoller;

/// The waits of a session, all shortened in tests.
struct SessionTimings {
    /// The pause between the end of one status load and the start of the next.
    std::chrono::milliseconds pollInterval{2000};
    /// How long after its last change the branch is written to the settings, so that what
    /// the user typed outlives an end that leaves no time to save (a logout's SIGTERM).
    std::chrono::milliseconds branchSaveDelay{1000};
};

/// What ending the session does with the user's build and preview on the host.
enum class SessionEnd {
    /// Leaves them as they are (a watcher that only looked).
    KeepPreview,
    /// Cancels the user's build while it is queued or building, then stops the preview.
    EndPreview,
};

/// The model behind the menu: what the user typed or chose, the latest picture of the build
/// host, the user's own job and the phase that sums it up. Commands return at once; what they
/// start shows only in the properties. Every property notifies only when its value changes.
class PreviewSession : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString branch READ branch WRITE setBranch NOTIFY branchChanged)
    Q_PROPERTY(QString relayURL READ relayURL WRITE setRelayURL NOTIFY relayURLChanged)
    Q_PROPERTY(QString pairingCode READ pairingCode WRITE setPairingCode NOTIFY pairingCodeChanged)
    Q_PROPERTY(Phase phase READ phase NOTIFY phaseChanged)
    Q_PROPERTY(QList<HostJob> jobs READ jobs NOTIFY jobsChanged)
    Q_PROPERTY(QStringList branches READ branches NOTIFY branchesChanged)
    Q_PROPERTY(std::optional<HostJob> myJob READ myJob NOTIFY myJobChanged)
    Q_PROPERTY(bool canStart READ canStart NOTIFY canStartChanged)
    Q_PROPERTY(bool relayConnected READ relayConnected NOTIFY relayConnectedChanged)
    Q_PROPERTY(QString unavailableReason READ unavailableReason NOTIFY unavailableReasonChanged)
    Q_PROPERTY(QUrl unopenedAddress READ unopenedAddress NOTIFY unopenedAddressChanged)

public:
    using Phase = SessionPhase;

    /// `client`, `credentials` and `settings` outlive the session; `settings` are those the
    /// credentials keep the relay address in. `teammate`, when given (an empty name counts),
    /// replaces the configured teammate name for finding the user's job; host commands always
    /// use the configured one. Links reach the session through the deep-link router once the
    /// program routes them to it.
    PreviewSession(HostClient& client, RelayCredentials& credentials, VekSettings& settings,
                   std::optional<QString> teammate = std::nullopt, SessionTimings timings = {},
                   QObject* parent = nullptr);
    ~PreviewSession() override;

    /// The branch to build. It is stored in the settings when a build starts and when the
    /// session ends, not on every edit.
    QString branch() const { return m_branchField->name(); }
    void setBranch(const QString& branch) { m_branchField->setName(branch); }
    /// The text of the relay address field (not the stored relay address).
    QString relayURL() const { return m_relay->url(); }
    void setRelayURL(const QString& relayURL);
    /// The text of the invitation code field.
    QString pairingCode() const { return m_relay->pairingCode(); }
    void setPairingCode(const QString& pairingCode);

    Phase phase() const { return m_phase; }
    /// The phase whose commands the menu offers: the phase itself, except while the failure of
    /// a request is shown, when the user's job on the host decides (its preview can still be
    /// opened and stopped, its build cancelled).
    Phase commandPhase() const { return m_heldFailure ? Phase::forJob(myJob()) : m_phase; }
    /// Every job on the host, in the host's order, as of the last applied status reply.
    QList<HostJob> jobs() const { return m_host->jobs(); }
    /// The branches most recently built from this computer, newest first (at most ten).
    QStringList recentBranches() const { return m_branchField->recent(); }
    /// The branch names the host can build, in the host's order.
    QStringList branches() const { return m_branchField->hostBranches(); }
    /// The user's own job, if the last applied reply had one.
    std::optional<HostJob> myJob() const { return m_host->myJob(); }
    /// True when the branch name may be sent and no build of the user's is queued or running.
    bool canStart() const { return m_canStart; }
    /// True when this computer has joined a relay: an address is stored and a credential is
    /// known.
    bool relayConnected() const { return m_relay->isConnected(); }
    /// The stored relay address while relayConnected(), empty otherwise; it notifies with
    /// relayConnectedChanged.
    QString joinedRelayURL() const { return m_relay->joinedURL(); }
    /// How many previews the host runs at once, where its last status reply said so.
    std::optional<qint64> hostSlots() const { return m_host->hostSlots(); }
    /// Why the last status load failed, in the user's words; empty while the host answers.
    QString unavailableReason() const { return m_host->unavailableReason(); }
    /// Where the user's preview opens on this computer.
    QUrl previewAddress() const;
    /// True when the host is our own host tool, which keeps logs and tells when previews
    /// expire: its status replies carry its number of slots.
    bool hostHasExtras() const { return hostSlots().has_value(); }
    /// The team's names for its app and its build host: the settings', else what the build
    /// host calls itself in its status replies, else the defaults.
    StatusTexts::Naming naming() const { return m_naming; }
    /// Reads the names again after the settings changed.
    void reloadNaming();
    /// Takes up the settings afresh once the user changed them: the names, and the build
    /// host's configuration, which the host client takes over. Another host starts afresh:
    /// what the old one said is dropped and the new one is asked at once.
    void reloadSettings();

    /// Ends the session when the program ends: every host command under way is cancelled (its
    /// ssh child ends), polling stops, later commands do nothing, and the branch is stored.
    /// With SessionEnd::EndPreview it then cancels the user's build on the host while it is
    /// queued or building (or a submission was under way), and stops the user's preview; both
    /// together get at most `grace`. Returns once that is done; a second call returns at once.
    /// False when the preview was to end but the host did not take the stop in time, so that it
    /// may still be live there.
    QCoro::Task<bool> end(SessionEnd what,
                          std::chrono::milliseconds grace = std::chrono::seconds(2));
    bool hasEnded() const { return m_ended; }
    /// The join link that waits for the user's answer. Joining makes the relay the configured
    /// one and starts checking its host; a failure shows as the phase.
    JoinOffer& joinOffer() const { return *m_joinOffer; }
    /// True when the user's job on the host is a running preview.
    bool hasLivePreview() const { return myJob() && myJob()->state.is(JobState::Kind::Ready); }
    /// The local address of the user's preview when it was made reachable but the browser
    /// could not be asked to show it; empty once an open showed it, or after a stop.
    QUrl unopenedAddress() const { return m_localPreview->unopenedAddress(); }
    /// Whether a status load opens the user's ready preview without being asked (the default).
    /// A view that only watches the host turns it off, so it never takes the local port.
    void setAutomaticOpen(bool enabled) { m_automaticOpen = enabled; }

public Q_SLOTS:
    /// Starts polling the host's status, or restarts it.
    void refresh();
    /// Starts polling unless it runs already. The first load comes one interval later, so
    /// that what the session has just shown (a link's outcome, say) stays until then.
    void keepPolling();
    /// Asks the host to build a preview of `branch`, if canStart().
    void start();
    /// Asks the host to cancel the user's build.
    void cancel();
    /// Ends the user's preview here and on the host.
    void stop();
    /// Opens the user's running preview in the browser.
    void openPreview();
    /// Asks the host to keep the user's preview from stopping for want of use (our own host
    /// tool; the user's job then carries when it expires).
    void keepPreview();
    /// Fetches the log of the user's last build; answers with logLoaded or logFailed.
    void loadLog() { m_previewCommands->loadLog(); }
    /// Reloads the branch names; fills in `branch` when it is empty.
    void refreshBranches();
    /// Joins the relay at `relayURL` with the invitation code in `pairingCode`.
    void saveRelay();
    /// Leaves the relay: the user's live preview is stopped on the host while the relay still
    /// answers, its address and credential are forgotten, a preview reached through it is
    /// closed, and the build host is asked over SSH from then on. A stop that fails, and a
    /// credential that the keychain keeps, are reported through commandFailed.
    void leaveRelay();
    /// Selects the branch of a preview link and starts its build; puts a join link's
    /// invitation to the user (joinOffer()).
    void open(const QUrl& url);

Q_SIGNALS:
    void branchChanged();
    void relayURLChanged();
    void pairingCodeChanged();
    void phaseChanged();
    void jobsChanged();
    void branchesChanged();
    void myJobChanged();
    void canStartChanged();
    void relayConnectedChanged();
    void unavailableReasonChanged();
    void hostSlotsChanged();
    /// The names of the app or the host changed.
    void namingChanged();
    /// The user's ready preview was opened in the browser by itself (not on request).
    void previewOpened();
    /// A command failed whose failure the phase does not show: a cancel or stop, or a build
    /// request or relay connection that a newer operation took the phase from.
    void commandFailed(const QString& description);
    /// A build request, an open or a relay connection of the user's failed. The phase shows it
    /// until the user acts again (a command, an edit of the branch, the relay fields or the
    /// settings) or the user's job changes on the host.
    void requestFailed(const QString& description);
    /// The user's ready preview stops within five minutes unless it is kept.
    void previewExpiring(const QString& branch);
    void logLoaded(const QString& log);
    void logFailed(const QString& description);
    /// A link arrived that names no branch to build.
    void invalidLinkReceived();
    /// No host command of the session is under way any more.
    void commandsSettled();
    void unopenedAddressChanged();

private:
    template <typename T> bool write(T& field, T value, void (PreviewSession::*changed)());
    /// Shows what the parts tell through the session's own signals and phase.
    void wireParts();
    void setPhase(Phase phase);
    /// Shows a failure as the phase, with the failure's user-visible text, until the next
    /// applied status reply.
    void showFailure(std::exception_ptr failure);
    /// Shows the failure of a request of the user's as the phase, and keeps it there over the
    /// status replies that follow (see requestFailed).
    void holdFailure(std::exception_ptr failure);
    /// The user acts again: a held failure gives way to the next status reply.
    void releaseFailure() { m_heldFailure.reset(); }
    /// The user-visible text of `failure`, with the team's names.
    QString describe(std::exception_ptr failure) const;
    void updateCanStart();
    /// Replaces the running `operation` with a new one and returns its token. The older one
    /// runs on but may no longer change the phase.
    std::shared_ptr<CancelToken> beginOperation();

    QCoro::Task<> loadStatus();
    QCoro::Task<> runStart(std::shared_ptr<CancelToken> operation);
    QCoro::Task<> runRefreshBranches();
    QCoro::Task<> runLeaveRelay();
    /// Forgets what the previous host said and asks the one configured now.
    void hostChanged();
    void offerJoin(const QUrl& url);
    void relayJoined();

    HostClient& m_client;
    VekSettings& m_settings;
    /// Cancelled when the session ends: every host command of the session listens to it.
    const std::shared_ptr<CancelToken> m_ending;
    /// Every host command of the session goes through it, so that the end can wait for them.
    CommandCount* m_commands;
    /// The relay fields, and joining or leaving a relay.
    RelayMembership* m_relay;
    /// The local end of the user's preview.
    LocalPreview* m_localPreview;
    /// Loads the status again and again while the session polls.
    StatusPoller* m_poller;
    JoinOffer* m_joinOffer;
    const std::optional<QString> m_teammateOverride;
    const SessionTimings m_timings;
    /// The branch to build, and the names to choose it from.
    BranchField* m_branchField;
    /// What the host said last.
    HostPicture* m_host;
    /// Cancelling, stopping and keeping the user's preview, and loading the log.
    PreviewCommands* m_previewCommands;

    Phase m_phase;
    bool m_canStart = false;
    StatusTexts::Naming m_naming;
    /// While a request's failure is held: the user's job on the host as it was then.
    struct HeldFailure {
        std::optional<HostJob> job;
    };
    std::optional<HeldFailure> m_heldFailure;
    bool m_automaticOpen = true;

    std::shared_ptr<CancelToken> m_operation;
    bool m_ended = false;
    /// Build requests sent and not yet answered.
    int m_submissions = 0;
    /// Counts changes of the build host, so a reply of the previous one is not taken for news
    /// of the new one.
    quint64 m_hostGeneration = 0;
};
