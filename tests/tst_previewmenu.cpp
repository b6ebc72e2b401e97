/*
 * Puts PreviewMenu and LogWindow on top of sessions with a scripted host and checks both
 * directions: what the widgets show for a reply, and which commands they send to the host when
 * used. Replies are put together with job(), with() and reply(), brought in mostly with
 * SessionRig's reach(), and the widgets are then found by object name with child(). Object names
 * and the "symbol" properties are thus part of what the panel must keep. Where elapsed or
 * remaining time is shown, the menu's clock is set by the test, so the texts do not depend on the
 * day or on how fast the test runs.
 */
#include "app/FocusRingStyle.h"
#include "app/FullMessageDialog.h"
#include "app/LogWindow.h"
#include "app/PanelStyle.h"
#include "app/PreviewMenu.h"
#include "app/TextWrap.h"
#include "app/WrappingLabel.h"
#include "core/VekConfiguration.h"
#include "session/PreviewSession.h"
#include "tests/support/CoroTest.h"
#include "tests/support/DarkPalette.h"
#include "tests/support/SessionRig.h"
#include "tests/support/SettingsFile.h"

#include <QClipboard>
#include <QCompleter>
#include <QFontMetricsF>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScopeGuard>
#include <QScrollArea>
#include <QSettings>
#include <QStyleFactory>
#include <QToolButton>
#include <QtTest>

using namespace std::chrono_literals;
using Kind = SessionPhase::Kind;

namespace {
// A job with this teammate is the user's own and decides the phase; jobs of others only show up in
// the workload.
const QString kMe = u"Tess"_qs;
// The present, for the panels whose clock is set to it. Times in replies are given relative to it:
// a start at kNow - 187 reads as 3:07.
constexpr qint64 kNow = 1'700'000'000;

// Only the four fields that the jobs here have in common; a port, a position, a start or a message
// is added using with().
QJsonObject job(const QString& id, const QString& teammate, const QString& state,
                const QString& branch = u"main"_qs) {
    return {
        {u"id"_qs, id}, {u"teammate"_qs, teammate}, {u"branch"_qs, branch}, {u"state"_qs, state}};
}

// Works on its own copy and returns it, so calls can be nested to add several fields:
// with(with(job(…), "started", t), "position", 2).
QJsonObject with(QJsonObject object, const QString& key, const QJsonValue& value) {
    object.insert(key, value);
    return object;
}

// Leaves "slots" out, so a host that answers like this is not taken for our own host tool. The
// tests that need that one write their JSON out by hand.
QByteArray reply(const QList<QJsonObject>& jobs) {
    QJsonArray array;
    for (const QJsonObject& each : jobs)
        array.append(each);
    return QJsonDocument(QJsonObject{{u"ok"_qs, true}, {u"jobs"_qs, array}})
        .toJson(QJsonDocument::Compact);
}

/// The names of the shown command buttons, top to bottom.
QStringList shownCommands(PreviewMenu& menu) {
    QStringList shown;
    // The order of the result is the order of this list, not that of the layout. A new command
    // button has to be added here at its place, or the tests will not notice it.
    for (const char* name : {"buildButton", "checkAgainButton", "cancelButton", "openButton",
                             "copyAddressButton", "stopButton", "showLogButton"}) {
        auto* button = menu.findChild<QPushButton*>(QString::fromLatin1(name));
        // isHidden() tells whether the button itself was hidden. isVisible() would be false for
        // the whole panel here, as most tests do not show it. A button that does not exist is
        // passed over like a hidden one.
        if (button && !button->isHidden())
            shown << button->text();
    }
    return shown;
}

/// The contrast of the text drawn in `area` of `image`: the area's most common colour is the
/// background, the pixel that stands out most from it the text's own colour.
double drawnContrast(const QImage& image, const QRect& area) {
    // `area` must lie inside the image, as pixel() has no valid answer outside it; the caller cuts
    // it to the image's edges.
    QHash<QRgb, int> counts;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            ++counts[image.pixel(x, y)];
    QRgb background = 0;
    int most = 0;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it) {
        // Only a greater count replaces the colour found so far, so between two equally common
        // colours the one met first stays, and hash order decides which that is.
        if (it.value() > most) {
            most = it.value();
            background = it.key();
        }
    }
    // 1 is the contrast of a colour with itself, and so the result for an area of a single colour.
    // Smoothed edges of letters lie between text and background, which is why the greatest
    // contrast is taken and not an average.
    double best = 1;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it)
        best = std::max(best, PanelStyle::contrastRatio(QColor(it.key()), QColor(background)));
    return best;
}

// Finds a widget by object name at any depth. `T` must be its class or a base of it: with QWidget
// the name alone decides.
template <typename T> T* child(QWidget& parent, const char* name) {
    T* found = parent.findChild<T*>(QString::fromLatin1(name));
    // Ends the whole run with the name that is missing, so callers can use the result without a
    // check for null.
    if (!found)
        qFatal("no child %s", name);
    return found;
}
} // namespace

/// The panel as a view over a real session and host client, with a scripted host behind a
/// stand-in ssh, rendered offscreen.
class TestPreviewMenu : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanupTestCase();
    void cleanup();

    void phases_data();
    void phases();
    void workload_data();
    void workload();
    void buttonsCallTheirCommands();
    void returnStartsOnlyWhenABuildCanStart();
    void branchMenu();
    void relayForm();
    void rebuildKeepsTypingInPlace();
    void showingRefreshesAndTicks();
    void escapeClosesAndQuitRuns();
    void ownHostOffersLogAndAddress();
    void logWindowShowsAndCopiesTheLog();
    void returnPressesTheFocusedButton();
    void contrastRatios_data();
    void contrastRatios();
    void textsReadOnTheirBackground_data();
    void textsReadOnTheirBackground();
    void focusRingShowsOnEveryButton_data();
    void focusRingShowsOnEveryButton();
    void ownHostBranchChooserAndReasons();
    void ownRowIsMarkedWithItsExpiry();
    void wrapping_data();
    void wrapping();
    void longFailureIsShortenedAndReadInFull();
    void heightLimitScrollsTheJobList();
    void countDigitsKeepTheirWidth();

private:
    /// A session whose host answers as `phase` needs: with a preview to open, or with ssh
    /// failing with `sshExit`. Null if the preview cannot be served.
    std::unique_ptr<PreviewSession> sessionFor(SessionPhase::Kind phase, int sshExit);

    // Sessions made from the rig are locals of the tests and are gone before cleanup() hands it
    // on.
    std::unique_ptr<SessionRig> m_rig;
    std::vector<std::unique_ptr<SessionRig>> m_retired;
};

void TestPreviewMenu::init() {
    m_rig = std::make_unique<SessionRig>(kMe);
}

void TestPreviewMenu::cleanupTestCase() {
    SessionRig::drain();
}

void TestPreviewMenu::cleanup() {
    SessionRig::retire(std::move(m_rig), m_retired);
}

// The host is prepared before the session exists, so the first request the session makes already
// meets the right answers.
std::unique_ptr<PreviewSession> TestPreviewMenu::sessionFor(SessionPhase::Kind phase, int sshExit) {
    if (phase == Kind::Previewing && !m_rig->servePreview())
        return nullptr;
    // The failing ssh prints nothing on its standard output; its error text is what the panel
    // shows as the detail line, without the line break.
    if (sshExit != 0)
        m_rig->host.script(u"status"_qs, QByteArray(), sshExit, "ssh: connect to host: refused\n");
    return m_rig->makeSession();
}

