/*
 * Plays the notification server on the session bus and checks what BuildNotifications posts to it
 * as a PreviewSession moves through its phases. A test takes a session from its SessionRig,
 * attaches BuildNotifications, feeds it scripted host replies, mostly through apply(), and reads
 * m_service.posted. Posts come in through the event loop, so the tests spin until one is there;
 * that something was not posted is shown with postMarker(), whose post would come after it. The
 * rig is new for each test, while m_service and its bus name last for the whole run, so init()
 * empties its list.
 */
#include "app/BuildNotifications.h"
#include "app/DesktopNotifier.h"
#include "core/VekConfiguration.h"
#include "session/PreviewSession.h"
#include "tests/support/CoroTest.h"
#include "tests/support/NotificationService.h"
#include "tests/support/SessionRig.h"
#include "tests/support/SettingsFile.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDateTime>
#include <QSettings>
#include <QtTest>

using namespace std::chrono_literals;

namespace {
// The name the rig's sessions run under. It must be the "teammate" of the replies below, as that
// is what makes a job the user's own.
const QString kMe = u"Tess"_qs;

// `extra` is put in straight after the state's value, so it has to begin with a comma:
// `,"port":40100` with the state "ready" gives `"state":"ready","port":40100}`.
QByteArray myJob(const QString& state, const QString& extra = {}) {
    return QStringLiteral(
               R"({"ok":true,"jobs":[{"id":"1","teammate":"Tess","branch":"feature/login","state":"%1"%2}]})")
        .arg(state, extra)
        .toUtf8();
}
} // namespace

/// Desktop notifications for the user's failed build and opened preview, through the
/// notification service on the session bus.
class TestNotifications : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();
    void failedBuildIsPosted();
    void failureAfterALostPollIsPosted();
    void lateReplyDoesNotPostTheFailureAgain();
    void readyPreviewIsPosted_data();
    void readyPreviewIsPosted();
    void refusedBuildIsPostedOnlyWithThePanelClosed_data();
    void refusedBuildIsPostedOnlyWithThePanelClosed();
    void invalidLinkIsPostedOnlyWithThePanelClosed_data();
    void invalidLinkIsPostedOnlyWithThePanelClosed();
    void openingByHandIsNotPosted();
    void failedRequestIsPosted();
    void settingTurnsThemOff();
    void failureOffersTheLogWithOurOwnHost_data();
    void failureOffersTheLogWithOurOwnHost();
    void expiringPreviewIsKeptFromTheNotification();
    void buildOutputIsShownAsWritten_data();
    void buildOutputIsShownAsWritten();

private:
    void apply(PreviewSession& session, const QByteArray& status, SessionPhase::Kind kind);
    /// Makes the user's build fail, which is posted, and waits for that post: whatever would
    /// have been posted before it has come by then.
    void postMarker(PreviewSession& session);

    // One server for the whole run, since the bus name is claimed once. What a test changes in it
    // beyond the posted list, it has to put back.
    NotificationService m_service;
    std::unique_ptr<SessionRig> m_rig;
    std::vector<std::unique_ptr<SessionRig>> m_retired;
};

void TestNotifications::initTestCase() {
    QDBusConnection bus = QDBusConnection::sessionBus();
    QVERIFY2(bus.isConnected(), "needs a D-Bus session (scripts/test starts one)");
    // The object is exported before the name is claimed, so that a client that sees the name also
    // finds the object behind it.
    QVERIFY(bus.registerObject(QStringLiteral("/org/freedesktop/Notifications"), &m_service,
                               QDBusConnection::ExportAllSlots));
    // This fails when another server owns the name, as on a running desktop, hence the need for a
    // bus of the test's own.
    QVERIFY(bus.registerService(QStringLiteral("org.freedesktop.Notifications")));
}

void TestNotifications::cleanupTestCase() {
    SessionRig::drain();
    QDBusConnection::sessionBus().unregisterService(
        QStringLiteral("org.freedesktop.Notifications"));
}

void TestNotifications::init() {
    m_rig = std::make_unique<SessionRig>(kMe);
    // The same branch as in myJob(), and the one the expected summaries name.
    vekSettings()->setValue(u"branch"_qs, u"feature/login"_qs);
    // Counts and positions start from nothing in each test; the ids given to
    // NotificationService::invoke() follow the positions in this list.
    m_service.posted.clear();
}

