/*
 * Builds the app's long-lived objects once and turns tray clicks, menu entries, links and window
 * events into calls on them. start() chooses between a tray icon with a floating panel and, where
 * there is no tray, an ordinary window; m_windowMode records the choice, and the panel code
 * branches on it. The event filter feeds clicks elsewhere, resizing, theme changes and incoming
 * links back into the same methods. Once quit() sets m_quitting it stays set, which keeps
 * showPanel() from opening anything while endAndLeave() ends the session.
 */
#include "app/TessikVekApp.h"

#include "app/BuildNotifications.h"
#include "app/DesktopNotifier.h"
#include "app/LogWindow.h"
#include "app/PanelPlacement.h"
#include "app/PreviewMenu.h"
#include "app/SettingsWindow.h"
#include "app/VekMenuBarIcon.h"
#include "core/Launch.h"
#include "core/VekSettings.h"
#include "desktop/SystemUrlOpener.h"
#include "hostclient/HostClient.h"
#include "relayclient/ConfiguredRelayRoute.h"
#include "relayclient/KeychainSecretStore.h"
#include "relayclient/RelayCredentials.h"
#include "session/JoinOffer.h"
#include "session/PreviewSession.h"
#include "session/VekDeepLinkRouter.h"

#ifdef VEK_WITH_UPDATER
#include "app/TessikUpdater.h"
#endif

#include <QApplication>
#include <QClipboard>
#include <QCursor>
#include <QDateTime>
#include <QDesktopServices>
#include <QFileOpenEvent>
#include <QGuiApplication>
#include <QMenu>
#include <QScreen>
#include <QTimer>
#include <cstdio>

namespace {
/// A click on the icon that closes the open panel arrives right after the panel closed.
constexpr qint64 closingClickWindowMs = 350;
/// The room the panel leaves to the screen's edges.
constexpr int screenMargin = 8;
} // namespace

TessikVekApp::TessikVekApp(QObject* parent)
    : QObject(parent)
    , m_settings(std::make_unique<VekSettings>()) {
#ifdef VEK_WITH_UPDATER
    // The lambda holds a bare pointer to the settings. That works because m_settings is declared
    // before m_updater in the class and is therefore destroyed after it.
    m_updater = std::make_unique<TessikUpdater>(
        QVersionNumber::fromString(QStringLiteral(TESSIK_VEK_VERSION)), systemUrlOpener(),
        [settings = m_settings.get()] { return settings->updateFeedURL(); });
    m_updater->settingsFile = m_settings->fileName();
#endif
    // From here to the session, each object is given references to ones built before it, so the
    // construction order must follow these dependencies. The members are declared in the same
    // order, so they are destroyed in reverse.
    m_keychain = std::make_unique<KeychainSecretStore>(*m_settings);
    m_credentials = std::make_unique<RelayCredentials>(*m_keychain, *m_settings);
    m_client = std::make_unique<HostClient>(m_settings->configuration(),
                                            std::make_shared<ConfiguredRelayRoute>(*m_credentials),
                                            systemUrlOpener());
    m_session = std::make_unique<PreviewSession>(*m_client, *m_credentials, *m_settings);
    VekDeepLinkRouter::shared().routeTo(*m_session);
    // A join link is answered in the panel: it comes forward with the question.
    connect(&m_session->joinOffer(), &JoinOffer::invitationChanged, this, [this] {
        // A change that clears the invitation leaves the panel as it is.
        if (m_session->joinOffer().invitation() && !m_quitting)
            showPanel();
    });

#ifdef Q_OS_MACOS
    // The tray's own messages have no buttons.
    DesktopNotifier notifier([this](const QString& title, const QString& body,
                                    const QList<NotificationAction>&, NotificationLife) {
        if (m_tray)
            m_tray->showMessage(title, body, QSystemTrayIcon::Information);
    });
#else
    DesktopNotifier notifier = freedesktopNotifier(VekMenuBarIcon::forTray().pixmap(48).toImage());
#endif
    m_notifications =
        std::make_unique<BuildNotifications>(*m_session, *m_settings, std::move(notifier));
    // The panel may not exist yet, or may be minimised in window mode, so this is worked out at
    // each call and not stored.
    m_notifications->setPanelShown(
        [this] { return m_panel && m_panel->isVisible() && !m_panel->isMinimized(); });
    m_notifications->setShowLog([this] { showLog(); });

    m_contextMenu = std::make_unique<QMenu>();
    m_contextMenu->setObjectName(QStringLiteral("trayMenu"));
    connect(m_contextMenu->addAction(QStringLiteral("Open Tessik Vek")), &QAction::triggered, this,
            &TessikVekApp::showPanel);
#ifdef VEK_WITH_UPDATER
    m_contextMenu->addSeparator();
    connect(m_contextMenu->addAction(QStringLiteral("Check for Updates…")), &QAction::triggered,
            this, &TessikVekApp::checkForUpdates);
#endif
    QAction* copyAddress = m_contextMenu->addAction(QStringLiteral("Copy Preview Address"));
    copyAddress->setObjectName(QStringLiteral("copyAddressAction"));
    connect(copyAddress, &QAction::triggered, this, [this] {
        QGuiApplication::clipboard()->setText(m_session->previewAddress().toString());
    });
    // These two signals cover the two conditions that updateContextMenu() tests, the session's
    // phase and the host's extras.
    connect(m_session.get(), &PreviewSession::phaseChanged, this, &TessikVekApp::updateContextMenu);
    connect(m_session.get(), &PreviewSession::hostSlotsChanged, this,
            &TessikVekApp::updateContextMenu);
    // Sets the entry's first visibility, before any signal has come. The copy action must already
    // be in the menu under its object name, because updateContextMenu() looks it up that way.
    updateContextMenu();
    QAction* settings = m_contextMenu->addAction(QStringLiteral("Settings…"));
    settings->setObjectName(QStringLiteral("settingsAction"));
    connect(settings, &QAction::triggered, this, &TessikVekApp::showSettings);
    m_contextMenu->addSeparator();
    QAction* quitAction = m_contextMenu->addAction(QStringLiteral("Quit Tessik Vek"));
    quitAction->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    connect(quitAction, &QAction::triggered, this, &TessikVekApp::quit);

    // Links arriving as FileOpen events and palette changes are delivered to the application
    // object, so the filter has to sit there.
    qApp->installEventFilter(this);
#ifdef Q_OS_MACOS
    // Qt calls the handler by its name, so handleUrl must remain an invokable slot that takes one
    // QUrl.
    QDesktopServices::setUrlHandler(QStringLiteral("tessik-vek"), this, "handleUrl");
#endif
}