void TestPreviewMenu::phases_data() {
    QTest::addColumn<QByteArray>("status"); // empty: no status applied
    QTest::addColumn<int>("sshExit");
    QTest::addColumn<QString>("branch");
    QTest::addColumn<int>("phase");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("symbol");
    QTest::addColumn<bool>("spinner");
    QTest::addColumn<QString>("detail"); // empty: no detail line
    QTest::addColumn<QStringList>("commands");
    QTest::addColumn<bool>("buildEnabled");
    QTest::addColumn<bool>("branchRowEnabled");

    const QStringList build{u"Build Preview"_qs};
    // Somebody else's build: it must not move the phase away from Ready or lock the branch row.
    const QJsonObject other = job(u"9"_qs, u"Bo"_qs, u"building"_qs);
    // With no status the panel is looked at before the host has answered. A build can be started
    // even then.
    QTest::addRow("checking") << QByteArray() << 0 << u"main"_qs << int(Kind::Checking)
                              << u"Checking Mac mini…"_qs << u"circle.fill"_qs << false << QString()
                              << build << true << true;
    // The reply is there so that phases() waits for the phase at all; the exit status 255 is what
    // makes the host unavailable.
    QTest::addRow("unavailable") << reply({}) << 255 << u"main"_qs << int(Kind::Unavailable)
                                 << u"Mac mini unavailable"_qs << u"circle.fill"_qs << false
                                 << u"ssh: connect to host: refused"_qs
                                 << QStringList{u"Build Preview"_qs, u"Check Again"_qs} << true
                                 << true;
    QTest::addRow("ready") << reply({other}) << 0 << u"main"_qs << int(Kind::Ready)
                           << u"Tessik Vek online"_qs << u"circle.fill"_qs << false << QString()
                           << build << true << true;
    // Without a branch there is nothing to build, but the row stays enabled so that one can be
    // entered.
    QTest::addRow("ready without branch")
        << reply({}) << 0 << QString() << int(Kind::Ready) << u"Tessik Vek online"_qs
        << u"circle.fill"_qs << false << QString() << build << false << true;
    // A branch name must not begin with a dash; such a name disables the button just as an empty
    // one does.
    QTest::addRow("ready with invalid branch")
        << reply({}) << 0 << u"-x"_qs << int(Kind::Ready) << u"Tessik Vek online"_qs
        << u"circle.fill"_qs << false << QString() << build << false << true;
    // 65 seconds since the start read as 1:05. While the user's own job is waiting, the branch row
    // is locked and cancelling is the only command.
    QTest::addRow("queued") << reply({other,
                                      with(with(job(u"1"_qs, kMe, u"queued"_qs), u"position"_qs, 2),
                                           u"started"_qs, kNow - 65)})
                            << 0 << u"main"_qs << int(Kind::Queued) << u"Waiting in build queue"_qs
                            << u"clock.fill"_qs << true << u"Queue position 2 · 1:05"_qs
                            << QStringList{u"Cancel My Build"_qs} << false << false;
    // 187 seconds are 3 × 60 + 7 and read as 3:07.
    QTest::addRow("building") << reply({with(job(u"1"_qs, kMe, u"building"_qs), u"started"_qs,
                                             kNow - 187)})
                              << 0 << u"main"_qs << int(Kind::Building) << u"Building Ondrel…"_qs
                              << u"hammer.fill"_qs << true << u"Compiling the app · 3:07"_qs
                              << QStringList{u"Cancel My Build"_qs} << false << false;
    // The estimate stands for the time still to go and not for the whole build: 250 seconds read
    // as about 4 minutes, where 250 - 187 = 63 seconds would have been about 1.
    QTest::addRow("building with the host's estimate")
        << reply({with(with(job(u"1"_qs, kMe, u"building"_qs), u"started"_qs, kNow - 187),
                       u"estimatedSeconds"_qs, 250)})
        << 0 << u"main"_qs << int(Kind::Building) << u"Building Ondrel…"_qs << u"hammer.fill"_qs
        << true << u"Compiling the app · 3:07 · about 4 min left"_qs
        << QStringList{u"Cancel My Build"_qs} << false << false;
    // This host does not tell its slots, so copying the address is not among the commands.
    QTest::addRow("previewing") << reply({with(job(u"1"_qs, kMe, u"ready"_qs), u"port"_qs, 40123)})
                                << 0 << u"main"_qs << int(Kind::Previewing)
                                << u"Your preview is ready"_qs << u"circle.fill"_qs << false
                                << QString()
                                << QStringList{u"Open My Preview"_qs, u"Stop My Preview"_qs} << true
                                << true;
    // The host's message becomes the title itself and there is no detail line. The user can build
    // again straight away.
    QTest::addRow("failed") << reply({with(job(u"1"_qs, kMe, u"failed"_qs), u"message"_qs,
                                           u"Swift compile error"_qs)})
                            << 0 << u"main"_qs << int(Kind::Failed) << u"Swift compile error"_qs
                            << u"exclamationmark.triangle.fill"_qs << false << QString() << build
                            << true << true;
}

void TestPreviewMenu::phases() {
    QFETCH(QByteArray, status);
    QFETCH(int, sshExit);
    QFETCH(QString, branch);
    QFETCH(int, phase);
    QFETCH(QString, title);
    QFETCH(QString, symbol);
    QFETCH(bool, spinner);
    QFETCH(QString, detail);
    QFETCH(QStringList, commands);
    QFETCH(bool, buildEnabled);
    QFETCH(bool, branchRowEnabled);

    // Stored before the session is made, which takes its branch from the settings.
    vekSettings()->setValue(u"branch"_qs, branch);
    auto session = sessionFor(Kind(phase), sshExit);
    QVERIFY(session);
    PreviewMenu menu(*session);
    menu.setClock([] { return kNow; });
    // Left out for the Checking row, since a reply would end that phase.
    if (!status.isEmpty())
        QVERIFY(m_rig->reach(*session, status, Kind(phase)));
    if (phase == int(Kind::Previewing))
        QVERIFY(spinUntil([&] { return m_rig->opened.size() == 1; })); // the automatic open is done

    QCOMPARE(child<QLabel>(menu, "statusTitle")->text(), title);
    // The icon's name is kept in a property, as a pixmap cannot say which symbol it shows; the
    // next check makes sure that something was drawn for it.
    QCOMPARE(child<QLabel>(menu, "statusIcon")->property("symbol").toString(), symbol);
    QVERIFY(!child<QLabel>(menu, "statusIcon")->pixmap().isNull());
    QCOMPARE(!child<QWidget>(menu, "spinner")->isHidden(), spinner);
    auto* detailLine = child<QLabel>(menu, "detail");
    // Compared both ways: a row without a detail also requires the line to be hidden, not just
    // empty.
    QCOMPARE(!detailLine->isHidden(), !detail.isEmpty());
    if (!detail.isEmpty())
        QCOMPARE(detailLine->text(), detail);
    QCOMPARE(shownCommands(menu), commands);
    QCOMPARE(child<QPushButton>(menu, "buildButton")->isEnabled(), buildEnabled);
    QCOMPARE(child<QWidget>(menu, "branchRow")->isEnabled(), branchRowEnabled);
    // Always there, whatever the phase.
    QVERIFY(!child<QPushButton>(menu, "quitButton")->isHidden());
    QVERIFY(!child<QToolButton>(menu, "relayToggle")->isHidden());
    // Long titles and details must wrap or be shortened and must not make the panel wider.
    QCOMPARE(menu.width(), PreviewMenu::panelWidth);
}

