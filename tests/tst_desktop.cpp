#include "tests/support/AppHome.h"
#include "tests/support/CoroTest.h"
#include "tests/support/ProcessStatus.h"
#include "tests/support/XvfbDesktop.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>

#include <algorithm>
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
    void busyHostOnABottomTrayKeepsThePanelOnScreen();
    void panelClosesAsAPopupDoes();
    void panelIsInTheAccessibilityTree();
    void typedBranchOutlivesALogout();

private:
    /// The panel's accessibility tree as "role|name|states" lines, or empty.
    QStringList accessibilityTree() const;
    /// Starts `tessik-vek` with `arguments` on `desktop` (none: the test display).
    std::unique_ptr<QProcess> startApp(const QStringList& arguments = {},
                                       const XvfbDesktop* desktop = nullptr);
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

std::unique_ptr<QProcess> TestDesktop::startApp(const QStringList& arguments,
                                                const XvfbDesktop* desktop) {
    const XvfbDesktop& display = desktop ? *desktop : m_desktop;
    return m_home->start(arguments, m_home->environment(display.environment(
                                        QProcessEnvironment::systemEnvironment())));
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
    m_apps.append(startApp({}, &bare));
    QProcess& running = *m_apps.last();
    // Without a tray the panel is a normal window. It shows once the app has started, which
    // under the sanitizers on a loaded machine takes a good part of ten seconds.
    std::optional<XvfbDesktop::Window> window;
    QVERIFY(spinUntil(
        [&] {
            for (const auto& each : bare.visibleWindows(u"tessik-vek"_qs)) {
                if (each.geometry.width() == 340)
                    window = each;
            }
            return window.has_value();
        },
        std::chrono::seconds(30)));
    // A second poll comes only after the first answer, with the user's job, was taken in.
    QVERIFY(spinUntil([&] { return runsOf(u"status"_qs) >= 2; }));

    // The close request is sent again while the app runs, as a user clicks again when nothing
    // seems to happen; an app that ignores it stays.
    QVERIFY2(spinUntil([&] {
                 if (running.state() != QProcess::NotRunning)
                     bare.closeWindow(window->id);
                 return running.state() == QProcess::NotRunning || running.waitForFinished(3000);
             }),
             "closing the window left the app running");
    QCOMPARE(running.exitCode(), 0);
    // It quits as "Quit Tessik Vek" does: the user's queued build is cancelled and stopped.
    QVERIFY(runsOf(u"cancel"_qs) >= 1);
    QVERIFY(runsOf(u"stop"_qs) >= 1);
}

namespace {
/// A host with every slot and the queue full, and a failure of the user's own build that
/// runs to a few kilobytes over many lines.
QByteArray busyHost() {
    QStringList jobs;
    for (int i = 0; i < 13; ++i) {
        const QString state = i < 3 ? u"ready"_qs : i < 5 ? u"building"_qs : u"queued"_qs;
        jobs
            << uR"({"id":"j%1","teammate":"Mate %1","branch":"feature/topic-%1","state":"%2"%3})"_qs
                   .arg(i)
                   .arg(state, i < 5 ? QString() : u",\"position\":%1"_qs.arg(i - 4));
    }
    QString failure = u"The build of main failed (Ondrel)"_qs;
    for (int line = 0; failure.size() < 3700; ++line)
        failure +=
            u"\\nerror: LoginFlowTests.swift:%1: the test testExpiredSession failed"_qs.arg(line);
    jobs << uR"({"id":"m","teammate":"Tess","branch":"main","state":"failed","message":"%1"})"_qs
                .arg(failure);
    return (uR"({"ok":true,"branches":["main"],"jobs":[)"_qs + jobs.join(u',') + u"]}"_qs).toUtf8();
}
} // namespace

