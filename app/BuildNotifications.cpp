#include "BuildNotifications.h"

#include "PreviewSession.h"
#include "VekSettings.h"

#include <QSettings>

BuildNotifications::BuildNotifications(PreviewSession& session, DesktopNotifier notifier,
                                       std::function<bool()> enabled, QObject* parent)
    : QObject(parent)
    , m_session(session)
    , m_notifier(std::move(notifier))
    , m_enabled(enabled ? std::move(enabled) : &BuildNotifications::enabledInSettings)
    , m_previous(session.phase()) {
    connect(&m_session, &PreviewSession::phaseChanged, this, &BuildNotifications::phaseChanged);
    connect(&m_session, &PreviewSession::previewOpened, this, &BuildNotifications::previewOpened);
    connect(&m_session, &PreviewSession::commandFailed, this, &BuildNotifications::commandFailed);
    connect(&m_session, &PreviewSession::invalidLinkReceived, this,
            &BuildNotifications::invalidLinkReceived);
}

bool BuildNotifications::enabledInSettings() {
    return vekSettings()->value(SettingsKey::notifications, true).toBool();
}

void BuildNotifications::phaseChanged() {
    const SessionPhase phase = m_session.phase();
    const SessionPhase previous = std::exchange(m_previous, phase);
    // A failure counts as the build's own only when a build of the user's was under way;
    // other failures happen while the user is looking at the panel.
    const bool buildWasRunning =
        previous.is(SessionPhase::Kind::Queued) || previous.is(SessionPhase::Kind::Building);
    if (!phase.is(SessionPhase::Kind::Failed) || !buildWasRunning || !m_enabled())
        return;
    const QString branch = m_session.branch();
    m_notifier(branch.isEmpty() ? QStringLiteral("Your preview build failed")
                                : QStringLiteral("Your preview of %1 failed").arg(branch),
               phase.failureText());
}

void BuildNotifications::previewOpened() {
    if (!m_enabled())
        return;
    const std::optional<HostJob> job = m_session.myJob();
    const QString branch = job ? job->branch : m_session.branch();
    m_notifier(QStringLiteral("Your preview is ready"),
               branch.isEmpty() ? QStringLiteral("It is open in your browser.")
                                : QStringLiteral("%1 is open in your browser.").arg(branch));
}

void BuildNotifications::commandFailed(const QString& description) {
    if (m_enabled())
        m_notifier(QStringLiteral("Your request did not go through"), description);
}

void BuildNotifications::invalidLinkReceived() {
    // At the panel the user reads it there.
    if ((m_panelShown && m_panelShown()) || !m_enabled())
        return;
    m_notifier(QStringLiteral("Tessik Vek received an invalid preview link."),
               QStringLiteral("The link names no branch that can be built."));
}