void TestPreviewMenu::workload_data() {
    QTest::addColumn<QByteArray>("status");
    QTest::addColumn<QStringList>("shown"); // the workload block, top to bottom
    QTest::addColumn<QString>("live");

    // With no jobs the whole block is hidden, headings included. The 3 is used when the host does
    // not tell its slots.
    QTest::addRow("no jobs") << reply({}) << QStringList() << u"0/3 live"_qs;
    // The host lists Cy, Bo, Ana, Dee, Eli. Shown are the ready ones, then those building or
    // launching, then the queue, and within a group the host's order stays: Bo before Eli, Cy
    // before Dee. Only Ana's preview is live, so the count is 1. Cy's job has no position and gets
    // no number.
    QTest::addRow("groups in order")
        << reply({job(u"1"_qs, u"Cy"_qs, u"queued"_qs, u"c"_qs),
                  job(u"2"_qs, u"Bo"_qs, u"building"_qs, u"b"_qs),
                  job(u"3"_qs, u"Ana"_qs, u"ready"_qs, u"a"_qs),
                  with(job(u"4"_qs, u"Dee"_qs, u"queued"_qs, u"d"_qs), u"position"_qs, 1),
                  job(u"5"_qs, u"Eli"_qs, u"launching"_qs, u"e"_qs)})
        << QStringList{u"SIMULATORS"_qs,
                       u"circle.fill Ana a"_qs,
                       u"hammer.fill Bo b"_qs,
                       u"hammer.fill Eli e"_qs,
                       u"—"_qs,
                       u"BUILD QUEUE"_qs,
                       u"clock Cy c"_qs,
                       u"clock Dee d #1"_qs}
        << u"1/3 live"_qs;
    // The upper heading and the divider stay although nobody has a simulator. A position of 0 is a
    // number like the others and is shown, not taken for a missing one.
    QTest::addRow("only queued")
        << reply({with(job(u"1"_qs, u"Cy"_qs, u"queued"_qs), u"position"_qs, 0)})
        << QStringList{u"SIMULATORS"_qs, u"—"_qs, u"BUILD QUEUE"_qs, u"clock Cy main #0"_qs}
        << u"0/3 live"_qs;
    // States are compared letter for letter: "Ready" with a capital belongs to no group, so Ana
    // has no row and is not counted.
    QTest::addRow("state of no group")
        << reply({job(u"1"_qs, u"Ana"_qs, u"Ready"_qs), job(u"2"_qs, u"Bo"_qs, u"ready"_qs),
                  job(u"3"_qs, u"Cy"_qs, u"ready"_qs)})
        << QStringList{u"SIMULATORS"_qs, u"circle.fill Bo main"_qs, u"circle.fill Cy main"_qs}
        << u"2/3 live"_qs;
    // There is a job, so the block is shown, but no row fits it and only the heading remains.
    QTest::addRow("only unknown states") << reply({job(u"1"_qs, u"Ana"_qs, u"stopped"_qs)})
                                         << QStringList{u"SIMULATORS"_qs} << u"0/3 live"_qs;
    // The host's own number of slots takes the place of the 3.
    QTest::addRow("the host's own slot count")
        << QByteArray(R"({"ok":true,"slots":6,"jobs":[{"id":"1","teammate":"Bo",)"
                      R"("branch":"main","state":"ready"}]})")
        << QStringList{u"SIMULATORS"_qs, u"circle.fill Bo main"_qs} << u"1/6 live"_qs;
}

void TestPreviewMenu::workload() {
    QFETCH(QByteArray, status);
    QFETCH(QStringList, shown);
    QFETCH(QString, live);
    auto session = m_rig->makeSession();
    PreviewMenu menu(*session);
    m_rig->host.setStatusReplies({status});
    session->refresh();
    QVERIFY(spinUntil([&] { return session->phase().is(Kind::Ready); }));
    // Rows that were replaced go by deferred deletion. Without this they could still be among the
    // block's children and would be read as shown.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

    auto* block = child<QWidget>(menu, "workload");
    QStringList seen;
    if (!block->isHidden()) {
        // children() gives the order in which the items were made, so the comparison also relies
        // on the panel making them from top to bottom.
        for (QObject* item : block->children()) {
            // A QLabel is a QWidget too, so headings have to be picked out before the last branch,
            // which takes what is left for a row. The layout is no widget and is passed over.
            if (auto* heading = qobject_cast<QLabel*>(item))
                seen << heading->text();
            else if (item->objectName() == u"queueDivider"_qs)
                seen << u"—"_qs;
            else if (auto* row = qobject_cast<QWidget*>(item)) {
                QStringList parts{row->property("symbol").toString()};
                for (const char* name : {"teammate", "branch", "position"}) {
                    // A label with a tool tip is read by that and not by the text it shows. A row
                    // that lacks one of the labels adds nothing for it, as with a job that has no
                    // position.
                    if (auto* label = row->findChild<QLabel*>(QString::fromLatin1(name)))
                        parts << (label->toolTip().isEmpty() ? label->text() : label->toolTip());
                }
                seen << parts.join(u' ');
            }
        }
    }
    QCOMPARE(seen, shown);
    QCOMPARE(child<QLabel>(menu, "liveCount")->text(), live);
}

void TestPreviewMenu::buttonsCallTheirCommands() {
    // Needed for the ready job further down, whose preview is opened for real.
    QVERIFY(m_rig->servePreview());
    vekSettings()->setValue(u"branch"_qs, u"main"_qs);
    auto session = m_rig->makeSession();
    PreviewMenu menu(*session);

    QVERIFY(m_rig->reach(*session, reply({}), Kind::Ready));
    child<QPushButton>(menu, "buildButton")->click();
    // The click only starts the command, which reaches the host through the event loop, so the
    // test waits for the run to be counted.
    QVERIFY(spinUntil([&] { return m_rig->host.runCount(u"submit"_qs) == 1; }));

    // The job has to be the user's own, as the cancel button belongs to that one.
    QVERIFY(m_rig->reach(*session, reply({job(u"1"_qs, kMe, u"queued"_qs)}), Kind::Queued));
    child<QPushButton>(menu, "cancelButton")->click();
    QVERIFY(spinUntil([&] { return m_rig->host.runCount(u"cancel"_qs) == 1; }));

    QVERIFY(m_rig->reach(*session, reply({with(job(u"2"_qs, kMe, u"ready"_qs), u"port"_qs, 40123)}),
                         Kind::Previewing));
    QVERIFY(spinUntil([&] { return m_rig->opened.size() == 1; })); // opened by itself once
    child<QPushButton>(menu, "openButton")->click();
    // The count goes from 1, the automatic opening, to 2.
    QVERIFY(spinUntil([&] { return m_rig->opened.size() == 2; }));
    child<QPushButton>(menu, "stopButton")->click();
    QVERIFY(spinUntil([&] { return m_rig->host.runCount(u"stop"_qs) == 1; }));

    // From here ssh fails, which leads to the phase in which the button to check again is offered.
    m_rig->host.script(u"status"_qs, QByteArray(), 255);
    session->refresh();
    QVERIFY(spinUntil([&] { return session->phase().is(Kind::Unavailable); }));
    // Taken just before the click; the earlier status runs are many and their number is not fixed.
    const int statusRuns = m_rig->host.runCount(u"status"_qs);
    child<QPushButton>(menu, "checkAgainButton")->click();
    QVERIFY(spinUntil([&] { return m_rig->host.runCount(u"status"_qs) > statusRuns; }));
    // Still the one submission from the build button: none of the other buttons has started a
    // build.
    QCOMPARE(m_rig->host.runCount(u"submit"_qs), 1);
}

void TestPreviewMenu::returnStartsOnlyWhenABuildCanStart() {
    auto session = m_rig->makeSession();
    PreviewMenu menu(*session);
    QVERIFY(m_rig->reach(*session, reply({}), Kind::Ready));
    auto* field = child<QLineEdit>(menu, "branchField");
    // With an empty branch Return must do nothing. That is settled only at the end, where there
    // must be exactly one submission.
    QTest::keyClick(field, Qt::Key_Return); // no branch yet
    QTest::keyClicks(field, u"feature/x"_qs);
    QCOMPARE(session->branch(), u"feature/x"_qs);
    QVERIFY(!vekSettings()->contains(u"branch"_qs)); // typing stores nothing; building does
    QTest::keyClick(field, Qt::Key_Return);
    // Stored as soon as Return is pressed, without waiting for the host to answer.
    QCOMPARE(vekSettings()->value(u"branch"_qs).toString(), u"feature/x"_qs);
    QVERIFY(spinUntil([&] { return m_rig->host.runCount(u"submit"_qs) == 1; }));
    // Status loads run beside it: look for the submission itself.
    const QList<QStringList> runs = m_rig->host.runs();
    // The search cannot come up empty, because the wait above has already seen a submission.
    const auto submit = std::find_if(runs.begin(), runs.end(), [](const QStringList& run) {
        return run.value(0) == u"submit"_qs;
    });
    // A run is the command followed by its arguments, here "submit", "Tess" and "feature/x";
    // mid(1) drops the command.
    QCOMPARE(submit->mid(1), (QStringList{kMe, u"feature/x"_qs}));
    QCOMPARE(m_rig->host.runCount(u"submit"_qs), 1);
}