void TestNotifications::cleanup() {
    SessionRig::retire(std::move(m_rig), m_retired);
}

// Has the host answer with `status` and waits for the phase `kind`. A failed check returns from
// this helper only: the test is marked as failed but goes on after the call.
void TestNotifications::apply(PreviewSession& session, const QByteArray& status,
                              SessionPhase::Kind kind) {
    QVERIFY(m_rig->reach(session, status, kind));
}

void TestNotifications::postMarker(PreviewSession& session) {
    // A job of its own, so that nothing of the user's earlier job stands in its way.
    const auto marker = [](const char* state) {
        return QByteArray(R"({"ok":true,"jobs":[{"id":"marker","teammate":"Tess",)"
                          R"("branch":"feature/login","state":")") +
               state + "\"}]}";
    };
    // Taken before the marker's own replies, so that the wait below is for a new post, however
    // many there are already.
    const qsizetype before = m_service.posted.size();
    // The marker's job goes through building and then failed, so it is a new failure even when the
    // session already stands at Failed.
    apply(session, marker("building"), SessionPhase::Kind::Building);
    // There is no message in the reply, so the post's body is "Build failed.", by which the tests
    // tell the marker from a failure of their own.
    apply(session, marker("failed"), SessionPhase::Kind::Failed);
    // Waits for more posts, not for exactly one more: a stray earlier post may have come in as
    // well, and the callers check the exact number.
    QVERIFY(spinUntil([&] { return m_service.posted.size() > before; }));
}

void TestNotifications::failedBuildIsPosted() {
    auto session = m_rig->makeSession();
    // Refers to the session, so it is declared after it here and in the tests below: locals are
    // destroyed in reverse order, and this one has to go first.
    BuildNotifications notifications(*session, m_rig->settings, freedesktopNotifier());
    apply(*session, myJob(u"building"_qs), SessionPhase::Kind::Building);
    apply(*session, myJob(u"failed"_qs, uR"(,"message":"Tests failed on main")"_qs),
          SessionPhase::Kind::Failed);
    QVERIFY(spinUntil([&] { return m_service.posted.size() == 1; }));
    const auto posted = m_service.posted.first();
    QCOMPARE(posted.application, u"Tessik Vek"_qs);
    QCOMPARE(posted.summary, u"Your preview of feature/login failed"_qs);
    QCOMPARE(posted.body, u"Tests failed on main"_qs);
    // In the desktop notification protocol -1 leaves the time on screen to the server.
    QCOMPARE(posted.expireTimeout, -1);
    // The next reply with the same failure posts nothing more.
    apply(*session, myJob(u"failed"_qs, uR"(,"message":"Tests failed on main")"_qs),
          SessionPhase::Kind::Failed);
    postMarker(*session);
    // The first failure and the marker; a second post for the repeated failure would have made
    // three.
    QCOMPARE(m_service.posted.size(), 2);
    QCOMPARE(m_service.posted.at(1).body, u"Build failed."_qs);
}

void TestNotifications::failureAfterALostPollIsPosted() {
    // A poll that cannot reach the host in the middle of a build does not end it.
    auto session = m_rig->makeSession();
    BuildNotifications notifications(*session, m_rig->settings, freedesktopNotifier());
    apply(*session, myJob(u"building"_qs), SessionPhase::Kind::Building);
    // This is no JSON, so the poll counts as one that got no answer, and the phase goes from
    // Building to Unavailable before the failure arrives.
    apply(*session, "not a reply", SessionPhase::Kind::Unavailable);
    apply(*session, myJob(u"failed"_qs, uR"(,"message":"Tests failed on main")"_qs),
          SessionPhase::Kind::Failed);
    QVERIFY(spinUntil([&] { return m_service.posted.size() == 1; }));
    QCOMPARE(m_service.posted.first().summary, u"Your preview of feature/login failed"_qs);
    QCOMPARE(m_service.posted.first().body, u"Tests failed on main"_qs);
}

