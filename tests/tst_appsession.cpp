/*
 * Runs a complete TessikVekApp in this process against a scripted host, with a notification
 * service that the test itself registers on the session bus. Before each test and each data row a
 * new host is made and the settings are pointed at it, so an app has to be constructed after that.
 * One test follows a bad link from its delivery to the notification and the session's phases; the
 * other quits with a known job and compares the commands the host recorded.
 */
#include "app/TessikVekApp.h"
#include "core/VekConfiguration.h"
#include "session/PreviewSession.h"
#include "tests/support/CoroTest.h"
#include "tests/support/NotificationService.h"
#include "tests/support/ScriptedHost.h"
#include "tests/support/SettingsFile.h"
#include "tests/support/TestFiles.h"

#include <QDBusConnection>
#include <QElapsedTimer>
#include <QSettings>
#include <QtTest>

using namespace std::chrono_literals;
using Phase = PreviewSession::Phase;

namespace {
// The teammate has to stay the “Tess” that init() stores in the settings: the quit test waits
// until the session reports this job as its own.
QByteArray myJob(const QString& state) {
    return QStringLiteral(
               R"({"ok":true,"jobs":[{"id":"1","teammate":"Tess","branch":"main","state":"%1"}]})")
        .arg(state)
        .toUtf8();
}
} // namespace

/// The whole app over a scripted host (its panel never shown): how links reach the session and
/// what quitting tells the host.
class TestAppSession : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void invalidLinkStaysUntilTheNextPoll();
    void quitCancelsTheBuildThenStops_data();
    void quitCancelsTheBuildThenStops();

private:
    NotificationService m_service;
    std::unique_ptr<ScriptedHost> m_host;
    std::vector<std::unique_ptr<QObject>> m_retired;
};

void TestAppSession::initTestCase() {
    QDBusConnection bus = QDBusConnection::sessionBus();
    QVERIFY2(bus.isConnected(), "needs a D-Bus session (scripts/test starts one)");
    QVERIFY(bus.registerObject(QStringLiteral("/org/freedesktop/Notifications"), &m_service,
                               QDBusConnection::ExportAllSlots));
    // Fails if a notification service already owns this name on the bus. The object is registered
    // first, so that no caller finds the name without it.
    QVERIFY(bus.registerService(QStringLiteral("org.freedesktop.Notifications")));
}

void TestAppSession::cleanupTestCase() {
    QDBusConnection::sessionBus().unregisterService(
        QStringLiteral("org.freedesktop.Notifications"));
}

void TestAppSession::init() {
    m_host = std::make_unique<ScriptedHost>();
    vekSettings()->clear();
    vekSettings()->setValue(u"teammate"_qs, u"Tess"_qs);
    vekSettings()->setValue(u"host"_qs, u"builder@build-host"_qs);
    vekSettings()->setValue(u"hostCommand"_qs, m_host->toolPath());
    vekSettings()->setValue(u"sshPath"_qs, m_host->sshPath());
    vekSettings()->setValue(u"localPort"_qs, freeLoopbackPort());
    m_service.posted.clear();
}

// A link clicked elsewhere: its outcome is posted, and no status load started with it wipes
// the message at once; the next regular poll (two seconds on) replaces it.
void TestAppSession::invalidLinkStaysUntilTheNextPoll() {
    m_host->setStatusReplies({QByteArray(R"({"ok":true,"jobs":[]})")});
    auto app = std::make_unique<TessikVekApp>();
    QElapsedTimer shown;
    // Stays -1 until the phase first leaves Failed, so a session that never failed misses the 1500
    // ms bound below as well.
    qint64 lasted = -1;
    connect(&app->session(), &PreviewSession::phaseChanged, this, [&] {
        if (app->session().phase().is(Phase::Kind::Failed))
            shown.start();
        else if (shown.isValid() && lasted < 0)
            lasted = shown.elapsed();
    });
    app->deliverLink(QUrl(u"tessik-vek://preview?branch=-x"_qs));
    QVERIFY(spinUntil([&] { return !m_service.summaries().isEmpty(); }));
    QCOMPARE(m_service.summaries(),
             QStringList{u"Tessik Vek received an invalid preview link."_qs});
    // With the app's own picture, which some servers show in place of an icon name they cannot
    // find.
    const NotificationService::Posted& posted = m_service.posted.first();
    QVERIFY(posted.imageSize.width() >= 32 &&
            posted.imageSize.width() == posted.imageSize.height());
    int drawn = 0;
    // Each pixel's alpha is its fourth byte; the cast keeps values above 127 from turning negative
    // where char is signed. In a 32 × 32 picture more than 128 of the 1024 pixels must be mostly
    // opaque.
    for (qsizetype alpha = 3; alpha < posted.imageRgba.size(); alpha += 4)
        drawn += quint8(posted.imageRgba.at(alpha)) > 128 ? 1 : 0;
    QVERIFY2(drawn > posted.imageSize.width() * 4, qPrintable(QString::number(drawn)));
    QVERIFY(spinUntil([&] { return app->session().phase() == Phase::ready(); }, 10s));
    // Two seconds less a margin; a message wiped by an immediate status load would have lasted far
    // less.
    QVERIFY2(lasted >= 1500, qPrintable(QString::number(lasted)));
    m_retired.push_back(std::move(app));
}

void TestAppSession::quitCancelsTheBuildThenStops_data() {
    QTest::addColumn<QString>("state");
    QTest::addColumn<QStringList>("commands");
    QTest::addRow("queued") << u"queued"_qs << QStringList{u"cancel"_qs, u"stop"_qs};
    QTest::addRow("building") << u"building"_qs << QStringList{u"cancel"_qs, u"stop"_qs};
    QTest::addRow("previewing") << u"ready"_qs << QStringList{u"stop"_qs};
}

void TestAppSession::quitCancelsTheBuildThenStops() {
    QFETCH(QString, state);
    QFETCH(QStringList, commands);
    m_host->setStatusReplies({myJob(state)});
    auto app = std::make_unique<TessikVekApp>();
    // The job has to be known before quit(): its state decides whether a cancel goes ahead of the
    // stop.
    app->session().refresh();
    QVERIFY(spinUntil([&] { return app->session().myJob().has_value(); }));
    app->quit();
    QVERIFY(spinUntil([&] { return m_host->finishedCount(u"stop"_qs) == 1; }));
    QStringList sent;
    // Status requests are left out, as their number depends on timing; the other commands must
    // match in order.
    for (const QStringList& run : m_host->runs())
        if (run.value(0) != u"status"_qs)
            sent << run.value(0);
    QCOMPARE(sent, commands);
    QVERIFY(app->session().hasEnded());
    m_retired.push_back(std::move(app));
}

QTEST_MAIN(TestAppSession)
#include "tst_appsession.moc"