void TestPreviewMenu::branchMenu() {
    auto session = m_rig->makeSession();
    PreviewMenu menu(*session);
    auto* picker = child<QMenu>(menu, "branchMenu");
    // Turns the menu into text so that whole menus can be compared: a dash for the separator, a
    // tick for an entry with an icon, which marks the chosen branch, and "(off)" for a disabled
    // one.
    auto entries = [&] {
        QStringList texts;
        for (QAction* action : picker->actions()) {
            texts << (action->isSeparator()
                          ? u"—"_qs
                          : action->text() + (action->icon().isNull() ? u""_qs : u" ✓"_qs) +
                                (action->isEnabled() ? u""_qs : u" (off)"_qs));
        }
        return texts;
    };
    // Before a load a disabled entry stands in for the branches, so the menu is not empty and
    // offers to load them.
    QCOMPARE(entries(),
             (QStringList{u"No branches loaded (off)"_qs, u"—"_qs, u"Refresh Branches"_qs}));
    QCOMPARE(child<QToolButton>(menu, "branchMenuButton")->toolTip(), u"Choose a branch"_qs);

    m_rig->host.script(u"branches"_qs, R"({"ok":true,"branches":["main","dev","feature/login"]})");
    session->refreshBranches();
    QVERIFY(spinUntil([&] { return session->branches().size() == 3; }));
    // An empty branch is filled in with the first one.
    QCOMPARE(entries(), (QStringList{u"main ✓"_qs, u"dev"_qs, u"feature/login"_qs, u"—"_qs,
                                     u"Refresh Branches"_qs}));

    // Index 2 is feature/login. Choosing it has to move the tick and fill in the field, as the
    // checks below read.
    picker->actions().at(2)->trigger();
    QCOMPARE(session->branch(), u"feature/login"_qs);
    QCOMPARE(child<QLineEdit>(menu, "branchField")->text(), u"feature/login"_qs);
    QCOMPARE(entries().at(2), u"feature/login ✓"_qs);
    QCOMPARE(entries().at(0), u"main"_qs);

    // The expected number is relative to this one, so the test does not depend on how many loads
    // went before.
    const int loads = m_rig->host.runCount(u"branches"_qs);
    picker->actions().last()->trigger();
    QVERIFY(spinUntil([&] { return m_rig->host.runCount(u"branches"_qs) == loads + 1; }));
}

void TestPreviewMenu::relayForm() {
    auto session = m_rig->makeSession();
    PreviewMenu menu(*session);
    auto* toggle = child<QToolButton>(menu, "relayToggle");
    auto* body = child<QWidget>(menu, "relayBody");
    auto* address = child<QLineEdit>(menu, "relayField");
    auto* code = child<QLineEdit>(menu, "codeField");
    auto* connectButton = child<QPushButton>(menu, "connectButton");
    QCOMPARE(toggle->text(), u"Connect to Ondrel"_qs);
    // The form starts folded away, and the toggle opens it.
    QVERIFY(body->isHidden());
    toggle->click();
    QVERIFY(!body->isHidden());
    QCOMPARE(code->placeholderText(), u"Invitation code"_qs);
    QVERIFY(address->placeholderText().startsWith(u"https://"_qs));

    // Connecting needs both an address and a code; each is filled in alone first to show that one
    // is not enough.
    QVERIFY(!connectButton->isEnabled());
    QTest::keyClicks(address, u"https://relay.example"_qs);
    QCOMPARE(session->relayURL(), u"https://relay.example"_qs);
    QVERIFY(!connectButton->isEnabled());
    // Two spaces are enough to enable the button: what counts here is that the field is not empty.
    QTest::keyClicks(code, u"  "_qs); // not trimmed here
    QCOMPARE(session->pairingCode(), u"  "_qs);
    QVERIFY(connectButton->isEnabled());
    // clear() is a change by the program, for which QLineEdit sends no textEdited. Typing a letter
    // and taking it back makes the empty field arrive as an edit by the user.
    address->clear();
    QTest::keyClick(address, Qt::Key_A);
    QTest::keyClick(address, Qt::Key_Backspace);
    QVERIFY(!connectButton->isEnabled());
    // Typed but not joined: the title stays.
    QCOMPARE(toggle->text(), u"Connect to Ondrel"_qs);

    // A stored address with a stored credential; the address need not parse.
    vekSettings()->setValue(u"relayURL"_qs, u"not a url"_qs);
    m_rig->store.setSecret(QByteArray("device-token"));
    // The address and the secret are in place by now; reading the token is what lets the panel see
    // that the user has joined, and the title follows.
    QVERIFY(runCoro(m_rig->credentials->readToken()).succeeded());
    QCOMPARE(toggle->text(), u"Connected to Ondrel"_qs);
}

void TestPreviewMenu::rebuildKeepsTypingInPlace() {
    auto session = m_rig->makeSession();
    PreviewMenu menu(*session);
    menu.show();
    QVERIFY(QTest::qWaitForWindowExposed(&menu));
    auto* field = child<QLineEdit>(menu, "branchField");
    // Focus is part of what is checked at the end, which is why the panel is shown here.
    field->setFocus();
    QTest::keyClicks(field, u"feature/lgin"_qs);
    // Position 9 is just behind "feature/l". The letter typed there completes "feature/login" and
    // leaves the cursor at 10.
    field->setCursorPosition(9);
    QTest::keyClick(field, Qt::Key_O);
    QCOMPARE(field->text(), u"feature/login"_qs);

    // The host's answers rebuild the panel while the user types.
    QVERIFY(m_rig->reach(*session, reply({job(u"3"_qs, u"Ana"_qs, u"ready"_qs)}), Kind::Ready));
    m_rig->host.script(u"branches"_qs, R"({"ok":true,"branches":["main"]})");
    session->refreshBranches();
    QVERIFY(spinUntil([&] { return session->branches() == QStringList{u"main"_qs}; }));
    QCOMPARE(field->text(), u"feature/login"_qs);
    // Setting the text again, even to the same value, would put the cursor at the end, at 13.
    QCOMPARE(field->cursorPosition(), 10);
    QVERIFY(field->hasFocus());
}

void TestPreviewMenu::showingRefreshesAndTicks() {
    // The panel's clock reads this variable through a reference, so the test moves time on by
    // changing it.
    qint64 now = kNow;
    m_rig->host.setStatusReplies(
        {reply({with(job(u"1"_qs, kMe, u"building"_qs), u"started"_qs, kNow - 5)})});
    auto session = m_rig->makeSession();
    PreviewMenu menu(*session);
    menu.setClock([&] { return now; });
    // Short, so that the wait for a tick below takes milliseconds.
    menu.setTickInterval(20ms);
    // A panel that has been made but not shown neither ticks nor asks the host for anything.
    QVERIFY(!menu.isTicking());
    QCOMPARE(m_rig->host.runCount(u"status"_qs), 0);

    menu.show();
    // Showing the panel is what asks for the status; the test itself does not call refresh().
    QVERIFY(spinUntil([&] { return session->phase().is(Kind::Building); }));
    QVERIFY(spinUntil([&] { return m_rig->host.runCount(u"branches"_qs) >= 1; }));
    auto* detail = child<QLabel>(menu, "detail");
    QCOMPARE(detail->text(), u"Compiling the app · 0:05"_qs);
    QVERIFY(menu.isTicking());
    // The host's reply stays the same. The text moves from 0:05 to 1:05 because a tick reads the
    // clock again: 5 + 60 = 65 seconds.
    now += 60;
    QVERIFY(spinUntil([&] { return detail->text() == u"Compiling the app · 1:05"_qs; }));

    const int loads = m_rig->host.runCount(u"branches"_qs);
    menu.hide();
    // Hiding stops the ticks at once.
    QVERIFY(!menu.isTicking());
    menu.show();
    // The branches are loaded each time the panel is shown here, not just the first time.
    QVERIFY(spinUntil([&] { return m_rig->host.runCount(u"branches"_qs) > loads; }));
}