void TestNotifications::lateReplyDoesNotPostTheFailureAgain() {
    // A poll under way when a refresh begins may answer after the refresh: its older
    // "building" lands after the failure, and the poll after it brings the same failure back.
    auto session = m_rig->makeSession();
    BuildNotifications notifications(*session, m_rig->settings, freedesktopNotifier());
    apply(*session, myJob(u"building"_qs), SessionPhase::Kind::Building);
    // Counted before the reply is held, so that the wait below sees the poll that starts after it.
    const int before = m_rig->host.runCount(u"status"_qs);
    m_rig->host.setStatusReplies({myJob(u"building"_qs)});
    m_rig->host.holdStatusReply(1);
    // The held poll has to be under way before the replies are changed, since it is the one that
    // carries the old "building".
    QVERIFY(spinUntil([&] { return m_rig->host.runCount(u"status"_qs) > before; }));
    // The held poll keeps the session's commands from settling: no reach() here.
    m_rig->host.setStatusReplies(
        {myJob(u"failed"_qs, uR"(,"message":"Tests failed on main")"_qs)});
    // This second status request overtakes the held one and brings the failure, which is posted
    // once.
    session->refresh();
    QVERIFY(spinUntil([&] { return m_service.posted.size() == 1; }));
    // Recorded only from here on, after the failure was posted, so the list holds just what the
    // late reply and the poll after it cause.
    QList<SessionPhase::Kind> seen;
    connect(session.get(), &PreviewSession::phaseChanged, this,
            [&] { seen << session->phase().kind(); });
    m_rig->host.releaseEveryStatusReply();
    QVERIFY(spinUntil([&] {
        return seen == QList{SessionPhase::Kind::Building, SessionPhase::Kind::Failed};
    }));
    postMarker(*session);
    // The first failure and the marker have the same summary, so the number of entries is what
    // counts: posting the returned failure would make three.
    QCOMPARE(m_service.summaries(), (QStringList{u"Your preview of feature/login failed"_qs,
                                                 u"Your preview of feature/login failed"_qs}));
    QCOMPARE(m_service.posted.at(1).body, u"Build failed."_qs);
}

void TestNotifications::readyPreviewIsPosted_data() {
    QTest::addColumn<bool>("browserOpens");
    QTest::addRow("in the browser") << true;
    QTest::addRow("no browser could be opened") << false;
}

void TestNotifications::readyPreviewIsPosted() {
    QFETCH(bool, browserOpens);
    QVERIFY(m_rig->servePreview());
    // With false the rig has no browser to open, and the post must then give the address instead.
    m_rig->browserOpens = browserOpens;
    auto session = m_rig->makeSession();
    BuildNotifications notifications(*session, m_rig->settings, freedesktopNotifier());
    apply(*session, myJob(u"building"_qs), SessionPhase::Kind::Building);
    apply(*session, myJob(u"ready"_qs, uR"(,"port":40100)"_qs), SessionPhase::Kind::Previewing);
    QVERIFY(spinUntil([&] { return m_service.posted.size() == 1; }));
    QCOMPARE(m_service.posted.first().summary, u"Your preview is ready"_qs);
    // The body names the client's local address; the port 40100 in the reply belongs to the host
    // and is of no use to the user.
    const QString local = m_rig->client->localAddress().toString();
    QCOMPARE(m_service.posted.first().body,
             browserOpens ? u"feature/login is open in your browser."_qs
                          : u"Could not open a browser. The preview is at %1"_qs.arg(local));
}

void TestNotifications::refusedBuildIsPostedOnlyWithThePanelClosed_data() {
    QTest::addColumn<bool>("panelShown");
    QTest::addRow("at the panel: shown there until the user acts") << true;
    QTest::addRow("panel closed") << false;
}

