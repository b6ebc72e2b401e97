// Renders the panel in every phase to PNG files, against a scripted host.
// Usage: panel_screenshots OUTPUT_DIR   (run by scripts/screenshots under Xvfb)

#include "app/PanelPlacement.h"
#include "app/PreviewMenu.h"
#include "app/SettingsWindow.h"
#include "app/VekMenuBarIcon.h"
#include "core/VekConfiguration.h"
#include "hostclient/HostClient.h"
#include "relayclient/ConfiguredRelayRoute.h"
#include "tests/support/MemorySecretStore.h"
#include "relayclient/RelayCredentials.h"
#include "session/PreviewSession.h"
#include "tests/support/CoroTest.h"
#include "tests/support/DarkPalette.h"
#include "tests/support/ScriptedHost.h"
#include "tests/support/TestFiles.h"

#include <QApplication>
#include <QDir>
#include <QHttpServer>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QStyleFactory>
#include <QTemporaryDir>
#include <QToolButton>

#include <cstdio>
#include <functional>

using namespace std::chrono_literals;
using Kind = SessionPhase::Kind;

namespace {
// The panel's clock is fixed to this moment and the start times below are counted back from it, so
// elapsed times look the same in every run.
constexpr qint64 kNow = 1'700'000'000;

// Builds one job as JSON. The texts go in as they are, so quotes and line breaks must already be
// escaped, and extra has to start with a comma, as in ,"port":9001. Passing all values to a single
// arg() call keeps a %1 inside a branch name from being replaced in turn.
QByteArray job(const QString& id, const QString& teammate, const QString& branch,
               const QString& state, const QString& extra = {}) {
    return QStringLiteral(R"({"id":"%1","teammate":"%2","branch":"%3","state":"%4"%5})")
        .arg(id, teammate, branch, state, extra)
        .toUtf8();
}

QByteArray reply(const QList<QByteArray>& jobs) {
    return "{\"ok\":true,\"jobs\":[" + jobs.join(',') + "]}";
}

/// A reply of our own host tool, which also tells its slots.
QByteArray ownReply(const QList<QByteArray>& jobs) {
    return "{\"ok\":true,\"slots\":3,\"jobs\":[" + jobs.join(',') + "]}";
}

// One picture to take. The list in main fills the fields by position, so a new field belongs at
// the end and needs a default, or the values of the existing scenes move to the wrong place.
struct Scene {
    QString name;
    QByteArray status; // empty: the host is never asked (checking)
    // Other than 0, the host's status call is scripted to end with this code and no output. Scene
    // 07 uses 255, which is what ssh returns when the connection itself fails.
    int statusExit = 0;
    // The branch set as the user's own before the session is made. Scene 10 has to change it
    // together with its job, whose branch is the long one.
    QString branch = QStringLiteral("feature/login");
    // Called once the session has had time to settle and before the picture is taken, for instance
    // to click a button.
    std::function<void(PreviewMenu&)> arrange = {};
    bool dark = false;
    /// Drawn where it opens on a 1280 × 800 screen with a tray along its bottom edge, held to
    /// that screen's height as the app holds it.
    bool onBottomTray = false;
};

constexpr QSize screenSize(1280, 800);
constexpr int trayHeight = 24;

/// The panel as it stands above the icon of a tray along the bottom of the screen.
QImage onBottomTray(const QPixmap& panel) {
    QImage screen(screenSize, QImage::Format_RGB32);
    screen.fill(QColor(0x5b, 0x6e, 0x82));
    QPainter painter(&screen);
    const QRect tray(0, screenSize.height() - trayHeight, screenSize.width(), trayHeight);
    painter.fillRect(tray, QColor(0x20, 0x22, 0x26));
    // QRect::right() is the last pixel inside, 1279, so the icon starts at x 1249. With a tray
    // from 776 to 799 it stands at y 778, two pixels from either edge.
    const QRect icon(tray.right() - 30, tray.top() + 2, 20, 20);
    painter.fillRect(icon, QColor(0xd0, 0xd0, 0xd0));
    // This tray reserves its space: the work area ends at 776, where the tray begins, so the icon
    // lies outside it.
    const QRect available(0, 0, screenSize.width(), tray.top());
    painter.drawPixmap(panelPosition(icon, QPoint(), panel.size(), available), panel);
    return screen;
}

/// The tray icon in each state at 16, 22 and 24 px, drawn by a light and a dark theme, each on a
/// light and a dark tray: one row per theme and tray, magnified.
QImage trayIcons(const QPalette& light, const QPalette& dark) {
    using StatusTexts::TrayBadge;
    const QList<TrayBadge> badges{TrayBadge::None, TrayBadge::Working, TrayBadge::Ready,
                                  TrayBadge::Failed};
    const QList<int> sizes{16, 22, 24};
    const int cell = 32;
    // Four badges at three sizes make 12 columns, and two themes on two trays make 4 rows: 384 ×
    // 128 pixels, or 1152 × 384 once magnified.
    QImage sheet(cell * int(badges.size() * sizes.size()), cell * 4, QImage::Format_RGB32);
    QPainter painter(&sheet);
    int row = 0;
    for (const QPalette* theme : {&light, &dark}) {
        for (const QColor tray : {QColor(0xf0, 0xf0, 0xf0), QColor(0x2b, 0x2b, 0x2e)}) {
            painter.fillRect(QRect(0, row * cell, sheet.width(), cell), tray);
            int column = 0;
            for (const TrayBadge badge : badges) {
                const QIcon icon = VekMenuBarIcon::forTray(badge, *theme);
                for (const int size : sizes) {
                    // Centres the icon in its 32 px cell: 8 px of margin at 16, 5 at 22 and 4 at
                    // 24.
                    const int inset = (cell - size) / 2;
                    painter.drawPixmap(column * cell + inset, row * cell + inset,
                                       icon.pixmap(size, size));
                    ++column;
                }
            }
            ++row;
        }
    }
    // Each pixel drawn three times as large, for looking at.
    return sheet.scaled(sheet.size() * 3, Qt::IgnoreAspectRatio, Qt::FastTransformation);
}

QByteArray busyHost() {
    QList<QByteArray> jobs;
    for (int i = 0; i < 13; ++i) {
        // The first three jobs are ready, the next two are building and the other eight are
        // queued. Queue positions start at 1 with i = 5 and end at 8 with i = 12.
        const QString state = i < 3 ? u"ready"_qs : i < 5 ? u"building"_qs : u"queued"_qs;
        const QString position = i < 5 ? QString() : u",\"position\":%1"_qs.arg(i - 4);
        jobs << job(u"j%1"_qs.arg(i), u"Teammate %1"_qs.arg(i + 1),
                    u"feature/topic-%1"_qs.arg(i + 1), state, position);
    }
    return reply(jobs);
}

QString fortyLineFailure() {
    QStringList lines{u"The build of feature/login failed (Ondrel)"_qs};
    for (int i = 1; i < 40; ++i)
        lines << u"error: LoginFlowTests.swift:%1: testExpiredSession failed"_qs.arg(i * 7);
    // Joined with a backslash and an n, not with a real line break: the text goes unescaped into a
    // JSON string, where a raw line break is not allowed and the reader turns \n into one.
    return lines.join(u"\\n"_qs);
}
} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    // A fixed style keeps the pictures independent of the desktop they are made on.
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    const QString output =
        argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("screenshots");
    QDir().mkpath(output);
    QTemporaryDir config;
    // Has to come before VekSettings is made, so that whatever is kept under the configuration
    // directory goes to the temporary one and not to the user's own.
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(config.path()));
    VekSettings settings;
    // The jobs below with this teammate are the user's own; those of the others carry different
    // names.
    settings.setTeammate(QStringLiteral("Tess"));

    // Like job's extra, it starts with a comma, so it can be appended to another extra such as the
    // position.
    const QString started = QStringLiteral(R"(,"started":%1)");
    const QList<QByteArray> others{
        job(u"a"_qs, u"Ana"_qs, u"main"_qs, u"ready"_qs, u",\"port\":9001"_qs),
        job(u"b"_qs, u"Bo"_qs, u"fix/crash-on-launch"_qs, u"building"_qs),
        job(u"c"_qs, u"Cyrille"_qs, u"design/new-onboarding"_qs, u"queued"_qs,
            u",\"position\":1"_qs)};
    const QByteArray mineQueued = job(u"m"_qs, u"Tess"_qs, u"feature/login"_qs, u"queued"_qs,
                                      u",\"position\":2"_qs + started.arg(kNow - 65));
    // 187 seconds before the fixed clock, which is 3 minutes and 7 seconds of building.
    const QByteArray mineBuilding =
        job(u"m"_qs, u"Tess"_qs, u"feature/login"_qs, u"building"_qs, started.arg(kNow - 187));
    const QByteArray mineReady =
        job(u"m"_qs, u"Tess"_qs, u"feature/login"_qs, u"ready"_qs, u",\"port\":40123"_qs);
    const QString longBranch =
        QStringLiteral("feature/JIRA-4821-rework-the-onboarding-flow-for-returning-users");
    const QString longFailure = QStringLiteral(
        "The build of feature/login failed: xcodebuild exited with status 65 after the "
        "OndrelTests target reported 3 failing tests (LoginFlowTests.testExpiredSession).");

    const QList<Scene> scenes{
        {u"01-checking"_qs, {}},
        {u"02-ready-no-jobs"_qs, reply({})},
        {u"03-ready-with-jobs"_qs, reply(others)},
        {u"04-queued"_qs, reply(others + QList<QByteArray>{mineQueued})},
        {u"05-building"_qs, reply(QList<QByteArray>{mineBuilding} + others)},
        {u"06-previewing"_qs, reply(QList<QByteArray>{mineReady} + others)},
        {u"07-unavailable"_qs, reply({}), 255},
        {u"08-failed-long-text"_qs,
         reply({job(u"m"_qs, u"Tess"_qs, u"feature/login"_qs, u"failed"_qs,
                    u",\"message\":\""_qs + longFailure + u"\""_qs)})},
        {u"09-relay-form-open"_qs, reply(others), 0, u"feature/login"_qs,
         [](PreviewMenu& menu) { menu.findChild<QToolButton*>(u"relayToggle"_qs)->click(); }},
        {u"10-long-branch-name"_qs,
         reply({job(u"m"_qs, u"Tess"_qs, longBranch, u"building"_qs, started.arg(kNow - 42)),
                job(u"x"_qs, u"Maximiliane Oberhuber-Smith"_qs, longBranch, u"queued"_qs,
                    u",\"position\":12"_qs)}),
         0, longBranch},
        {u"11-dark-with-jobs"_qs,
         reply(QList<QByteArray>{mineBuilding} + others),
         0,
         u"feature/login"_qs,
         {},
         true},
        {u"12-dark-failed"_qs,
         reply({job(u"m"_qs, u"Tess"_qs, u"feature/login"_qs, u"failed"_qs,
                    u",\"message\":\"Tests failed.\""_qs)}),
         0,
         u"feature/login"_qs,
         {},
         true},
        {u"13-busy-host-bottom-tray"_qs, busyHost(), 0, u"feature/login"_qs, {}, false, true},
        {u"14-failure-of-40-lines"_qs,
         reply({job(u"m"_qs, u"Tess"_qs, u"feature/login"_qs, u"failed"_qs,
                    u",\"message\":\""_qs + fortyLineFailure() + u"\""_qs)}),
         0,
         u"feature/login"_qs,
         {},
         false,
         true},
        {u"15-own-host-building-with-estimate"_qs,
         ownReply(
             QList<QByteArray>{job(u"m"_qs, u"Tess"_qs, u"feature/login"_qs, u"building"_qs,
                                   started.arg(kNow - 187) + u",\"estimatedSeconds\":250"_qs)} +
             others)},
        {u"16-own-host-previewing"_qs,
         ownReply(
             QList<QByteArray>{job(u"m"_qs, u"Tess"_qs, u"feature/login"_qs, u"ready"_qs,
                                   u",\"port\":40123,\"expiresAt\":%1"_qs.arg(kNow + 23 * 60))} +
             others)},
        {u"17-own-host-failed-with-log"_qs,
         ownReply({job(u"m"_qs, u"Tess"_qs, u"feature/login"_qs, u"failed"_qs,
                       u",\"message\":\"Tests failed.\""_qs)}),
         0, u"feature/login"_qs, [](PreviewMenu& menu) { menu.setShowLogCommand([] {}); }},
        {u"18-own-host-invalid-branch"_qs, ownReply(others), 0, u"my branch"_qs},
        {u"21-host-named-by-its-owner"_qs,
         "{\"ok\":true,\"label\":\"local build host\",\"appName\":\"the demo app\","
         "\"jobs\":[" +
             mineBuilding + "]}"},
        {u"22-host-cannot-report-its-status"_qs,
         R"({"ok":false,"message":"The setting “build” is missing."})"},
    };

    // Taken before the first dark scene replaces the application's palette, as there would be
    // nothing to go back to afterwards.
    const QPalette light = QApplication::palette();
    // Counts the pictures that could not be written and decides the exit code. A session that does
    // not settle is only reported on stderr.
    int failures = 0;
    const QString icons = QDir(output).filePath(QStringLiteral("00-tray-icons.png"));
    if (!trayIcons(light, darkPalette()).save(icons))
        ++failures;
    else
        std::printf("%s\n", qPrintable(icons));
    for (const Scene& scene : scenes) {
        // Set in each turn and before the widgets are made, so the dark palette of scenes 11 and
        // 12 does not carry over into 13.
        QApplication::setPalette(scene.dark ? darkPalette() : light);
        // Each scene gets its own host, store, client and session, while settings is shared by all
        // of them. The order of declaration matters: the menu refers to the session, and the
        // session to the client and the credentials, so they have to be destroyed in the opposite
        // order.
        ScriptedHost host;
        MemorySecretStore store;
        RelayCredentials credentials(store, settings);
        settings.setBranch(scene.branch);
        QHttpServer preview;
        const quint16 localPort = freeLoopbackPort();
        preview.route(u"/"_qs, [] { return QByteArray("preview"); });
        // Answers on the same port that the configuration names as its local one, so that a scene
        // with a ready preview finds something there.
        preview.listen(QHostAddress::LocalHost, localPort);
        VekConfiguration configuration;
        configuration.host = QStringLiteral("builder@build-host");
        // Both programs come from the scripted host, so the host name above is only a name and no
        // real machine is needed.
        configuration.hostCommand = host.toolPath();
        configuration.sshPath = host.sshPath();
        configuration.localPort = localPort;
        configuration.settings = &settings;
        HostClient client(
            configuration, std::make_shared<ConfiguredRelayRoute>(credentials), [](const QUrl&) {},
            PreviewTimings{10ms, 5ms, 3});
        host.script(QStringLiteral("branches"),
                    R"({"ok":true,"branches":["main","feature/login","fix/crash-on-launch"]})");
        if (scene.statusExit != 0)
            host.script(QStringLiteral("status"), QByteArray(), scene.statusExit);
        host.setStatusReplies({scene.status.isEmpty() ? reply({}) : scene.status});
        // In the scene without a status the reply is held back, so that the picture is taken while
        // the session is still checking.
        host.delay(QStringLiteral("status"), scene.status.isEmpty() ? 30 : 0);

        PreviewSession session(client, credentials, settings, std::nullopt, SessionTimings{60s});
        PreviewMenu menu(session);
        menu.setClock([] { return kNow; });
        menu.setUpdateCommand([] {});
        menu.setSettingsCommand([] {});
        // 800 - 24 - 16 = 760 pixels at most, so a long list or a long message cannot make the
        // panel taller than the space above the tray.
        if (scene.onBottomTray)
            menu.setHeightLimit(screenSize.height() - trayHeight - 16);
        menu.show();
        // The scene without a status must be caught in the checking phase, so there is nothing to
        // wait for.
        if (!scene.status.isEmpty()) {
            // Settled means that the session has left the checking phase and lists jobs exactly if
            // the reply is not the empty list. For scene 02, with an empty list, the jobs have to
            // be empty. After 5 seconds the picture is taken all the same.
            const bool settled = spinUntil(
                [&] {
                    return !session.phase().is(Kind::Checking) &&
                           !session.jobs().isEmpty() == (scene.status != reply({}));
                },
                5s);
            if (!settled)
                std::fprintf(stderr, "%s: the session did not settle\n", qPrintable(scene.name));
        }
        // The branches come from a call of their own and may arrive after the status. The outcome
        // is not looked at, so a scene without them costs 3 seconds but still gets its picture.
        spinUntil([&] { return !session.branches().isEmpty(); }, 3s);
        if (scene.arrange)
            scene.arrange(menu);
        // Let deferred deletions and layouts run before grabbing.
        spinUntil([] { return false; }, 150ms);
        const QString file = QDir(output).filePath(scene.name + QStringLiteral(".png"));
        const QImage picture =
            scene.onBottomTray ? onBottomTray(menu.grab()) : menu.grab().toImage();
        if (!picture.save(file)) {
            std::fprintf(stderr, "could not write %s\n", qPrintable(file));
            ++failures;
        } else {
            std::printf("%s\n", qPrintable(file));
        }
        menu.hide();
        client.closeLocalEnd();
        // Waits for the client to finish while the scripted host and the local server still exist;
        // both go away at the end of this turn.
        runCoro(client.settle());
    }
    {
        // The settings window, with a port that cannot be stored.
        ScriptedHost host;
        MemorySecretStore store;
        // The secret is in the store before the token is read below; otherwise there would be no
        // token to find.
        store.setSecret(QByteArray("relay-credential-0123456789"));
        RelayCredentials credentials(store, settings);
        settings.setRelay(QStringLiteral("https://relay.example.com"), QString());
        VekConfiguration configuration;
        configuration.hostCommand = host.toolPath();
        configuration.sshPath = host.sshPath();
        configuration.settings = &settings;
        HostClient client(configuration, nullptr, [](const QUrl&) {});
        PreviewSession session(client, credentials, settings, std::nullopt, SessionTimings{60s});
        // The token is read to the end before the refresh, so that the session can go on to report
        // the relay as connected. That is awaited for up to 3 seconds, and the picture is taken
        // either way.
        runCoro(credentials.readToken());
        session.refresh();
        spinUntil([&] { return session.relayConnected(); }, 3s);
        SettingsWindow window(session, settings);
        window.showSettings();
        // A TCP port ends at 65535, so saving 70000 is refused and the window can be shown with
        // its complaint.
        window.findChild<QLineEdit*>(u"localPortField"_qs)->setText(u"70000"_qs);
        window.findChild<QPushButton*>(u"saveButton"_qs)->click();
        // The condition is never true, so this simply runs the event loop for 150 ms and lets the
        // window lay itself out again after the click.
        spinUntil([] { return false; }, 150ms);
        const QString file = QDir(output).filePath(QStringLiteral("20-settings.png"));
        if (!window.grab().save(file))
            ++failures;
        else
            std::printf("%s\n", qPrintable(file));
        // settings outlives this block, so the relay set above is taken out again.
        settings.forgetRelay();
        // Awaited here, as the session, the client and the host it works with are destroyed right
        // after.
        runCoro(session.end(SessionEnd::KeepPreview));
    }
    return failures == 0 ? 0 : 1;
}