void TestPreviewMenu::escapeClosesAndQuitRuns() {
    auto session = m_rig->makeSession();
    PreviewMenu menu(*session);
    int quits = 0;
    menu.setQuitCommand([&] { ++quits; });
    menu.show();
    QVERIFY(QTest::qWaitForWindowExposed(&menu));
    QTest::keyClick(&menu, Qt::Key_Escape);
    // Escape only hides the panel; the object stays, and it is shown again below.
    QVERIFY(menu.isHidden());
    menu.show();
    QVERIFY(QTest::qWaitForWindowExposed(&menu));
    // The shortcut and the button lead to the same command, so the count goes to 1 and then to 2.
    QTest::keyClick(&menu, Qt::Key_Q, Qt::ControlModifier);
    QCOMPARE(quits, 1);
    child<QPushButton>(menu, "quitButton")->click();
    QCOMPARE(quits, 2);
    // Hidden as long as there is no command behind it; setUpdateCommand() brings one.
    QVERIFY(child<QPushButton>(menu, "updatesButton")->isHidden());
    int checks = 0;
    menu.setUpdateCommand([&] { ++checks; });
    child<QPushButton>(menu, "updatesButton")->click();
    QCOMPARE(checks, 1);
}

void TestPreviewMenu::ownHostOffersLogAndAddress() {
    // Our own host tool tells its slots; only then are its log and the address offered.
    QVERIFY(m_rig->servePreview());
    auto session = m_rig->makeSession();
    PreviewMenu menu(*session);
    int logsShown = 0;
    menu.setShowLogCommand([&] { ++logsShown; });
    // The "slots" field is what marks our own host. Compare the failed row in phases_data(), where
    // the same phase offers no log.
    const QByteArray failed =
        R"({"ok":true,"slots":3,"jobs":[{"id":"1","teammate":"Tess","branch":"main",)"
        R"("state":"failed","message":"Tests failed"}]})";
    QVERIFY(m_rig->reach(*session, failed, Kind::Failed));
    QTRY_COMPARE(shownCommands(menu), (QStringList{u"Build Preview"_qs, u"Show Log"_qs}));
    child<QPushButton>(menu, "showLogButton")->click();
    QCOMPARE(logsShown, 1);

    const QByteArray ready =
        R"({"ok":true,"slots":3,"jobs":[{"id":"2","teammate":"Tess","branch":"main",)"
        R"("state":"ready","port":40123}]})";
    QVERIFY(m_rig->reach(*session, ready, Kind::Previewing));
    // The log is offered for the failure and not for the running preview, where the address takes
    // its place among the commands.
    QCOMPARE(shownCommands(menu), (QStringList{u"Open My Preview"_qs, u"Copy Preview Address"_qs,
                                               u"Stop My Preview"_qs}));
    child<QPushButton>(menu, "copyAddressButton")->click();
    QCOMPARE(QGuiApplication::clipboard()->text(), session->previewAddress().toString());
    // What is copied is the address on this machine, not the port 40123 that the host reported.
    QVERIFY(session->previewAddress().toString().startsWith(u"http://127.0.0.1:"_qs));
}

void TestPreviewMenu::logWindowShowsAndCopiesTheLog() {
    // Inside the raw string `\n` is a JSON escape, so the log that arrives has two lines.
    m_rig->host.script(u"log"_qs, R"({"ok":true,"log":"step 1\nerror: testExpired"})");
    auto session = m_rig->makeSession();
    LogWindow window(*session);
    window.showLog();
    auto* text = child<QPlainTextEdit>(window, "logText");
    // showLog() opens the window before the host has answered; the text comes later.
    QTRY_COMPARE(text->toPlainText(), u"step 1\nerror: testExpired"_qs);
    QVERIFY(text->isReadOnly());
    // A log reads in columns: narrow and wide letters take the same room, whatever font the
    // system's fixed font resolves to (some monospaced fonts do not call themselves fixed).
    const QFontMetricsF metrics(text->font());
    QCOMPARE(metrics.horizontalAdvance(u"iiii"_qs), metrics.horizontalAdvance(u"MMMM"_qs));
    child<QPushButton>(window, "copyLogButton")->click();
    QCOMPARE(QGuiApplication::clipboard()->text(), u"step 1\nerror: testExpired"_qs);

    // A host that keeps no log says so in the window.
    m_rig->host.script(u"log"_qs, R"({"ok":false,"message":"Unknown command “log”."})");
    // The same window asks again, and the host's refusal appears in the state line instead of the
    // log.
    window.showLog();
    QTRY_COMPARE(child<QLabel>(window, "logState")->text(), u"Unknown command “log”."_qs);
}

void TestPreviewMenu::returnPressesTheFocusedButton() {
    // In the panel, as Space would.
    m_rig->host.script(u"status"_qs, QByteArray(), 255);
    auto session = m_rig->makeSession();
    PreviewMenu menu(*session);
    session->refresh();
    QVERIFY(spinUntil([&] { return session->phase().is(Kind::Unavailable); }));
    menu.show();
    // Key presses go by the focus, which a widget has only in the active window, so being exposed
    // is not enough here.
    QVERIFY(QTest::qWaitForWindowActive(&menu));
    auto* checkAgain = child<QPushButton>(menu, "checkAgainButton");
    checkAgain->setFocus(Qt::TabFocusReason);
    // The first refresh has been counted already, so only a further run shows that the key pressed
    // the button.
    const int statusRuns = m_rig->host.runCount(u"status"_qs);
    QTest::keyClick(checkAgain, Qt::Key_Return);
    QVERIFY(spinUntil([&] { return m_rig->host.runCount(u"status"_qs) > statusRuns; }));

    // In the log window; Escape closes it.
    m_rig->host.script(u"log"_qs, R"({"ok":true,"log":"error: testExpired"})");
    LogWindow window(*session);
    window.showLog();
    QVERIFY(QTest::qWaitForWindowActive(&window));
    auto* copy = child<QPushButton>(window, "copyLogButton");
    // The button is disabled until there is a log to copy, and a disabled widget cannot take the
    // focus.
    QTRY_VERIFY(copy->isEnabled());
    // Emptied first, so that the text found afterwards cannot be left over from an earlier copy.
    QGuiApplication::clipboard()->clear();
    copy->setFocus(Qt::TabFocusReason);
    // Enter on the number pad is a different key from Return, which was tried above; both have to
    // work.
    QTest::keyClick(copy, Qt::Key_Enter, Qt::KeypadModifier);
    QCOMPARE(QGuiApplication::clipboard()->text(), u"error: testExpired"_qs);
    // Sent to the text and not to the window: the text field must not keep Escape to itself.
    QTest::keyClick(child<QPlainTextEdit>(window, "logText"), Qt::Key_Escape);
    QVERIFY(!window.isVisible());
}

void TestPreviewMenu::contrastRatios_data() {
    QTest::addColumn<QColor>("first");
    QTest::addColumn<QColor>("second");
    QTest::addColumn<double>("ratio");
    // The greatest ratio there is: (1 + 0.05) / (0 + 0.05) = 21, from the relative luminances of
    // white and black.
    QTest::addRow("black on white") << QColor(Qt::black) << QColor(Qt::white) << 21.0;
    QTest::addRow("the same") << QColor(0x33, 0x66, 0x99) << QColor(0x33, 0x66, 0x99) << 1.0;
    // Just above the 4.5 that textsReadOnTheirBackground() asks of normal text.
    QTest::addRow("grey on white") << QColor(0x76, 0x76, 0x76) << QColor(Qt::white) << 4.54;
    QTest::addRow("order does not matter") << QColor(Qt::white) << QColor(0x76, 0x76, 0x76) << 4.54;
}