// A build asked for from elsewhere (a link) that the host refuses: the panel is closed.
void TestNotifications::refusedBuildIsPostedOnlyWithThePanelClosed() {
    QFETCH(bool, panelShown);
    // The host answers, but with a refusal: the request itself went through, unlike the ssh
    // failure in failedRequestIsPosted().
    m_rig->host.script(u"submit"_qs, R"({"ok":false,"message":"Queue is full."})");
    auto session = m_rig->makeSession();
    BuildNotifications notifications(*session, m_rig->settings, freedesktopNotifier());
    notifications.setPanelShown([panelShown] { return panelShown; });
    // The link asks for main while the setting says feature/login.
    session->open(QUrl(u"tessik-vek://preview?branch=main"_qs));
    QVERIFY(spinUntil([&] { return session->phase().is(SessionPhase::Kind::Failed); }));
    // From here the panel counts as closed in both rows, so the rows differ only in how the
    // refusal was met.
    notifications.setPanelShown([] { return false; });
    postMarker(*session);
    QList<QString> bodies;
    for (const auto& posted : m_service.posted)
        bodies << posted.summary + u": "_qs + posted.body;
    // At the panel the refusal is not posted, so the marker comes first. Its summary says main
    // although the marker's job is on feature/login, because the link has made main the session's
    // branch.
    QCOMPARE(bodies.first(), panelShown ? u"Your preview of main failed: Build failed."_qs
                                        : u"Your request did not go through: Queue is full."_qs);
}

void TestNotifications::invalidLinkIsPostedOnlyWithThePanelClosed_data() {
    QTest::addColumn<bool>("panelShown");
    QTest::addRow("at the panel: read there") << true;
    QTest::addRow("clicked elsewhere") << false;
}

void TestNotifications::invalidLinkIsPostedOnlyWithThePanelClosed() {
    QFETCH(bool, panelShown);
    auto session = m_rig->makeSession();
    BuildNotifications notifications(*session, m_rig->settings, freedesktopNotifier());
    notifications.setPanelShown([panelShown] { return panelShown; });
    // The session first settles at Ready with no jobs, so the Failed phase below can only come
    // from the link.
    apply(*session, QByteArray(R"({"ok":true,"jobs":[]})"), SessionPhase::Kind::Ready);
    session->open(QUrl(u"tessik-vek://preview?branch=-x"_qs));
    // No spinning here: a branch that begins with a dash is turned down at once, without asking
    // the host.
    QVERIFY(session->phase().is(SessionPhase::Kind::Failed));
    // Other failures at the panel are never posted: a failed open by hand, say.
    session->openPreview();
    if (panelShown) {
        // A build that fails afterwards is posted; a post for either would have come first.
        postMarker(*session);
        // Only the marker: neither the link nor the failed opening was posted.
        QCOMPARE(m_service.posted.size(), 1);
        QCOMPARE(m_service.posted.first().body, u"Build failed."_qs);
        return;
    }
    QVERIFY(spinUntil([&] { return m_service.posted.size() == 1; }));
    QCOMPARE(m_service.posted.first().summary, u"Tessik Vek received an invalid preview link."_qs);
}

void TestNotifications::openingByHandIsNotPosted() {
    QVERIFY(m_rig->servePreview());
    auto session = m_rig->makeSession();
    BuildNotifications notifications(*session, m_rig->settings, freedesktopNotifier());
    // The session sees this job as ready from the start, with no build before it; the preview is
    // still opened by itself and announced.
    apply(*session, myJob(u"ready"_qs, uR"(,"port":40100)"_qs), SessionPhase::Kind::Previewing);
    QVERIFY(spinUntil([&] { return m_service.posted.size() == 1; })); // opened by itself
    session->openPreview();
    // The automatic opening and the one by hand.
    QVERIFY(spinUntil([&] { return m_rig->opened.size() == 2; }));
    postMarker(*session);
    // The automatic opening and the marker; announcing the opening by hand would have made three.
    QCOMPARE(m_service.posted.size(), 2);
    QCOMPARE(m_service.posted.at(1).body, u"Build failed."_qs);
}

void TestNotifications::failedRequestIsPosted() {
    // 255 is the status with which ssh reports a failure of its own. The line break that ends its
    // message must be gone from the body below.
    m_rig->host.script(u"cancel"_qs, {}, 255, "ssh: connect to host build-host: No route\n");
    auto session = m_rig->makeSession();
    BuildNotifications notifications(*session, m_rig->settings, freedesktopNotifier());
    // The panel is open and the failure is posted all the same, unlike a refused build or an
    // invalid link.
    notifications.setPanelShown([] { return true; });
    session->cancel();
    QVERIFY(spinUntil([&] { return m_service.posted.size() == 1; }));
    QCOMPARE(m_service.posted.first().summary, u"Your request did not go through"_qs);
    QCOMPARE(m_service.posted.first().body, u"ssh: connect to host build-host: No route"_qs);
}

