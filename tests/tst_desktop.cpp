#include "AppHome.h"
#include "CoroTest.h"
#include "XvfbDesktop.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

/// The app on a real X display with a real system tray: the icon, the panel, the context
/// menu, and later starts handing their request to the running app.
class TestDesktop : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();
    void iconTogglesPanelAndMenuQuits();
    void plainSecondStartShowsPanel();
    void secondStartHandsOverLink();
    void firstStartWithLinkSubmits();
    void quittingCancelsMyQueuedBuildThenStops();
    void closingTheWindowWithoutATrayQuits();

private:
    /// Starts `tessik-vek` with `arguments` on the test display.
    std::unique_ptr<QProcess> startApp(const QStringList& arguments = {});
    std::optional<XvfbDesktop::Window> trayIcon() const;
    /// Opens the icon's context menu and chooses its last entry, "Quit Tessik Vek".
    bool quitFromMenu(const XvfbDesktop::Window& icon);
    std::optional<XvfbDesktop::Window> panel() const;
    bool submitted(const QString& branch) const { return m_home->submitted(branch); }
    int runsOf(const QString& command) const { return m_home->runsOf(command); }

    XvfbDesktop m_desktop;
    std::unique_ptr<AppHome> m_home;
    QList<std::shared_ptr<QProcess>> m_apps;
};

void TestDesktop::initTestCase() {
    QVERIFY2(m_desktop.start(true), qPrintable(m_desktop.error()));
}

void TestDesktop::init() {
    m_home = std::make_unique<AppHome>();
}

void TestDesktop::cleanup() {
    for (const auto& app : m_apps)
        endProcess(*app);
    m_apps.clear();
}

std::unique_ptr<QProcess> TestDesktop::startApp(const QStringList& arguments) {
    auto app = m_home->start(arguments, m_home->environment(m_desktop.environment(
                                            QProcessEnvironment::systemEnvironment())));
    return app;
}

std::optional<XvfbDesktop::Window> TestDesktop::trayIcon() const {
    for (const auto& window : m_desktop.visibleWindows(QStringLiteral("tessik-vek"))) {
        // The icon is embedded in the tray's panel along the top edge.
        if (window.geometry.width() <= 32 && window.geometry.top() < 24)
            return window;
    }
    return std::nullopt;
}

std::optional<XvfbDesktop::Window> TestDesktop::panel() const {
    for (const auto& window : m_desktop.visibleWindows(QStringLiteral("tessik-vek"))) {
        if (window.geometry.width() == 340)
            return window;
    }
    return std::nullopt;
}

bool TestDesktop::quitFromMenu(const XvfbDesktop::Window& icon) {
    m_desktop.click(icon.geometry.center(), 3);
    std::optional<XvfbDesktop::Window> menu;
    const bool opened = spinUntil([&] {
        for (const auto& window : m_desktop.visibleWindows(QStringLiteral("tessik-vek"))) {
            if (window.id != icon.id && window.geometry.width() != 340)
                menu = window;
        }
        return menu.has_value();
    });
    if (!opened)
        return false;
    m_desktop.click(QPoint(menu->geometry.center().x(), menu->geometry.bottom() - 10));
    return true;
}

void TestDesktop::iconTogglesPanelAndMenuQuits() {
    auto app = startApp();
    std::optional<XvfbDesktop::Window> icon;
    QVERIFY(spinUntil([&] { return (icon = trayIcon()).has_value(); }));
    QVERIFY(!panel());

    m_desktop.click(icon->geometry.center());
    QVERIFY(spinUntil([&] { return panel().has_value(); }));
    // The panel opens next to the icon, below the tray at the top of the screen.
    const QRect placed = panel()->geometry;
    QVERIFY2(placed.top() >= icon->geometry.bottom() && placed.top() < icon->geometry.bottom() + 40,
             qPrintable(QStringLiteral("panel at %1,%2").arg(placed.left()).arg(placed.top())));
    QVERIFY(placed.right() <= 1280);
    // Opening it asks for the host's status and branches.
    QVERIFY(spinUntil([&] { return runsOf(QStringLiteral("branches")) >= 1; }));

    m_desktop.click(icon->geometry.center());
    QVERIFY(spinUntil([&] { return !panel().has_value(); }));

    QVERIFY(quitFromMenu(*icon));
    QVERIFY(app->waitForFinished(10000));
    QCOMPARE(app->exitStatus(), QProcess::NormalExit);
    QCOMPARE(app->exitCode(), 0);
}