void TestPreviewMenu::contrastRatios() {
    QFETCH(QColor, first);
    QFETCH(QColor, second);
    QFETCH(double, ratio);
    // The 4.54 above is rounded to two places, hence the tolerance.
    QVERIFY(qAbs(PanelStyle::contrastRatio(first, second) - ratio) < 0.01);
}

void TestPreviewMenu::textsReadOnTheirBackground_data() {
    QTest::addColumn<bool>("dark");
    QTest::addColumn<QByteArray>("status");
    QTest::addColumn<int>("sshExit");
    QTest::addColumn<int>("phase");
    // Every group of rows at once, the queue's headings and positions included.
    const QList<QJsonObject> others{
        with(job(u"7"_qs, u"Ana"_qs, u"ready"_qs), u"port"_qs, 9001),
        job(u"8"_qs, u"Bo"_qs, u"building"_qs, u"fix/crash-on-launch"_qs),
        with(job(u"9"_qs, u"Cy"_qs, u"queued"_qs, u"design/onboarding"_qs), u"position"_qs, 1)};
    // Puts the user's own job in front of the others, so the phase is set by it while the rows of
    // the others stay in the picture.
    const auto mine = [&](QJsonObject own) { return reply(QList<QJsonObject>{own} + others); };
    // Five phases in two themes give ten rows.
    for (const bool dark : {false, true}) {
        const char* theme = dark ? "dark" : "light";
        QTest::addRow("%s, ready", theme) << dark << reply(others) << 0 << int(Kind::Ready);
        QTest::addRow("%s, building", theme)
            << dark << mine(with(job(u"1"_qs, kMe, u"building"_qs), u"started"_qs, kNow - 187)) << 0
            << int(Kind::Building);
        QTest::addRow("%s, previewing", theme)
            << dark << mine(with(job(u"1"_qs, kMe, u"ready"_qs), u"port"_qs, 40123)) << 0
            << int(Kind::Previewing);
        QTest::addRow("%s, failed", theme)
            << dark
            << mine(with(job(u"1"_qs, kMe, u"failed"_qs), u"message"_qs, u"Swift compile error"_qs))
            << 0 << int(Kind::Failed);
        QTest::addRow("%s, unavailable", theme)
            << dark << reply({}) << 255 << int(Kind::Unavailable);
    }
}

void TestPreviewMenu::textsReadOnTheirBackground() {
    QFETCH(bool, dark);
    QFETCH(QByteArray, status);
    QFETCH(int, sshExit);
    QFETCH(int, phase);
    // The palette belongs to the whole application. The guard puts it back even when a check
    // returns early, and since it is declared before the session and the menu, it does so after
    // they are gone.
    const QPalette before = QApplication::palette();
    const auto restore = qScopeGuard([&] { QApplication::setPalette(before); });
    // Set before the menu is made, so the panel is built with these colours and not switched over
    // to them.
    if (dark)
        QApplication::setPalette(darkPalette());
    vekSettings()->setValue(u"branch"_qs, u"main"_qs);
    auto session = sessionFor(Kind(phase), sshExit);
    QVERIFY(session);
    PreviewMenu menu(*session);
    menu.setClock([] { return kNow; });
    QVERIFY(m_rig->reach(*session, status, Kind(phase)));
    menu.show();
    QVERIFY(QTest::qWaitForWindowExposed(&menu));
    child<QToolButton>(menu, "relayToggle")->click(); // its form too
    QTRY_VERIFY(child<QWidget>(menu, "relayBody")->isVisible());
    QCoreApplication::sendPostedEvents(); // the layout that the form's rows ask for
    // A format without transparency, so that pixels that look the same also compare as the same
    // number.
    const QImage image = menu.grab().toImage().convertToFormat(QImage::Format_RGB32);

    // Each text against what it is drawn on: labels on the panel, buttons on their faces (inside
    // their frames). Disabled controls need not stand out.
    int measured = 0;
    // Measures one widget in the picture of the panel. A failed check in here returns from the
    // lambda only, so the widgets after it are still measured.
    const auto check = [&](QWidget* widget, const QString& text, int inset) {
        if (!widget->isVisible() || !widget->isEnabled() || text.trimmed().isEmpty())
            return;
        // The widget's place in the panel serves as its place in the image, which holds as long as
        // one unit of length is one pixel. `inset` leaves out a button's frame, which would
        // otherwise be measured as if it were text.
        const QRect area = QRect(widget->mapTo(&menu, QPoint(0, 0)), widget->size())
                               .adjusted(inset, inset, -inset, -inset)
                               .intersected(image.rect());
        const QFont font = widget->font();
        // Bold text of 14 points or more can do with 3:1, other text needs 4.5:1, as the web's
        // accessibility guidelines ask. Large text that is not bold is held to the stricter value
        // here.
        const bool large = font.weight() >= QFont::Bold && QFontInfo(font).pointSizeF() >= 14;
        const double needed = large ? 3.0 : 4.5;
        const double contrast = drawnContrast(image, area);
        QVERIFY2(contrast >= needed,
                 qPrintable(u"%1 “%2”: %3:1, needs %4:1"_qs.arg(widget->objectName(), text)
                                .arg(contrast, 0, 'f', 2)
                                .arg(needed)));
        ++measured;
    };
    // Labels that only carry an icon have no text and are passed over by the check.
    for (QLabel* label : menu.findChildren<QLabel*>())
        check(label, label->text(), 0);
    for (QAbstractButton* button : menu.findChildren<QAbstractButton*>())
        check(button, button->text(), 4);
    // Guards against a run that passes because nearly everything was hidden and hardly anything
    // was measured.
    QVERIFY2(measured >= 6, qPrintable(QString::number(measured)));
}

void TestPreviewMenu::focusRingShowsOnEveryButton_data() {
    QTest::addColumn<bool>("dark");
    QTest::addColumn<int>("phase");
    for (const bool dark : {false, true}) {
        const char* theme = dark ? "dark" : "light";
        // These two phases bring different command buttons onto the panel.
        QTest::addRow("%s, previewing", theme) << dark << int(Kind::Previewing);
        QTest::addRow("%s, unavailable", theme) << dark << int(Kind::Unavailable);
    }
}

void TestPreviewMenu::focusRingShowsOnEveryButton() {
    QFETCH(bool, dark);
    QFETCH(int, phase);
    // The app's style, over the platform's.
    const QString platform = QApplication::style()->name();
    // The application takes ownership of the style and deletes the one before it, so the
    // platform's style is made anew by its name, here and when it is put back.
    QApplication::setStyle(new FocusRingStyle(QStyleFactory::create(platform)));
    const QPalette before = QApplication::palette();
    // Style and palette apply to the whole application, and the tests that follow expect the usual
    // ones.
    const auto restore = qScopeGuard([&] {
        QApplication::setPalette(before);
        QApplication::setStyle(QStyleFactory::create(platform));
    });
    if (dark)
        QApplication::setPalette(darkPalette());
    auto session = sessionFor(Kind(phase), phase == int(Kind::Unavailable) ? 255 : 0);
    QVERIFY(session);
    PreviewMenu menu(*session);
    // The button for updates is hidden without a command. Empty ones do here, as the buttons are
    // only looked at and not pressed.
    menu.setUpdateCommand([] {});
    menu.setSettingsCommand([] {});
    QVERIFY(m_rig->reach(*session,
                         phase == int(Kind::Previewing)
                             ? reply({with(job(u"1"_qs, kMe, u"ready"_qs), u"port"_qs, 40123)})
                             : reply({}),
                         Kind(phase)));
    menu.show();
    QVERIFY(QTest::qWaitForWindowActive(&menu));
    // Styles may draw focus only when it was moved by keyboard, which this attribute stands for.
    menu.setAttribute(Qt::WA_KeyboardFocusChange); // as after a Tab

    int checked = 0;
    for (QAbstractButton* button : menu.findChildren<QAbstractButton*>()) {
        // Only buttons that Tab can reach need a ring.
        if (!button->isVisible() || !button->isEnabled() || !(button->focusPolicy() & Qt::TabFocus))
            continue;
        // Takes the focus off the button that had it, so the first picture shows this one without
        // a ring.
        menu.setFocus();
        const QImage plain = button->grab().toImage().convertToFormat(QImage::Format_RGB32);
        button->setFocus(Qt::TabFocusReason);
        QVERIFY(button->hasFocus());
        const QImage focused = button->grab().toImage().convertToFormat(QImage::Format_RGB32);
        // The ring: what focus changed, measured against the face it is drawn on (the colour
        // most common in the button's middle row, where the label leaves room).
        QHash<QRgb, int> middle;
        for (int x = 0; x < plain.width(); ++x)
            ++middle[plain.pixel(x, plain.height() / 2)];
        // Dereferencing a QHash iterator gives the value, so the counts are compared; key() then
        // gives the colour with the highest one.
        const QRgb face = std::max_element(middle.cbegin(), middle.cend()).key();
        // A pixel counts if focus changed it and it stands out from the face by at least 3:1. A
        // faint change of shade is therefore not taken for a ring.
        int ring = 0;
        for (int y = 0; y < plain.height(); ++y)
            for (int x = 0; x < plain.width(); ++x)
                ring += focused.pixel(x, y) != plain.pixel(x, y) &&
                        PanelStyle::contrastRatio(QColor(focused.pixel(x, y)), QColor(face)) >= 3.0;
        // Width plus height is half the way around the button: for one of 100 by 30 at least 130
        // pixels are needed, so a ring may be dashed or have gaps but cannot be a single line
        // below the text.
        QVERIFY2(ring >= plain.width() + plain.height(),
                 qPrintable(u"%1: %2 pixels of ring"_qs.arg(button->objectName()).arg(ring)));
        ++checked;
    }
    // As above, too few buttons would mean that the loop has tested next to nothing.
    QVERIFY2(checked >= 5, qPrintable(QString::number(checked)));
}