TessikVekApp::~TessikVekApp() {
#ifdef Q_OS_MACOS
    QDesktopServices::unsetUrlHandler(QStringLiteral("tessik-vek"));
#endif
    // qApp is null when the application object has gone before this one.
    if (qApp)
        qApp->removeEventFilter(this);
}

// Builds the panel on the first call and returns the same one afterwards. Its window flags and
// close command are chosen only then, so m_windowMode must be settled before that first call.
PreviewMenu& TessikVekApp::panel() {
    if (m_panel)
        return *m_panel;
    m_panel = std::make_unique<PreviewMenu>(*m_session);
    m_panel->setQuitCommand([this] { quit(); });
    m_panel->setShowLogCommand([this] { showLog(); });
    m_panel->setSettingsCommand([this] {
        if (!m_windowMode)
            m_panel->hide();
        showSettings();
    });
#ifdef VEK_WITH_UPDATER
    m_panel->setUpdateCommand([this] { checkForUpdates(); });
#endif
    if (m_windowMode) {
        // Without a tray the panel is the app's window, so the app is never invisible.
        m_panel->setWindowFlags(Qt::Window);
        // The panel's close command only minimises it, whereas a Close event on the window reaches
        // panelClosing() and quits.
        m_panel->setCloseCommand([this] { m_panel->showMinimized(); });
    } else {
        // A popup would be left out of what assistive technology sees: the panel is a tool
        // window that closes as a popup does, on Escape and when a click elsewhere takes the
        // focus from it.
        m_panel->setWindowFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    }
    m_panel->installEventFilter(this);
    return *m_panel;
}

void TessikVekApp::showLog() {
    if (!m_logWindow)
        m_logWindow = std::make_unique<LogWindow>(*m_session);
    m_logWindow->showLog();
}

void TessikVekApp::showSettings() {
    if (!m_settingsWindow)
        m_settingsWindow = std::make_unique<SettingsWindow>(*m_session, *m_settings);
    m_settingsWindow->showSettings();
}

// The address can be copied only while a preview is showing and the host has extras; if either is
// missing, the entry is hidden.
void TessikVekApp::updateContextMenu() {
    if (auto* copy = m_contextMenu->findChild<QAction*>(QStringLiteral("copyAddressAction")))
        copy->setVisible(m_session->phase().is(SessionPhase::Kind::Previewing) &&
                         m_session->hostHasExtras());
}

