/*
 * Drives the settings window with typed text, button clicks and key presses, then checks what
 * reached the settings store, the session, the host client and the commands sent out. Stored
 * settings feed the client, client and credentials feed the session, and the session feeds the
 * window, so init() builds them in that order and cleanup() takes the last three down in reverse.
 * Because the session polls in the background, effects on it are mostly awaited with spinUntil. Qt
 * Test runs init() and cleanup() around each data row as well, so no row sees the edits of
 * another.
 */
#include "app/SettingsWindow.h"
#include "core/VekConfiguration.h"
#include "hostclient/HostClient.h"
#include "relayclient/ConfiguredRelayRoute.h"
#include "tests/support/MemorySecretStore.h"
#include "relayclient/RelayCredentials.h"
#include "session/PreviewSession.h"
#include "session/SettingsDraft.h"
#include "tests/support/CoroTest.h"
#include "tests/support/FakeSsh.h"
#include "tests/support/SettingsFile.h"
#include "tests/support/TestFiles.h"
#include "tests/support/TestRelay.h"

#include <QCheckBox>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QtTest>

using namespace std::chrono_literals;

/// The settings window over a real session and host client in front of a stand-in ssh.
class TestSettingsWindow : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();
    void newHostAppliesWithoutRestart();
    void invalidFieldIsRefusedWithItsReason_data();
    void invalidFieldIsRefusedWithItsReason();
    void leaveRelayAsksThenStopsThePreviewAndForgets();
    void keyboardSavesOrLeaves_data();
    void keyboardSavesOrLeaves();

private:
    // Looks the field up by object name, so the names used in the tests must match those the
    // window gives its fields.
    QLineEdit* field(const char* name) const {
        return m_window->findChild<QLineEdit*>(QString::fromLatin1(name));
    }
    // The click runs its handlers before it returns, which is why the tests can check the store
    // and the window right after it.
    void save() const { m_window->findChild<QPushButton*>(u"saveButton"_qs)->click(); }
    int statusRunsTo(const QString& host) const;

    VekSettings m_settings;
    std::unique_ptr<FakeSsh> m_ssh;
    std::unique_ptr<MemorySecretStore> m_store;
    std::unique_ptr<RelayCredentials> m_credentials;
    std::unique_ptr<HostClient> m_client;
    std::unique_ptr<PreviewSession> m_session;
    std::unique_ptr<SettingsWindow> m_window;
};

void TestSettingsWindow::init() {
    m_ssh = std::make_unique<FakeSsh>();
    m_ssh->play(R"({"ok":true,"jobs":[]})");
    const auto settings = vekSettings();
    settings->clear();
    settings->setValue(u"teammate"_qs, u"Tess"_qs);
    settings->setValue(u"host"_qs, u"builder@old-host"_qs);
    settings->setValue(u"sshPath"_qs, m_ssh->path());
    settings->setValue(u"localPort"_qs, freeLoopbackPort());
    m_store = std::make_unique<MemorySecretStore>();
    m_credentials = std::make_unique<RelayCredentials>(*m_store, m_settings);
    m_client = std::make_unique<HostClient>(m_settings.configuration(),
                                            std::make_shared<ConfiguredRelayRoute>(*m_credentials),
                                            [](const QUrl&) {});
    // The 100ms timing keeps polls coming quickly, so tests can wait for several of them by count.
    m_session = std::make_unique<PreviewSession>(*m_client, *m_credentials, m_settings,
                                                 std::nullopt, SessionTimings{100ms});
    m_window = std::make_unique<SettingsWindow>(*m_session, m_settings);
}

// The session is ended while its client still exists, and the window goes before the session it
// refers to. The check covers an init() that did not get as far as making a session.
void TestSettingsWindow::cleanup() {
    if (m_session)
        runCoro(m_session->end(SessionEnd::KeepPreview));
    m_window.reset();
    m_session.reset();
    m_client.reset();
    vekSettings()->clear();
}

// Counts runs that have both the host and "status" as whole arguments; a host that is only part of
// a longer argument does not match. Each run adds 0 or 1, and the count starts afresh with the new
// FakeSsh of every init().
int TestSettingsWindow::statusRunsTo(const QString& host) const {
    int count = 0;
    for (const QStringList& run : m_ssh->runs())
        count += run.contains(host) && run.contains(u"status"_qs);
    return count;
}

