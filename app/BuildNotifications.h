#pragma once

#include "DesktopNotifier.h"
#include "SessionPhase.h"

#include <QObject>

#include <functional>

class PreviewSession;

/// Tells the user, through desktop notifications, when their build fails or their preview
/// opens: the panel is closed most of the time. The `notifications` setting (on unless set to
/// false) turns this off.
class BuildNotifications : public QObject {
    Q_OBJECT
public:
    /// `enabled` is asked before each notification; by default it reads the setting.
    BuildNotifications(PreviewSession& session, DesktopNotifier notifier,
                       std::function<bool()> enabled = {}, QObject* parent = nullptr);

    /// Whether the `notifications` setting allows notifications.
    static bool enabledInSettings();

private:
    void phaseChanged();
    void previewOpened();

    PreviewSession& m_session;
    DesktopNotifier m_notifier;
    std::function<bool()> m_enabled;
    SessionPhase m_previous;
};