void TestNotifications::settingTurnsThemOff() {
    // Switched off before anything happens, so that the build, the failure and the ready preview
    // below all fall under it.
    vekSettings()->setValue(u"notifications"_qs, false);
    QVERIFY(m_rig->servePreview());
    auto session = m_rig->makeSession();
    BuildNotifications notifications(*session, m_rig->settings, freedesktopNotifier());
    apply(*session, myJob(u"building"_qs), SessionPhase::Kind::Building);
    apply(*session, myJob(u"failed"_qs), SessionPhase::Kind::Failed);
    apply(*session, myJob(u"ready"_qs, uR"(,"port":40100)"_qs), SessionPhase::Kind::Previewing);
    QVERIFY(spinUntil([&] { return m_rig->opened.size() == 1; })); // opened, unannounced
    // Turned on again, the next one is posted, and it is the only one: posts made while the
    // setting was off would have come before it.
    vekSettings()->setValue(u"notifications"_qs, true);
    // The same job builds again before it fails, which makes this a new failure. The
    // BuildNotifications object is the old one, so the setting is looked up when a post is due and
    // not just when the object is built.
    apply(*session, myJob(u"building"_qs), SessionPhase::Kind::Building);
    apply(*session, myJob(u"failed"_qs), SessionPhase::Kind::Failed);
    QVERIFY(spinUntil([&] { return !m_service.posted.isEmpty(); }));
    QCOMPARE(m_service.posted.size(), 1);
    QCOMPARE(m_service.posted.first().body, u"Build failed."_qs);
}

void TestNotifications::failureOffersTheLogWithOurOwnHost_data() {
    QTest::addColumn<QString>("slots"); // our own host tool reports its slots
    QTest::addColumn<QStringList>("actions");
    // Actions travel as a flat list of key and label in turn, so these four strings are two
    // actions. By the protocol, "default" is the one a click on the notification itself invokes.
    QTest::addRow("our host") << u",\"slots\":3"_qs
                              << QStringList{u"default"_qs, u"Show Log"_qs, u"log"_qs,
                                             u"Show Log"_qs};
    QTest::addRow("any other host: as plain as ever") << QString() << QStringList();
}

void TestNotifications::failureOffersTheLogWithOurOwnHost() {
    QFETCH(QString, slots);
    QFETCH(QStringList, actions);
    // Takes off the closing brace, adds the text and closes the object again:
    // {"ok":true,"jobs":[…]} becomes {"ok":true,"jobs":[…],"slots":3}. An empty text gives the
    // reply back as it was.
    auto withSlots = [&](const QByteArray& reply) {
        return reply.left(reply.size() - 1) + slots.toUtf8() + '}';
    };
    auto session = m_rig->makeSession();
    BuildNotifications notifications(*session, m_rig->settings, freedesktopNotifier());
    int logsShown = 0;
    notifications.setShowLog([&] { ++logsShown; });
    apply(*session, withSlots(myJob(u"building"_qs)), SessionPhase::Kind::Building);
    apply(*session, withSlots(myJob(u"failed"_qs, uR"(,"message":"Tests failed")"_qs)),
          SessionPhase::Kind::Failed);
    QTRY_COMPARE(m_service.posted.size(), 1);
    QCOMPARE(m_service.posted.first().actions, actions);
    // Without actions there is nothing to invoke.
    if (actions.isEmpty())
        return;
    // The first notification of this test has the id 1.
    NotificationService::invoke(1, u"log"_qs);
    QTRY_COMPARE(logsShown, 1);
    // A click on the notification itself does the same.
    NotificationService::invoke(1, u"default"_qs);
    QTRY_COMPARE(logsShown, 2);
}