void TestPreviewMenu::wrapping_data() {
    QTest::addColumn<QString>("text");
    // Widths are given as text and not in pixels, so the rows hold for whatever font the test runs
    // with.
    QTest::addColumn<QString>("widthOf"); // the line is as wide as this text
    QTest::addColumn<int>("maximumLines");
    QTest::addColumn<QStringList>("lines");
    // The line has room for the long word and two letters more, but not for the words before it as
    // well, so the word moves down whole. A limit of 0 lines means no limit.
    QTest::addRow("word that fits moves to the next line")
        << u"reported 3 failing tests (LoginFlowTests.testExpiredSession)."_qs
        << u"(LoginFlowTests.testExpiredSession).xx"_qs << 0
        << QStringList{u"reported 3 failing tests"_qs, u"(LoginFlowTests.testExpiredSession)."_qs};
    // The whole text would fit on one line; it is broken only because the host broke it there.
    QTest::addRow("host's line breaks are kept")
        << u"failed (Ondrel)\nerror: no such module"_qs
        << u"failed (Ondrel) error: no such module"_qs << 0
        << QStringList{u"failed (Ondrel)"_qs, u"error: no such module"_qs};
    // The line has room as far as "testExpi", but the break goes back to the full stop before it,
    // where the word can be read more easily.
    QTest::addRow("too wide a word breaks after its punctuation")
        << u"(LoginFlowTests.testExpiredSession)."_qs << u"(LoginFlowTests.testExpi"_qs << 0
        << QStringList{u"(LoginFlowTests."_qs, u"testExpiredSession)."_qs};
    // A carriage return with its line feed is one break and leaves nothing behind in the line; the
    // empty line between two of them is kept.
    QTest::addRow("empty lines and CRLF")
        << u"a\r\n\r\nb"_qs << u"abc"_qs << 0 << QStringList{u"a"_qs, QString(), u"b"_qs};
    // "two" would fit with room to spare. It gets the ellipsis because lines after it were
    // dropped, not because it is too wide.
    QTest::addRow("at most the limit, the last one shortened")
        << u"one\ntwo\nthree\nfour"_qs << u"three three"_qs << 2
        << QStringList{u"one"_qs, u"two…"_qs};
}

void TestPreviewMenu::wrapping() {
    QFETCH(QString, text);
    QFETCH(QString, widthOf);
    QFETCH(int, maximumLines);
    QFETCH(QStringList, lines);
    const QFontMetricsF metrics(QApplication::font());
    const TextWrap::Lines wrapped =
        TextWrap::wrap(text, metrics, metrics.horizontalAdvance(widthOf), maximumLines);
    QCOMPARE(wrapped.lines, lines);
    // Truncation is expected only in the row with a limit: 3 line breaks make 4 lines, more than
    // 2. The count leaves out breaks made by wrapping, so a new row with a limit must not need
    // those.
    QCOMPARE(wrapped.truncated, maximumLines > 0 && text.count(u'\n') + 1 > maximumLines);
}

void TestPreviewMenu::longFailureIsShortenedAndReadInFull() {
    // A word wider than the line is broken inside it, and nowhere else.
    const QFontMetricsF metrics(QApplication::font());
    const QString word = u"OndrelTests.LoginFlowTests.testExpiredSessionIsRenewed"_qs;
    // At two fifths of the word's width it takes at least three pieces, so a middle one is tested
    // too.
    const qreal narrow = metrics.horizontalAdvance(word) / 2.5;
    const QStringList pieces = TextWrap::wrap(u"in "_qs + word, metrics, narrow).lines;
    QCOMPARE(pieces.first(), u"in"_qs);
    // Joined without anything between them the pieces give the word again: no letter is lost and
    // no hyphen is added.
    QCOMPARE(pieces.mid(1).join(QString()), word);
    for (const QString& piece : pieces)
        QVERIFY2(metrics.horizontalAdvance(piece) <= narrow, qPrintable(piece));

    // One line and 39 more from the loop make 40, far more than the title may show.
    QStringList failure{u"The build of main failed (Ondrel)"_qs};
    for (int i = 1; i < 40; ++i)
        failure << u"error: LoginFlowTests.swift:%1: testExpiredSession failed"_qs.arg(i);
    auto session = m_rig->makeSession();
    PreviewMenu menu(*session);
    menu.show();
    QVERIFY(QTest::qWaitForWindowExposed(&menu));
    QVERIFY(m_rig->reach(
        *session,
        reply({with(job(u"1"_qs, kMe, u"failed"_qs), u"message"_qs, failure.join(u'\n'))}),
        Kind::Failed));
    auto* title = child<WrappingLabel>(menu, "statusTitle");
    // text() keeps the full message, while lines() holds what is drawn, so shortening loses
    // nothing for the dialog.
    QCOMPARE(title->text(), failure.join(u'\n'));
    const QStringList shown = title->lines();
    QCOMPARE(shown.size(), PreviewMenu::maximumTitleLines);
    QCOMPARE(shown.first(), failure.first());
    QVERIFY(shown.last().endsWith(u"…"_qs));
    // The panel must not grow with the length of a message.
    QVERIFY(menu.height() < 500);

    auto* more = child<QPushButton>(menu, "fullMessageButton");
    QVERIFY(spinUntil([&] { return !more->isHidden(); }));
    QCOMPARE(more->text(), u"Show Full Message"_qs);
    more->click();
    FullMessageDialog* dialog = nullptr;
    // The menu does not hand its dialog out, so it is looked for among the application's windows
    // on each turn until it is there and visible.
    QVERIFY(spinUntil([&] {
        for (QWidget* window : QApplication::topLevelWidgets())
            dialog = dialog ? dialog : qobject_cast<FullMessageDialog*>(window);
        return dialog && dialog->isVisible();
    }));
    auto* text = dialog->findChild<QPlainTextEdit*>(u"fullMessage"_qs);
    QCOMPARE(text->toPlainText(), failure.join(u'\n'));
    QVERIFY(text->isReadOnly());
    QVERIFY(text->textInteractionFlags().testFlag(Qt::TextSelectableByMouse));
    dialog->findChild<QPushButton*>(u"copyMessageButton"_qs)->click();
    // The copy is the whole message, not the shortened title.
    QCOMPARE(QGuiApplication::clipboard()->text(), failure.join(u'\n'));
    dialog->close();

    // A failure that fits needs no button.
    QVERIFY(m_rig->reach(
        *session,
        reply({with(job(u"2"_qs, kMe, u"failed"_qs), u"message"_qs, u"Tests failed."_qs)}),
        Kind::Failed));
    // The button goes away again with the next failure, so it follows the message now shown and is
    // not just switched on once.
    QVERIFY(spinUntil([&] { return more->isHidden(); }));
}