void TessikVekApp::start() {
    if (m_settings->hasRelayAddress())
        launch(m_credentials->readToken(), this);
#ifdef VEK_WITH_UPDATER
    // Connected before the updater starts, so the launch check cannot report before anyone
    // listens. m_tray is tested when the signal arrives, because it is created further down and
    // stays null in window mode.
    connect(m_updater.get(), &TessikUpdater::newerVersionFound, this,
            [this](const UpdateFeed& feed) {
                if (m_tray)
                    m_tray->showMessage(
                        QStringLiteral("Tessik Vek %1 is available").arg(feed.version.toString()),
                        QStringLiteral("Choose “Check for Updates…” to get it."));
            });
    m_updater->start();
#endif
    // Must come before the panel() call below, which reads the mode to choose the window flags.
    m_windowMode = !QSystemTrayIcon::isSystemTrayAvailable();
    if (m_windowMode) {
        panel().show();
        return;
    }
    m_tray = new QSystemTrayIcon(VekMenuBarIcon::forTray(), this);
    m_tray->setToolTip(QStringLiteral("Tessik Vek"));
    // updateTray() checks only m_tray for null and then uses the ticker, so both must exist before
    // its first call.
    m_trayTicker = new QTimer(this);
    m_trayTicker->setInterval(1000);
    connect(m_trayTicker, &QTimer::timeout, this, &TessikVekApp::updateTray);
    connect(m_session.get(), &PreviewSession::myJobChanged, this, &TessikVekApp::updateTray);
    updateTray();
    // The tray icon does not take ownership of the menu; m_contextMenu keeps it.
    m_tray->setContextMenu(m_contextMenu.get());
    connect(m_tray, &QSystemTrayIcon::activated, this, &TessikVekApp::activated);
    m_tray->show();
}

// Brings icon, tooltip and ticker in line with the user's job. It runs on each job change and
// every second while the ticker is active, so it touches the icon and tooltip only when they
// differ.
void TessikVekApp::updateTray() {
    if (!m_tray)
        return;
    const std::optional<HostJob> mine = m_session->myJob();
    const StatusTexts::TrayBadge badge = StatusTexts::trayBadge(mine);
    // The "badge" property remembers the badge last drawn. An unset property also converts to 0,
    // which could pass for a real badge, hence the extra isValid() test.
    if (m_tray->property("badge").toInt() != int(badge) || !m_tray->property("badge").isValid()) {
        m_tray->setIcon(VekMenuBarIcon::forTray(badge));
        m_tray->setProperty("badge", int(badge));
    }
    const QString tip = StatusTexts::trayToolTip(mine);
    if (m_tray->toolTip() != tip)
        m_tray->setToolTip(tip);
    const bool running = mine && mine->started && badge == StatusTexts::TrayBadge::Working;
    // Starting an active QTimer would restart its interval, so it is started only when idle. It
    // stops as soon as no started job is working.
    if (running && !m_trayTicker->isActive())
        m_trayTicker->start();
    else if (!running)
        m_trayTicker->stop();
}

void TessikVekApp::activated(QSystemTrayIcon::ActivationReason reason) {
    switch (reason) {
    case QSystemTrayIcon::Trigger:
    case QSystemTrayIcon::DoubleClick:
    case QSystemTrayIcon::MiddleClick:
        togglePanel();
        break;
    default:
        break;
    }
}

void TessikVekApp::togglePanel() {
    // A minimised window counts as closed, so toggling restores it.
    if (m_panel && m_panel->isVisible() && !m_panel->isMinimized()) {
        m_panel->hide();
        return;
    }
    // Pressing the icon takes the focus from the open panel, and the event filter hides it before
    // the click arrives here. If it closed at 1000 ms, a click at 1200 ms is ignored and one at
    // 1400 ms opens it again.
    if (QDateTime::currentMSecsSinceEpoch() - m_closedAt < closingClickWindowMs)
        return;
    showPanel();
}

void TessikVekApp::showPanel() {
    if (m_quitting)
        return;
    PreviewMenu& shown = panel();
    if (m_windowMode) {
        shown.showNormal();
        shown.raise();
        shown.activateWindow();
        return;
    }
    if (shown.isVisible())
        return;
    // Polishing applies the style before placePanel() reads the panel's size, and placing comes
    // before show() so that the panel appears directly at its spot.
    shown.ensurePolished();
    placePanel();
    shown.show();
    shown.raise();
    shown.activateWindow();
}