void TestSettingsWindow::newHostAppliesWithoutRestart() {
    m_session->refresh();
    QVERIFY(spinUntil([&] { return statusRunsTo(u"builder@old-host"_qs) >= 1; }));
    m_window->showSettings();
    QCOMPARE(field("hostField")->text(), u"builder@old-host"_qs);

    field("hostField")->setText(u"  builder@new-host "_qs);
    field("appNameField")->setText(u"Kestrel"_qs);
    save();
    QVERIFY(!m_window->isVisible());
    QCOMPARE(vekSettings()->value(u"host"_qs).toString(), u"builder@new-host"_qs);
    QCOMPARE(m_session->naming().appName, u"Kestrel"_qs);
    // The running session asks the new host at once, and the old one no more.
    QVERIFY(spinUntil([&] { return statusRunsTo(u"builder@new-host"_qs) >= 2; }));
    // Taken only after the new host has been asked twice, so that a poll of the old host still
    // under way at the save is already counted. Two further polls of the new host then give a
    // stray old one time to show up.
    const int oldRuns = statusRunsTo(u"builder@old-host"_qs);
    QVERIFY(spinUntil([&] { return statusRunsTo(u"builder@new-host"_qs) >= 4; }));
    QCOMPARE(statusRunsTo(u"builder@old-host"_qs), oldRuns);

    // An emptied field goes back to the default.
    m_window->showSettings();
    field("appNameField")->clear();
    save();
    // The key has to be gone, not stored as an empty text, so that the default name applies.
    QVERIFY(!vekSettings()->contains(u"appName"_qs));
    QCOMPARE(m_session->naming().appName, StatusTexts::Naming().appName);
}

// 0 and 65536 lie just outside the allowed range. "+8080" and "08080" would both convert to 8080
// as plain integers, so these rows hold only if the written form is checked too.
void TestSettingsWindow::invalidFieldIsRefusedWithItsReason_data() {
    QTest::addColumn<QString>("fieldName");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("reason");
    const QString port = u"The local port must be a number from 1 to 65535."_qs;
    QTest::addRow("port 0") << u"localPortField"_qs << u"0"_qs << port;
    QTest::addRow("port past 65535") << u"localPortField"_qs << u"65536"_qs << port;
    QTest::addRow("port with a sign") << u"localPortField"_qs << u"+8080"_qs << port;
    QTest::addRow("port with a leading zero") << u"localPortField"_qs << u"08080"_qs << port;
    QTest::addRow("port in words") << u"localPortField"_qs << u"eighty"_qs << port;
    // ssh takes an argument with a leading dash as an option, and this one could make it run a
    // command, so such a host must never reach its command line.
    QTest::addRow("host read as an option")
        << u"hostField"_qs << u"-oProxyCommand=x"_qs
        << u"The build host “-oProxyCommand=x” is not a valid SSH destination."_qs;
    QTest::addRow("host with a blank")
        << u"hostField"_qs << u"builder@new host"_qs
        << u"The build host setting holds blanks or control characters; it must be user@host."_qs;
    QTest::addRow("teammate with a line break")
        << u"teammateField"_qs << u"Tess\nstop Ana"_qs
        << u"A teammate name cannot contain line breaks or control characters."_qs;
}

// Saving is all or nothing: one bad field must hold back the good host typed beside it, and
// mending that field must let the same window save.
void TestSettingsWindow::invalidFieldIsRefusedWithItsReason() {
    QFETCH(QString, fieldName);
    QFETCH(QString, typed);
    QFETCH(QString, reason);
    m_window->showSettings();
    field("hostField")->setText(u"builder@new-host"_qs); // a valid change beside it
    auto* edited = m_window->findChild<QLineEdit*>(fieldName);
    // In the host rows this overwrites the valid host set above, which is why mending types that
    // host again; the other fields are mended by emptying them.
    edited->setText(typed);
    // A copy of all values before the save. Comparing sizes afterwards catches an added key, and
    // the loop catches a changed or removed one.
    const QVariantMap stored = [] {
        QVariantMap all;
        const auto settings = vekSettings();
        for (const QString& key : settings->allKeys())
            all.insert(key, settings->value(key));
        return all;
    }();
    save();

    // Each field's reason label carries the field's name plus "Problem", such as hostFieldProblem.
    auto* problem = m_window->findChild<QLabel*>(fieldName + u"Problem"_qs);
    QVERIFY(m_window->isVisible());
    QVERIFY(!problem->isHidden());
    QCOMPARE(problem->text(), reason);
    // Nothing is stored, the valid change beside it neither, and the client keeps its host.
    const auto settings = vekSettings();
    QCOMPARE(settings->allKeys().size(), stored.size());
    for (auto it = stored.begin(); it != stored.end(); ++it)
        QCOMPARE(settings->value(it.key()), it.value());
    QCOMPARE(m_client->configuration().host, u"builder@old-host"_qs);

    // Mended, it saves, and the reason goes.
    if (edited == field("hostField"))
        edited->setText(u"builder@new-host"_qs);
    else
        edited->clear();
    save();
    // isHidden() reads the label's own state; isVisible() would be false here anyway once the
    // window has closed.
    QVERIFY(problem->isHidden());
    QVERIFY(!m_window->isVisible());
    QCOMPARE(m_client->configuration().host, u"builder@new-host"_qs);
}

