#include "app/BuildNotifications.h"

#include "core/VekSettings.h"
#include "session/PreviewSession.h"
#include "session/StatusTexts.h"

#include <QPointer>

#include <utility>

namespace {
/// A button that runs `command` on `session`, if the session is still there.
NotificationAction sessionAction(QString key, QString label, PreviewSession& session,
                                 void (PreviewSession::*command)()) {
    QPointer<PreviewSession> target(&session);
    return {std::move(key), std::move(label), [target, command] {
                if (target)
                    (target.data()->*command)();
            }};
}
} // namespace

BuildNotifications::BuildNotifications(PreviewSession& session, const VekSettings& settings,
                                       DesktopNotifier notifier, QObject* parent)
    : QObject(parent)
    , m_session(session)
    , m_notifier(std::move(notifier))
    , m_settings(settings)
    , m_buildUnderWay(session.phase().is(SessionPhase::Kind::Queued) ||
                      session.phase().is(SessionPhase::Kind::Building)) {
    connect(&m_session, &PreviewSession::phaseChanged, this, &BuildNotifications::phaseChanged);
    connect(&m_session, &PreviewSession::previewOpened, this, &BuildNotifications::previewOpened);
    connect(&m_session, &PreviewSession::commandFailed, this, &BuildNotifications::commandFailed);
    connect(&m_session, &PreviewSession::requestFailed, this, &BuildNotifications::requestFailed);
    connect(&m_session, &PreviewSession::invalidLinkReceived, this,
            &BuildNotifications::invalidLinkReceived);
    connect(&m_session, &PreviewSession::previewExpiring, this,
            &BuildNotifications::previewExpiring);
}

// Drops the whole list, not single buttons, when the host has no extras. The notification itself
// is still posted.
QList<NotificationAction> BuildNotifications::withOwnHost(QList<NotificationAction> actions) const {
    if (!m_session.hostHasExtras())
        return {};
    return actions;
}

void BuildNotifications::phaseChanged() {
    const SessionPhase phase = m_session.phase();
    // A failure counts as the build's own only when a build of the user's was under way;
    // other failures happen while the user is looking at the panel. A host out of reach for a
    // poll or two in between does not end the build: its failure after that is still posted.
    if (phase.is(SessionPhase::Kind::Queued) || phase.is(SessionPhase::Kind::Building)) {
        m_buildUnderWay = true;
        return;
    }
    if (phase.is(SessionPhase::Kind::Unavailable))
        return;
    const bool buildWasRunning = std::exchange(m_buildUnderWay, false);
    if (!phase.is(SessionPhase::Kind::Failed) || !buildWasRunning ||
        !m_settings.notificationsEnabled())
        return;
    // One notification per failed job: a status reply that lands late still shows the job
    // building, and the next one brings back the failure the user was already told of.
    if (const std::optional<HostJob> job = m_session.myJob()) {
        if (m_failureToldOf == job->id)
            return;
        m_failureToldOf = job->id;
    }
    const QString branch = m_session.branch();
    QList<NotificationAction> actions;
    if (m_showLog)
        actions << NotificationAction{QStringLiteral("log"), QStringLiteral("Show Log"), m_showLog};
    m_notifier(branch.isEmpty() ? QStringLiteral("Your preview build failed")
                                : QStringLiteral("Your preview of %1 failed").arg(branch),
               phase.failureText(), withOwnHost(actions));
}

void BuildNotifications::previewOpened() {
    if (!m_settings.notificationsEnabled())
        return;
    const std::optional<HostJob> job = m_session.myJob();
    const QString branch = job ? job->branch : m_session.branch();
    const NotificationAction open = sessionAction(QStringLiteral("open"), QStringLiteral("Open"),
                                                  m_session, &PreviewSession::openPreview);
    // Opened by itself, the preview reached this computer; the browser may still have failed.
    const QUrl unopened = m_session.unopenedAddress();
    QString body;
    if (!unopened.isEmpty())
        body = StatusTexts::unopenedPreviewText(unopened);
    else if (branch.isEmpty())
        body = QStringLiteral("It is open in your browser.");
    else
        body = QStringLiteral("%1 is open in your browser.").arg(branch);
    m_notifier(QStringLiteral("Your preview is ready"), body, withOwnHost({open}));
}

void BuildNotifications::commandFailed(const QString& description) {
    if (m_settings.notificationsEnabled())
        m_notifier(QStringLiteral("Your request did not go through"), description, {});
}

bool BuildNotifications::onlyAtThePanel() const {
    return (m_panelShown && m_panelShown()) || !m_settings.notificationsEnabled();
}

void BuildNotifications::requestFailed(const QString& description) {
    // At the panel the phase shows it until the user acts again.
    if (onlyAtThePanel())
        return;
    m_notifier(QStringLiteral("Your request did not go through"), description, {});
}

void BuildNotifications::invalidLinkReceived() {
    // At the panel the user reads it there.
    if (onlyAtThePanel())
        return;
    m_notifier(QStringLiteral("Tessik Vek received an invalid preview link."),
               QStringLiteral("The link names no branch that can be built."), {});
}

void BuildNotifications::previewExpiring(const QString& branch) {
    if (!m_settings.notificationsEnabled())
        return;
    const NotificationAction keep = sessionAction(QStringLiteral("keep"), QStringLiteral("Keep"),
                                                  m_session, &PreviewSession::keepPreview);
    m_notifier(QStringLiteral("Your preview of %1 stops in 5 minutes.").arg(branch),
               QStringLiteral("Keep it, or it stops for want of use."), {keep},
               NotificationLife::StaysUntilDismissed);
}