void TestDesktop::plainSecondStartShowsPanel() {
    m_apps.append(startApp());
    QVERIFY(spinUntil([&] { return trayIcon().has_value(); }));
    QVERIFY(!panel());

    auto second = startApp();
    QVERIFY(second->waitForFinished(10000));
    QCOMPARE(second->exitCode(), 0);
    QVERIFY(spinUntil([&] { return panel().has_value(); }));
    QCOMPARE(m_apps.first()->state(), QProcess::Running);
}

void TestDesktop::secondStartHandsOverLink() {
    m_apps.append(startApp());
    QVERIFY(spinUntil([&] { return trayIcon().has_value(); }));

    auto second = startApp({QStringLiteral("tessik-vek://preview?branch=feature%2Flogin")});
    QVERIFY(second->waitForFinished(10000));
    QCOMPARE(second->exitCode(), 0);
    QVERIFY(spinUntil([&] { return submitted(QStringLiteral("feature/login")); }));
    QCOMPARE(m_apps.first()->state(), QProcess::Running);
}

void TestDesktop::firstStartWithLinkSubmits() {
    m_apps.append(startApp({QStringLiteral("tessik-vek://preview?branch=release-2")}));
    QVERIFY(spinUntil([&] { return submitted(QStringLiteral("release-2")); }));
    QVERIFY(spinUntil([&] { return trayIcon().has_value(); }));
    // The build is followed although the panel was never opened: the host is polled (one load
    // for the link, one after the submission, then the polls).
    QVERIFY(
        spinUntil([&] { return runsOf(QStringLiteral("status")) >= 3; }, std::chrono::seconds(15)));
    QVERIFY(!panel());
}

void TestDesktop::quittingCancelsMyQueuedBuildThenStops() {
    m_home->ssh().play(
        R"({"ok":true,"jobs":[{"id":"7","teammate":"Tess","branch":"main","state":"queued"}]})");
    auto app = startApp();
    std::optional<XvfbDesktop::Window> icon;
    QVERIFY(spinUntil([&] { return (icon = trayIcon()).has_value(); }));
    m_desktop.click(icon->geometry.center());
    QVERIFY(spinUntil([&] { return panel().has_value(); }));
    QVERIFY(spinUntil([&] { return runsOf(QStringLiteral("status")) >= 1; }));
    m_desktop.click(icon->geometry.center());
    QVERIFY(spinUntil([&] { return !panel().has_value(); }));

    QVERIFY(quitFromMenu(*icon));
    QVERIFY(app->waitForFinished(10000));
    QCOMPARE(app->exitCode(), 0);
    // A queued build would become a preview that nobody opens: quitting cancels it, then stops.
    QStringList sent;
    for (const QStringList& run : m_home->ssh().runs())
        for (const QString& command : {u"cancel"_qs, u"stop"_qs})
            if (run.contains(command))
                sent << command;
    QCOMPARE(sent, (QStringList{u"cancel"_qs, u"stop"_qs}));
}

void TestDesktop::closingTheWindowWithoutATrayQuits() {
    XvfbDesktop bare;
    QVERIFY2(bare.start(false), qPrintable(bare.error()));
    m_home->ssh().play(
        R"({"ok":true,"jobs":[{"id":"7","teammate":"Tess","branch":"main","state":"queued"}]})");
    auto app = m_home->start(
        {}, m_home->environment(bare.environment(QProcessEnvironment::systemEnvironment())));
    m_apps.append(std::shared_ptr<QProcess>(app.release()));
    QProcess& running = *m_apps.last();
    // Without a tray the panel is a normal window.
    std::optional<XvfbDesktop::Window> window;
    QVERIFY(spinUntil([&] {
        for (const auto& each : bare.visibleWindows(u"tessik-vek"_qs)) {
            if (each.geometry.width() == 340)
                window = each;
        }
        return window.has_value();
    }));
    QVERIFY(spinUntil([&] { return runsOf(u"status"_qs) >= 1; }));

    QVERIFY(bare.closeWindow(window->id));
    QVERIFY2(running.waitForFinished(10000), "closing the window left the app running");
    QCOMPARE(running.exitCode(), 0);
    // It quits as "Quit Tessik Vek" does: the user's queued build is cancelled and stopped.
    QVERIFY(runsOf(u"cancel"_qs) >= 1);
    QVERIFY(runsOf(u"stop"_qs) >= 1);
}

QTEST_GUILESS_MAIN(TestDesktop)
#include "tst_desktop.moc"