void TestDesktop::busyHostOnABottomTrayKeepsThePanelOnScreen() {
    XvfbDesktop bottom;
    QVERIFY2(bottom.start(true, u"bottom"_qs), qPrintable(bottom.error()));
    m_apps.append(startApp({}, &bottom));
    QProcess& running = *m_apps.last();
    std::optional<XvfbDesktop::Window> icon;
    QVERIFY(spinUntil([&] {
        for (const auto& window : bottom.visibleWindows(u"tessik-vek"_qs)) {
            if (window.geometry.width() <= 32 && window.geometry.top() > 700)
                icon = window;
        }
        return icon.has_value();
    }));
    auto shownPanel = [&]() -> std::optional<XvfbDesktop::Window> {
        for (const auto& window : bottom.visibleWindows(u"tessik-vek"_qs)) {
            if (window.geometry.width() == 340)
                return window;
        }
        return std::nullopt;
    };
    bottom.click(icon->geometry.center());
    QVERIFY(spinUntil([&] { return shownPanel().has_value(); }));
    QVERIFY(spinUntil([&] { return runsOf(u"status"_qs) >= 1; }));
    const int firstHeight = shownPanel()->geometry.height();

    // Jobs and a long failure arrive while the panel is open.
    m_home->ssh().play(busyHost());
    std::optional<XvfbDesktop::Window> grown;
    QVERIFY(spinUntil(
        [&] {
            grown = shownPanel();
            return grown && grown->geometry.height() > firstHeight + 200;
        },
        std::chrono::seconds(15)));
    // Settled: the same geometry for a whole second (a slow build lays the long failure out
    // in more than one pass).
    QElapsedTimer unchanged;
    unchanged.start();
    QVERIFY(spinUntil(
        [&] {
            const auto again = shownPanel();
            if (!again || !grown || again->geometry != grown->geometry)
                unchanged.restart();
            grown = again;
            return grown && unchanged.elapsed() >= 1000;
        },
        std::chrono::seconds(20)));
    const QRect placed = grown->geometry;
    const QString where = u"panel at %1,%2 %3x%4, icon at %5"_qs.arg(placed.left())
                              .arg(placed.top())
                              .arg(placed.width())
                              .arg(placed.height())
                              .arg(icon->geometry.top());
    QVERIFY2(placed.top() >= 0, qPrintable(where));
    QVERIFY2(placed.bottom() < icon->geometry.top(), qPrintable(where));
    QVERIFY2(placed.height() <= 800 - 24 - 8, qPrintable(where));

    // "Quit Tessik Vek" is still the panel's last line, in view.
    bottom.click(QPoint(placed.left() + 60, placed.bottom() - 14 - 8));
    QVERIFY2(running.waitForFinished(10000), qPrintable(where));
    QCOMPARE(running.exitCode(), 0);
}

void TestDesktop::panelClosesAsAPopupDoes() {
    m_apps.append(startApp());
    std::optional<XvfbDesktop::Window> icon;
    QVERIFY(spinUntil([&] { return (icon = trayIcon()).has_value(); }));
    m_desktop.click(icon->geometry.center());
    QVERIFY(spinUntil([&] { return panel().has_value(); }));
    // A click elsewhere gives the focus to another window.
    const QList<XvfbDesktop::Window> trays = m_desktop.visibleWindows(u"trayer"_qs);
    QVERIFY(!trays.isEmpty());
    m_desktop.run(u"xdotool"_qs, {u"windowfocus"_qs, trays.first().id});
    QVERIFY(spinUntil([&] { return !panel().has_value(); }));

    // Opened again (by a second start, as a click on the icon this soon would be a double
    // click), it takes the keyboard, and Escape closes it.
    auto second = startApp();
    QVERIFY(second->waitForFinished(10000));
    QVERIFY(spinUntil([&] { return panel().has_value(); }));
    QVERIFY(spinUntil([&] {
        return m_desktop.run(u"xdotool"_qs, {u"getwindowfocus"_qs}).trimmed() ==
               panel()->id.toLatin1();
    }));
    m_desktop.run(u"xdotool"_qs, {u"key"_qs, u"Escape"_qs});
    QVERIFY(spinUntil([&] { return !panel().has_value(); }));
}

QStringList TestDesktop::accessibilityTree() const {
    QProcess reader;
    reader.start(u"/usr/bin/python3"_qs,
                 {QStringLiteral(VEK_TEST_SUPPORT_DIR "/atspi_tree.py"), u"tessik-vek"_qs});
    if (!reader.waitForFinished(10000))
        return {};
    QStringList lines;
    for (const QByteArray& line : reader.readAllStandardOutput().split('\n')) {
        QList<QByteArray> fields = line.split('\t');
        if (fields.size() >= 4)
            lines << QString::fromUtf8(fields.mid(1).join('|'));
    }
    return lines;
}

