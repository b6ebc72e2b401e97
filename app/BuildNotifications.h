#pragma once

#include "app/DesktopNotifier.h"
#include "session/SessionPhase.h"

#include <QObject>
#include <QString>

#include <functional>
#include <optional>

class PreviewSession;
class VekSettings;

/// Tells the user, through desktop notifications, when their build fails or their preview
/// opens by itself, when a request of theirs failed without the phase showing it, and, while
/// the panel is closed, when a request of theirs failed or a link that was clicked elsewhere is
/// invalid: the panel is closed most of the time. The `notifications` setting turns this off.
class BuildNotifications : public QObject {
    Q_OBJECT
public:
    /// The `notifications` setting of `settings` is asked before each notification.
    BuildNotifications(PreviewSession& session, const VekSettings& settings,
                       DesktopNotifier notifier, QObject* parent = nullptr);

    /// Tells whether the panel is on screen; without it the panel counts as closed.
    void setPanelShown(std::function<bool()> shown) { m_panelShown = std::move(shown); }
    /// What "Show Log" on a failed build's notification does.
    void setShowLog(std::function<void()> showLog) { m_showLog = std::move(showLog); }

private:
    void phaseChanged();
    void previewOpened();
    void commandFailed(const QString& description);
    void requestFailed(const QString& description);
    void invalidLinkReceived();
    void previewExpiring(const QString& branch);
    /// True when what the panel shows is not also posted: the panel is open, or notifications
    /// are off.
    bool onlyAtThePanel() const;
    /// The buttons that only make sense with our own host tool, which keeps logs and tells
    /// when previews expire; with any other host the notifications stay plain.
    QList<NotificationAction> withOwnHost(QList<NotificationAction> actions) const;

    PreviewSession& m_session;
    DesktopNotifier m_notifier;
    const VekSettings& m_settings;
    std::function<bool()> m_panelShown;
    std::function<void()> m_showLog;
    /// A build of the user's was queued or building, and has not ended as far as we know.
    bool m_buildUnderWay = false;
    /// The id of the user's job whose failure was last posted.
    std::optional<QString> m_failureToldOf;
};