void TestPreviewMenu::heightLimitScrollsTheJobList() {
    QList<QJsonObject> jobs;
    // 3 ready and 10 queued jobs, enough for a panel well over the 300 that it is held to below.
    for (int i = 0; i < 13; ++i)
        jobs << job(u"j%1"_qs.arg(i), u"Mate %1"_qs.arg(i), i < 3 ? u"ready"_qs : u"queued"_qs);
    auto session = m_rig->makeSession();
    PreviewMenu menu(*session);
    menu.show();
    QVERIFY(m_rig->reach(*session, reply(jobs), Kind::Ready));
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    auto* list = child<QScrollArea>(menu, "workloadScroll");
    // The new rows are laid out, and the panel fitted to them, in the layout pass that follows.
    QTRY_COMPARE(list->height(), child<QWidget>(menu, "workload")->sizeHint().height());
    QTRY_VERIFY(menu.height() > 300);
    // Kept to check at the end that lifting the limit brings back exactly this height.
    const int full = menu.height();

    menu.setHeightLimit(300);
    QTRY_VERIFY(menu.height() <= 300);
    // It is the list that gives way: it becomes lower than its rows, which then scroll.
    QVERIFY(list->height() < child<QWidget>(menu, "workload")->sizeHint().height());
    // The commands below the list keep their place in view.
    auto* quit = child<QPushButton>(menu, "quitButton");
    // The button's rectangle is moved into the panel's coordinates and has to lie inside it
    // completely.
    QVERIFY(menu.rect().contains(QRect(quit->mapTo(&menu, QPoint()), quit->size())));
    // A limit of 0 means none.
    menu.setHeightLimit(0);
    QTRY_COMPARE(menu.height(), full);
}

void TestPreviewMenu::countDigitsKeepTheirWidth() {
    auto session = m_rig->makeSession();
    PreviewMenu menu(*session);
    auto* count = child<QLabel>(menu, "liveCount");
    QList<int> widths;
    for (const QString& text : {u"0/3 live"_qs, u"1/3 live"_qs, u"3/3 live"_qs}) {
        // Set on the label directly, as the font's digits are in question here and not the count.
        // In many fonts a 1 is narrower than a 0, which would make the line jump.
        count->setText(text);
        widths << count->sizeHint().width();
    }
    QCOMPARE(widths, (QList<int>{widths.first(), widths.first(), widths.first()}));
}

void TestPreviewMenu::ownHostBranchChooserAndReasons() {
    QStringList many;
    // topic-0 to topic-150; with the two names added below that makes 153.
    for (int i = 0; i < 151; ++i)
        many << u"feature/topic-%1"_qs.arg(i);
    many << u"main"_qs << u"fix/Login-crash"_qs;
    m_rig->host.script(
        u"branches"_qs,
        QJsonDocument(
            QJsonObject{{u"ok"_qs, true}, {u"branches"_qs, QJsonArray::fromStringList(many)}})
            .toJson(QJsonDocument::Compact));
    // The host lists main at position 152 of 153; being a recent branch, it has to come first in
    // the list all the same.
    vekSettings()->setValue(u"recentBranches"_qs, QStringList{u"main"_qs});
    auto session = m_rig->makeSession();
    PreviewMenu menu(*session);
    // The "slots" in the reply make this our own host, the one this test is about.
    QVERIFY(m_rig->reach(*session, R"({"ok":true,"slots":3,"jobs":[]})", Kind::Ready));
    session->refreshBranches();
    QTRY_COMPARE(session->branches().size(), 153);

    // A scrolling list, the most recently built first, filtered by any part of the name.
    auto* list = child<QListWidget>(menu, "branchList");
    QCOMPARE(list->count(), 153);
    QCOMPARE(list->item(0)->text(), u"main"_qs);
    // 153 rows do not fit into this height, so the list has to scroll.
    QVERIFY(list->height() < 400);
    // In small letters, and still it finds "fix/Login-crash": case does not matter, nor does the
    // place in the name.
    child<QLineEdit>(menu, "branchFilter")->setText(u"login"_qs);
    QCOMPARE(list->count(), 1);
    // Return in the filter chooses the one branch that is left.
    QTest::keyClick(child<QLineEdit>(menu, "branchFilter"), Qt::Key_Return);
    QTRY_COMPARE(session->branch(), u"fix/Login-crash"_qs);
    QCOMPARE(list->count(), 1); // the filter stays as typed
    child<QLineEdit>(menu, "branchFilter")->clear();
    // Sends the list's own signal, as a click on the sixth row would.
    list->itemClicked(list->item(5));
    QTRY_COMPARE(session->branch(), list->item(5)->text());

    // The field completes from the same names, matching inside them.
    QCompleter* completer = child<QLineEdit>(menu, "branchField")->completer();
    QVERIFY(completer);
    QCOMPARE(completer->filterMode(), Qt::MatchContains);
    // The loop above stops at 150, so there is no topic-151 or later to match as well.
    completer->setCompletionPrefix(u"topic-15"_qs);
    QCOMPARE(completer->completionCount(), 2); // topic-15 and topic-150

    // A name that cannot be built says why under the field.
    auto* problem = child<QLabel>(menu, "branchProblem");
    QVERIFY(problem->isHidden());
    // Set on the session and not typed: the panel shows the reason for a name wherever it came
    // from.
    session->setBranch(u"my branch"_qs);
    QVERIFY(!problem->isHidden());
    QCOMPARE(problem->text(), u"A branch name cannot contain spaces."_qs);
    QVERIFY(!child<QPushButton>(menu, "buildButton")->isEnabled());
}

void TestPreviewMenu::ownRowIsMarkedWithItsExpiry() {
    QVERIFY(m_rig->servePreview());
    auto session = m_rig->makeSession();
    PreviewMenu menu(*session);
    menu.setClock([] { return kNow; });
    // Two ready previews with an expiry each: Bo's in 600 seconds and the user's in 23 × 60 =
    // 1380.
    const QByteArray status =
        QStringLiteral(R"({"ok":true,"slots":3,"jobs":[{"id":"1","teammate":"Bo","branch":"dev",)"
                       R"("state":"ready","port":1,"expiresAt":%1},{"id":"2","teammate":"Tess",)"
                       R"("branch":"main","state":"ready","port":40123,"expiresAt":%2}]})")
            .arg(kNow + 600)
            .arg(kNow + 23 * 60)
            .toUtf8();
    QVERIFY(m_rig->reach(*session, status, Kind::Previewing));
    // Clears out replaced rows, which the search below would otherwise find along with the new
    // ones.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QStringList marks, expiries;
    // Marks and expiries are noted with the job's id, so the checks also tell which row they stand
    // in.
    for (QWidget* row : child<QWidget>(menu, "workload")->findChildren<QWidget*>(u"jobRow"_qs)) {
        if (auto* own = row->findChild<QLabel*>(u"ownMark"_qs))
            marks << row->property("jobId").toString() + u' ' + own->text();
        if (auto* expiry = row->findChild<QLabel*>(u"expiry"_qs))
            expiries << row->property("jobId").toString() + u' ' + expiry->text();
    }
    QCOMPARE(marks, QStringList{u"2 (you)"_qs});
    // 1380 seconds read as 23 minutes. Bo's row shows no expiry although his preview ends sooner:
    // the time is given for the user's own job.
    QCOMPARE(expiries, QStringList{u"2 stops in 23 min"_qs});
}

// Widgets need a QApplication, so this is not the variant without a GUI that suits tests of plain
// objects.
QTEST_MAIN(TestPreviewMenu)
#include "tst_previewmenu.moc"