void TestDesktop::panelIsInTheAccessibilityTree() {
    QProcessEnvironment environment =
        m_home->environment(m_desktop.environment(QProcessEnvironment::systemEnvironment()));
    environment.insert(u"QT_LINUX_ACCESSIBILITY_ALWAYS_ON"_qs, u"1"_qs);
    m_apps.append(std::shared_ptr<QProcess>(m_home->start({}, environment).release()));
    std::optional<XvfbDesktop::Window> icon;
    QVERIFY(spinUntil([&] { return (icon = trayIcon()).has_value(); }));
    m_desktop.click(icon->geometry.center());
    QVERIFY(spinUntil([&] { return panel().has_value(); }));

    QStringList tree;
    auto has = [&](const QString& role, const QString& name, const QStringList& states = {}) {
        for (const QString& line : tree) {
            const QStringList fields = line.split(u'|');
            if (fields.size() < 3 || fields[0] != role || fields[1] != name)
                continue;
            const QStringList shown = fields[2].split(u',');
            if (std::all_of(states.begin(), states.end(),
                            [&](const QString& state) { return shown.contains(state); }))
                return true;
        }
        return false;
    };
    const bool found = spinUntil(
        [&] {
            tree = accessibilityTree();
            return has(u"push button"_qs, u"Quit Tessik Vek"_qs);
        },
        std::chrono::seconds(20));
    QVERIFY2(found, qPrintable(tree.join(u'\n')));
    QVERIFY2(has(u"text"_qs, u"Branch"_qs), qPrintable(tree.join(u'\n')));
    QVERIFY2(has(u"push button"_qs, u"Connect to Ondrel"_qs,
                 {u"expandable"_qs, u"collapsed"_qs, u"focusable"_qs}),
             qPrintable(tree.join(u'\n')));
    QVERIFY2(!has(u"check box"_qs, u"Connect to Ondrel"_qs), qPrintable(tree.join(u'\n')));
}

void TestDesktop::typedBranchOutlivesALogout() {
    QProcessEnvironment environment =
        m_home->environment(m_desktop.environment(QProcessEnvironment::systemEnvironment()));
    environment.insert(u"QT_LINUX_ACCESSIBILITY_ALWAYS_ON"_qs, u"1"_qs);
    const QString settingsPath =
        environment.value(u"XDG_CONFIG_HOME"_qs) + u"/tessik-vek/tessik-vek.conf"_qs;
    const auto storedBranch = [&] {
        return QSettings(settingsPath, QSettings::IniFormat).value(u"branch"_qs).toString();
    };
    // Starts the app, opens its panel and types `branch` over what the field holds.
    const auto typeInNewApp = [&](const QString& branch) -> std::unique_ptr<QProcess> {
        auto app = m_home->start({}, environment);
        std::optional<XvfbDesktop::Window> icon;
        if (!spinUntil([&] { return (icon = trayIcon()).has_value(); }))
            return nullptr;
        m_desktop.click(icon->geometry.center());
        if (!spinUntil([&] { return panel().has_value(); }))
            return nullptr;
        QRect field;
        spinUntil(
            [&] {
                for (const QString& line : accessibilityTree()) {
                    const QStringList fields = line.split(u'|');
                    if (fields.size() >= 4 && fields[0] == u"text"_qs &&
                        fields[1] == u"Branch"_qs) {
                        const QStringList place = fields[3].split(u',');
                        if (place.size() == 4)
                            field = QRect(place[0].toInt(), place[1].toInt(), place[2].toInt(),
                                          place[3].toInt());
                    }
                }
                return field.isValid() && !field.isEmpty();
            },
            std::chrono::seconds(20));
        if (field.isEmpty())
            return nullptr;
        m_desktop.click(field.center());
        m_desktop.run(u"xdotool"_qs, {u"key"_qs, u"ctrl+a"_qs});
        m_desktop.run(u"xdotool"_qs, {u"type"_qs, u"--delay"_qs, u"20"_qs, branch});
        return app;
    };
    const auto endsCleanly = [](QProcess& app) {
        return signalProcess(app.processId(), SIGTERM) && app.waitForFinished(10000) &&
               app.exitStatus() == QProcess::NormalExit && app.exitCode() == 0;
    };

    // Typed, and left alone for a moment: written while the app runs on.
    auto app = typeInNewApp(u"feature/typed"_qs);
    QVERIFY(app);
    QVERIFY(spinUntil([&] { return storedBranch() == u"feature/typed"_qs; }));
    QCOMPARE(app->state(), QProcess::Running);
    QVERIFY(endsCleanly(*app));
    QCOMPARE(storedBranch(), u"feature/typed"_qs);

    // Typed, and the session ends at once: written on the way out.
    app = typeInNewApp(u"hotfix-now"_qs);
    QVERIFY(app);
    // Escape closes the panel once the app has read every key before it.
    m_desktop.run(u"xdotool"_qs, {u"key"_qs, u"Escape"_qs});
    QVERIFY(spinUntil([&] { return !panel().has_value(); }));
    QVERIFY(endsCleanly(*app));
    QCOMPARE(storedBranch(), u"hotfix-now"_qs);
}

QTEST_GUILESS_MAIN(TestDesktop)
#include "tst_desktop.moc"