void TestNotifications::expiringPreviewIsKeptFromTheNotification() {
    QVERIFY(m_rig->servePreview());
    auto session = m_rig->makeSession();
    BuildNotifications notifications(*session, m_rig->settings, freedesktopNotifier());
    // Two minutes ahead by the real clock, as no other clock is set here: close enough to the end
    // for the warning to be due at once.
    const qint64 soon = QDateTime::currentSecsSinceEpoch() + 120;
    const QByteArray expiring = myJob(u"ready"_qs, uR"(,"port":40100,"expiresAt":%1)"_qs.arg(soon));
    apply(*session, expiring, SessionPhase::Kind::Previewing);
    QTRY_COMPARE(m_service.posted.size(), 2); // the warning, and the preview opened by itself
    // The two posts may come in either order: if the first one is the ready preview, the warning
    // is at index 1, otherwise at 0.
    const int warned = m_service.posted.at(0).summary == u"Your preview is ready"_qs ? 1 : 0;
    const auto warning = m_service.posted.at(warned);
    QCOMPARE(warning.summary, u"Your preview of feature/login stops in 5 minutes."_qs);
    QCOMPARE(warning.actions, (QStringList{u"default"_qs, u"Keep"_qs, u"keep"_qs, u"Keep"_qs}));
    // Missed, the preview stops: the warning waits for the user.
    QCOMPARE(warning.expireTimeout, 0);

    // The same expiry is told once; a click on it keeps the preview, as Keep would.
    m_rig->host.setStatusReplies(
        {expiring, myJob(u"ready"_qs, uR"(,"port":40100,"expiresAt":%1)"_qs.arg(soon + 3600))});
    // Ids count from 1 and indexes from 0, so a warning at index 1 has the id 2.
    NotificationService::invoke(uint(warned + 1), u"default"_qs);
    QTRY_COMPARE(m_rig->host.runCount(u"keep"_qs), 1);
    // The later expiry comes from the second scripted reply, so the session has asked for the
    // status again after keeping the preview.
    QTRY_VERIFY(session->myJob() && session->myJob()->expiresAt == soon + 3600);
    // The repeated reply brought no second warning, and an expiry more than an hour away gives no
    // cause for one.
    QCOMPARE(m_service.posted.size(), 2);
}

void TestNotifications::buildOutputIsShownAsWritten_data() {
    QTest::addColumn<QStringList>("capabilities");
    QTest::addColumn<QString>("body");
    const QString escaped =
        u"no match for std::vector&lt;int&gt; &amp;&amp; &lt;b&gt;x&lt;/b&gt;"_qs;
    // A server that lists "body-markup" reads the body as markup, so `<` has to be sent as `&lt;`,
    // or parts of the message would be taken for tags.
    QTest::addRow("server reads markup: escaped")
        << QStringList{u"actions"_qs, u"body"_qs, u"body-markup"_qs} << escaped;
    // A server without it shows the body letter by letter, and escaped text would appear with its
    // entities.
    QTest::addRow("plain server: as it is") << QStringList{u"actions"_qs, u"body"_qs}
                                            << u"no match for std::vector<int> && <b>x</b>"_qs;
}

void TestNotifications::buildOutputIsShownAsWritten() {
    // A compiler's words: an unbalanced angle bracket, an ampersand and a tag of their own.
    QFETCH(QStringList, capabilities);
    QFETCH(QString, body);
    // Set before the notifier is made, so it gets this row's answer whenever it asks what the
    // server can do.
    m_service.capabilities = capabilities;
    auto session = m_rig->makeSession();
    BuildNotifications notifications(*session, m_rig->settings, freedesktopNotifier());
    const QString message = uR"(,"message":"no match for std::vector<int> && <b>x</b>")"_qs;
    apply(*session, myJob(u"building"_qs), SessionPhase::Kind::Building);
    apply(*session, myJob(u"failed"_qs, message), SessionPhase::Kind::Failed);
    QTRY_COMPARE(m_service.posted.size(), 1);
    QCOMPARE(m_service.posted.first().body, body);
    QCOMPARE(m_service.posted.first().summary, u"Your preview of feature/login failed"_qs);
    // The server outlives this test, so it gets back the capabilities that a new one starts with.
    m_service.capabilities = NotificationService().capabilities;
}

QTEST_GUILESS_MAIN(TestNotifications)
#include "tst_notifications.moc"