// While joined, the name is the relay's; leaving asks first, and the live preview that the
// relay runs for this computer is stopped through it before the way to it is forgotten.
void TestSettingsWindow::leaveRelayAsksThenStopsThePreviewAndForgets() {
    TestRelay relay;
    relay.rpc.hostReply =
        QJsonDocument::fromJson(R"({"ok":true,"jobs":[{"id":"1","teammate":"Tess","branch":)"
                                R"("feature/login","state":"ready","port":47200}]})")
            .object();
    // The client and session already exist at this point, so the join must be picked up by running
    // objects.
    vekSettings()->setValue(u"relayURL"_qs, relay.url().toString());
    m_store->setSecret(QByteArray("relay-credential-0123456789"));
    m_session->setAutomaticOpen(false);
    m_session->refresh();
    QVERIFY(spinUntil([&] { return m_session->relayConnected() && m_session->hasLivePreview(); }));
    m_window->showSettings();
    auto* leave = m_window->findChild<QPushButton*>(u"leaveRelayButton"_qs);
    auto* state = m_window->findChild<QLabel*>(u"relayState"_qs);
    auto* note = m_window->findChild<QLabel*>(u"teammateNote"_qs);
    QVERIFY(!leave->isHidden());
    QVERIFY(state->text().startsWith(u"Joined"_qs));
    QVERIFY(field("teammateField")->isReadOnly());
    QVERIFY(!note->isHidden());
    QCOMPARE(note->text(), u"Your name comes from your relay invitation."_qs);

    // Counts exchanges whose first message holds the stop command for Tess. An exchange may have
    // received nothing yet, so emptiness is checked before first().
    const auto stopsSent = [&] {
        int count = 0;
        for (const TestRelay::RpcRecord& exchange : relay.rpcExchanges())
            count += !exchange.received.isEmpty() &&
                     exchange.received.first().data.contains(R"(["stop","Tess"])");
        return count;
    };
    // Looked up afresh each time, because the question box goes away once answered; null means
    // none is open.
    const auto question = [&] {
        return m_window->findChild<QMessageBox*>(u"leaveRelayQuestion"_qs);
    };
    // Cancelled, nothing happens.
    leave->click();
    // The click has returned with the question still open, so the box must not block in a loop of
    // its own, or the test would hang here.
    QVERIFY(question());
    QVERIFY2(
        question()->informativeText().startsWith(u"Your live preview of feature/login stops."_qs),
        qPrintable(question()->informativeText()));
    question()->button(QMessageBox::Cancel)->click();
    QVERIFY(spinUntil([&] { return !question(); }));
    QVERIFY(m_session->relayConnected());
    QCOMPARE(stopsSent(), 0);

    leave->click();
    QVERIFY(question());
    question()->findChild<QPushButton*>(u"leaveButton"_qs)->click();
    QVERIFY(spinUntil([&] { return !m_session->relayConnected(); }));
    // Exactly one stop shows both that the relay was told before the credentials went and that the
    // cancelled attempt sent nothing later.
    QCOMPARE(stopsSent(), 1);
    QCOMPARE(m_store->secret(), std::nullopt);
    QVERIFY(!vekSettings()->contains(u"relayURL"_qs));
    QVERIFY(leave->isHidden());
    QVERIFY(state->text().startsWith(u"Not joined"_qs));
    QVERIFY(!field("teammateField")->isReadOnly());
    QVERIFY(note->isHidden());
    // Commands go over SSH again.
    QVERIFY(spinUntil([&] { return statusRunsTo(u"builder@old-host"_qs) >= 1; }));
}

// A check box does not react to Return itself, so the key must reach the save button. On Cancel,
// the focused button has to win over saving.
void TestSettingsWindow::keyboardSavesOrLeaves_data() {
    QTest::addColumn<QString>("focused");
    QTest::addColumn<int>("key");
    QTest::addColumn<bool>("saved");
    QTest::addRow("Return in a field") << u"hostField"_qs << int(Qt::Key_Return) << true;
    QTest::addRow("Enter in another field") << u"appNameField"_qs << int(Qt::Key_Enter) << true;
    QTest::addRow("Return on the check box")
        << u"notificationsBox"_qs << int(Qt::Key_Return) << true;
    QTest::addRow("Return on Cancel") << u"cancelButton"_qs << int(Qt::Key_Return) << false;
    QTest::addRow("Escape in a field") << u"hostField"_qs << int(Qt::Key_Escape) << false;
}

// The window closes in every row, so only the stored host tells saving from leaving.
void TestSettingsWindow::keyboardSavesOrLeaves() {
    QFETCH(QString, focused);
    QFETCH(int, key);
    QFETCH(bool, saved);
    m_window->showSettings();
    // A widget has keyboard focus only in an active window, so the focus check below depends on
    // this wait.
    QVERIFY(QTest::qWaitForWindowActive(m_window.get()));
    field("hostField")->setText(u"builder@new-host"_qs);
    auto* widget = m_window->findChild<QWidget*>(focused);
    widget->setFocus(Qt::TabFocusReason);
    QVERIFY(widget->hasFocus());
    QTest::keyClick(widget, Qt::Key(key));
    QVERIFY(!m_window->isVisible());
    QCOMPARE(vekSettings()->value(u"host"_qs).toString(),
             saved ? u"builder@new-host"_qs : u"builder@old-host"_qs);
}

// Widgets need a full QApplication, which the guiless main does not create.
QTEST_MAIN(TestSettingsWindow)
#include "tst_settingswindow.moc"
