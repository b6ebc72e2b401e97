#pragma once

#include <QObject>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QUrl>

#include <QCoroTask>

#include <chrono>
#include <memory>

class BuildNotifications;
class HostClient;
class KeychainSecretStore;
class PreviewMenu;
class PreviewSession;
class QMenu;
class QTimer;
class RelayCredentials;
class TessikUpdater;
class VekSettings;
class LogWindow;
class SettingsWindow;

/// The running app: the process-wide objects (updater, host client, session), the tray icon
/// and its context menu, the panel, notifications and quitting.
class TessikVekApp : public QObject {
    Q_OBJECT
public:
    /// Builds everything from the settings, in the order settings, updater, host client,
    /// session.
    explicit TessikVekApp(QObject* parent = nullptr);
    ~TessikVekApp() override;

    PreviewSession& session() { return *m_session; }
    /// The panel, built on first use: an app that is never opened does without it.
    PreviewMenu& panel();
    bool hasPanel() const { return m_panel != nullptr; }

    /// The longest quitting waits for the cancel and stop of the user's preview to reach the
    /// host.
    std::chrono::milliseconds quitGrace{2000};

    /// Shows the tray icon, or the panel as a normal window where there is no tray.
    void start();

    /// Shows the panel (next to the icon, or where the cursor is) and brings it forward.
    void showPanel();
    /// Shows the panel, or hides it when it is open.
    void togglePanel();

    /// Hands a link to the session through the deep-link router, from the event loop. The
    /// session's status polling starts too (if the panel has not started it yet), so the build
    /// the link asks for is followed, opened when ready and notified.
    void deliverLink(const QUrl& link);

    /// Opens the window with the log of the user's last build, and loads it.
    void showLog();
    /// Opens the settings window.
    void showSettings();

    /// Ends the session (the user's build is cancelled and the preview stopped on the host),
    /// then quits once that has reached the host, or after quitGrace at the latest.
    void quit();

public Q_SLOTS:
    /// The system's URL handler for `tessik-vek:` links (macOS).
    void handleUrl(const QUrl& link) { deliverLink(link); }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void activated(QSystemTrayIcon::ActivationReason reason);
    void placePanel();
    /// Quits when the panel is the app's window and the user closed it.
    void panelClosing();
    void checkForUpdates();
    /// Shows the context menu's entries that depend on the session's state.
    void updateContextMenu();
    /// Whether an update feed is set, so that "Check for Updates…" has something to check.
    bool hasUpdateFeed() const;
    /// Shows the user's state on the icon: its badge, and its tooltip in words.
    void updateTray();
    QCoro::Task<> endAndLeave();

    /// The settings, which every part below reads and writes through.
    std::unique_ptr<VekSettings> m_settings;
#ifdef VEK_WITH_UPDATER
    std::unique_ptr<TessikUpdater> m_updater;
#endif
    std::unique_ptr<KeychainSecretStore> m_keychain;
    std::unique_ptr<RelayCredentials> m_credentials;
    std::unique_ptr<HostClient> m_client;
    std::unique_ptr<PreviewSession> m_session;
    std::unique_ptr<BuildNotifications> m_notifications;
    std::unique_ptr<PreviewMenu> m_panel;
    std::unique_ptr<QMenu> m_contextMenu;
    std::unique_ptr<LogWindow> m_logWindow;
    std::unique_ptr<SettingsWindow> m_settingsWindow;
    QSystemTrayIcon* m_tray = nullptr;
    /// Redraws the tooltip's elapsed time while the user's build runs.
    QTimer* m_trayTicker = nullptr;
    bool m_windowMode = false;
    bool m_quitting = false;
    /// When the panel last closed because of a click outside it; a click on the icon that
    /// closed it must not open it again at once.
    qint64 m_closedAt = 0;
    QRect m_placedAt;
};