void TessikVekApp::placePanel() {
    // Placed again while open, it keeps to the spot it opened at, wherever the cursor went.
    if (!m_panel->isVisible() || !m_placedAt.isValid()) {
        // Where the tray gives no valid geometry, a one-pixel rectangle at the cursor stands in
        // for the icon.
        const QRect icon = m_tray ? m_tray->geometry() : QRect();
        m_placedAt = icon.isValid() ? icon : QRect(QCursor::pos(), QSize(1, 1));
    }
    // screenAt() returns null when the point lies on no screen. With no primary screen either, the
    // panel keeps its place and size.
    QScreen* screen = QGuiApplication::screenAt(m_placedAt.center());
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    if (!screen)
        return;
    // The margin is taken off at top and bottom: an area 900 high allows a panel of 884.
    const QRect available = screen->availableGeometry();
    // A tray that reserves no space lies inside the available area: the panel stays clear of it.
    m_panel->setHeightLimit(panelArea(m_placedAt, QPoint(), available).height() - 2 * screenMargin);
    // The size is read after the height limit is set, so a change the limit made is taken into
    // account.
    m_panel->move(panelPosition(m_placedAt, QPoint(), m_panel->size(), available));
}

void TessikVekApp::checkForUpdates() {
#ifdef VEK_WITH_UPDATER
    // In tray mode the panel is put away and the dialog has no parent; in window mode the panel
    // stays and becomes its parent.
    if (!m_windowMode && m_panel)
        m_panel->hide();
    m_updater->checkInteractively(m_windowMode ? &panel() : nullptr);
#endif
}

void TessikVekApp::deliverLink(const QUrl& link) {
    // Queued, so the event filter or URL handler that brought the link returns first. With this
    // object as context, Qt drops the call if the object is destroyed before it runs.
    QMetaObject::invokeMethod(
        this,
        [this, link] {
            // The link's outcome first; a status load started before it would replace it at
            // once. Polling then goes on at its own pace.
            VekDeepLinkRouter::shared().deliver(link);
            // Read when the queued call runs, so a quit begun in the meantime is noticed.
            if (!m_quitting)
                m_session->keepPolling();
        },
        Qt::QueuedConnection);
}

// Later calls return at once, so the session is ended a single time. Panel and icon vanish
// immediately, while the host is still being told.
void TessikVekApp::quit() {
    if (m_quitting)
        return;
    m_quitting = true;
    if (m_panel)
        m_panel->hide();
    if (m_tray)
        m_tray->hide();
    // The event loop must keep running while the coroutine waits for the host, so the application
    // is not quit directly here.
    launch(endAndLeave(), this, [](auto) { QCoreApplication::quit(); });
}

QCoro::Task<> TessikVekApp::endAndLeave() {
    // Quitting ends the user's build and preview on the host, within quitGrace.
    co_await m_session->end(SessionEnd::EndPreview, quitGrace);
    QCoreApplication::quit();
}

void TessikVekApp::panelClosing() {
    if (m_windowMode && !m_quitting)
        quit();
}

bool TessikVekApp::eventFilter(QObject* watched, QEvent* event) {
    // The filter sits on the panel and on qApp, which sees the events of all objects in the main
    // thread. A panel event therefore passes here twice, and these cases must tolerate the repeat.
    if (m_panel && watched == m_panel.get()) {
        switch (event->type()) {
        case QEvent::Close:
            panelClosing();
            break;
        case QEvent::Resize:
            // Content that arrives while it is open must not push the panel off its screen.
            if (!m_windowMode && m_panel->isVisible())
                placePanel();
            break;
        case QEvent::WindowDeactivate:
            if (!m_windowMode && m_panel->isVisible()) {
                // togglePanel() compares this time with that of the next click on the icon.
                m_closedAt = QDateTime::currentMSecsSinceEpoch();
                m_panel->hide();
            }
            break;
        default:
            break;
        }
    }
    if (watched == qApp && event->type() == QEvent::ApplicationPaletteChange && m_tray) {
        // The icon's ink follows the theme.
        m_tray->setProperty("badge", QVariant());
        updateTray();
    }
    if (event->type() == QEvent::FileOpen) {
        const QUrl url = static_cast<QFileOpenEvent*>(event)->url();
        // Only links with the app's own scheme are consumed; other FileOpen events go on to their
        // receiver.
        if (url.scheme().compare(QLatin1String("tessik-vek"), Qt::CaseInsensitive) == 0) {
            deliverLink(url);
            return true;
        }
    }
    return QObject::eventFilter(watched, event);
}
