/*
 * Runs the update check against a small HTTP server inside the test process. A test puts the feed
 * and the status to serve into m_feed and m_status, then builds an updater whose address callback
 * leads to that server. The answers arrive through the event loop, so the tests wait with runCoro,
 * spinUntil or a signal spy. What was really asked for is read from m_requests, which runs on
 * through the whole suite and is therefore compared with a value taken just before.
 */
#include "app/TessikUpdater.h"
#include "app/UpdateFeed.h"
#include "tests/support/CoroTest.h"
#include "tests/support/TestFiles.h"

#include <QHttpServer>
#include <QHttpServerResponse>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QtTest>

/// The update check: the feed's rules, the four outcomes, and the dialog's download button.
class TestUpdater : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void parsesFeed_data();
    void parsesFeed();
    void checks_data();
    void checks();
    void dialogOpensDownloadPageOnlyWhenAsked();
    void backgroundCheckRunsAtStartOnlyWithFeed();
    void redirectIsNotFollowed();
    void oneDialogAtATime();

private:
    QHttpServer m_server;
    // Stays 0 until initTestCase has the server listening, so an address must not be built before
    // that.
    quint16 m_port = 0;
    QByteArray m_feed;
    int m_status = 200;
    // Counts requests for /feed.json only; /moved.json leaves it alone, which is how a followed
    // redirect would show.
    int m_requests = 0;

    /// The test server's address of `name`.
    QString feedAddress(QStringView name) const;
};

QString TestUpdater::feedAddress(QStringView name) const {
    return QStringLiteral("http://127.0.0.1:%1/%2").arg(m_port).arg(name);
}

/// The update dialogs on screen.
static QList<QMessageBox*> updateDialogs() {
    QList<QMessageBox*> shown;
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        // A dialog that was closed may live on until it is deleted, so only visible ones count.
        if (widget->objectName() == QLatin1String("updateDialog") && widget->isVisible())
            shown << qobject_cast<QMessageBox*>(widget);
    }
    return shown;
}

void TestUpdater::initTestCase() {
    // The route reads m_feed and m_status when a request arrives, so each test can change them
    // without a new route.
    m_server.route(QStringLiteral("/feed.json"), [this] {
        ++m_requests;
        return QHttpServerResponse("application/json", m_feed,
                                   QHttpServerResponse::StatusCode(m_status));
    });
    // Sends the client on to the same feed under a name that is not allowed for plain http.
    m_server.route(QStringLiteral("/moved.json"), [this] {
        QHttpServerResponse moved(QHttpServerResponse::StatusCode::Found);
        moved.setHeader("Location",
                        QStringLiteral("http://localhost:%1/feed.json").arg(m_port).toUtf8());
        return moved;
    });
    // Port 0 lets the system choose a free one, so that test runs side by side do not collide. The
    // result is 0 if listening fails.
    m_port = m_server.listen(QHostAddress::LocalHost, 0);
    QVERIFY(m_port != 0);
}

void TestUpdater::parsesFeed_data() {
    QTest::addColumn<QByteArray>("document");
    QTest::addColumn<QString>("version"); // empty: not a feed

    // The tail shared by the rows about the version, so that the version alone decides whether
    // they parse.
    const QByteArray page = R"("url": "https://example.org/download")";
    QTest::addRow("feed") << R"({"version": "1.4.2", )" + page + "}" << u"1.4.2"_qs;
    QTest::addRow("version padded") << R"({"version": " 2.0 ", )" + page + "}" << u"2.0"_qs;
    // Plain http is accepted for a page on the loopback address; the next row has the same scheme
    // with another host and is refused.
    QTest::addRow("loopback http page")
        << QByteArray(R"({"version": "1.0", "url": "http://127.0.0.1:9/x"})") << u"1.0"_qs;
    QTest::addRow("plain http page")
        << QByteArray(R"({"version": "1.0", "url": "http://example.org/x"})") << QString();
    QTest::addRow("page that runs something")
        << QByteArray(R"({"version": "1.0", "url": "file:///usr/bin/xterm"})") << QString();
    QTest::addRow("no page") << QByteArray(R"({"version": "1.0"})") << QString();
    QTest::addRow("version with words") << R"({"version": "1.0-beta", )" + page + "}" << QString();
    // A JSON number is not turned into a version: it has to be a string.
    QTest::addRow("version a number") << R"({"version": 2, )" + page + "}" << QString();
    QTest::addRow("not an object") << QByteArray(R"(["1.0"])") << QString();
    QTest::addRow("not json") << QByteArray("<html>moved</html>") << QString();
    // The padding alone is as long as the limit, so the document is over it. All else in it is
    // valid, which leaves the size as the only reason to refuse it.
    QTest::addRow("too large") << R"({"version": "1.0", )" + page + ", \"pad\": \"" +
                                      QByteArray(UpdateFeed::maximumSize, 'x') + "\"}"
                               << QString();
}

void TestUpdater::parsesFeed() {
    QFETCH(QByteArray, document);
    QFETCH(QString, version);
    const std::optional<UpdateFeed> feed = UpdateFeed::parse(document);
    // A row with an empty version expects no feed at all, and the feed is only looked into if
    // there is one.
    QCOMPARE(feed.has_value(), !version.isEmpty());
    if (feed)
        QCOMPARE(feed->version, QVersionNumber::fromString(version));
}

void TestUpdater::checks_data() {
    QTest::addColumn<QString>("address"); // "%1" stands for the test server's port
    QTest::addColumn<QByteArray>("feed");
    QTest::addColumn<int>("status");
    QTest::addColumn<int>("result");
    // A * matches any run of characters; everything else is compared literally and the whole text
    // has to match.
    QTest::addColumn<QString>("text");

    const QString served = QStringLiteral("http://127.0.0.1:%1/feed.json");
    const QByteArray newer = R"({"version": "0.3.0", "url": "https://example.org/get"})";
    using R = UpdateCheck::Result;
    QTest::addRow("up to date") << served
                                << QByteArray(R"({"version": "0.1.0", "url": "https://e.org/"})")
                                << 200 << int(R::UpToDate)
                                << u"Tessik Vek 0.1.0 is the latest version."_qs;
    // An older version in the feed counts as up to date, so nobody is offered a step back.
    QTest::addRow("older feed") << served
                                << QByteArray(R"({"version": "0.0.9", "url": "https://e.org/"})")
                                << 200 << int(R::UpToDate) << u"*latest version*"_qs;
    QTest::addRow("newer") << served << newer << 200 << int(R::NewerVersion)
                           << u"Tessik Vek 0.3.0 is available. You have version 0.1.0."_qs;
    QTest::addRow("no feed") << QString() << newer << 200 << int(R::NoFeed)
                             << u"Update checks are not set up.*updateFeedURL*"_qs;
    QTest::addRow("server error") << served << newer << 500 << int(R::Unreachable)
                                  << u"Tessik Vek could not check for updates.*"_qs;
    QTest::addRow("unreadable") << served << QByteArray("{") << 200 << int(R::Unreachable)
                                << u"*could not be understood."_qs;
    // The port is filled in here, so checks() finds no %1 left to replace and the address keeps a
    // port without a listener.
    QTest::addRow("nobody listens")
        << QStringLiteral("http://127.0.0.1:%1/feed.json").arg(freeLoopbackPort()) << newer << 200
        << int(R::Unreachable) << u"*"_qs;
    QTest::addRow("plain http elsewhere")
        << QStringLiteral("http://localhost:%1/feed.json") << newer << 200 << int(R::Unreachable)
        << u"*must start with https://."_qs;
}

void TestUpdater::checks() {
    QFETCH(QString, address);
    QFETCH(QByteArray, feed);
    QFETCH(int, status);
    QFETCH(int, result);
    QFETCH(QString, text);
    m_feed = feed;
    m_status = status;
    const int before = m_requests;
    // Two rows have no %1, and arg() would log a warning for them.
    if (address.contains(QLatin1String("%1")))
        address = address.arg(m_port);
    TessikUpdater updater(
        QVersionNumber(0, 1, 0), [](const QUrl&) {}, [address] { return address; });
    const auto outcome = runCoro(updater.check());
    // The check itself succeeds in every row: a server error or a bad feed comes back as a result
    // and not as a failed coroutine.
    QVERIFY(outcome.succeeded());
    QCOMPARE(int(outcome.value->result), result);
    const QString described = updater.describe(*outcome.value);
    // Escaping comes first and turns * into \*, which then becomes .* for the match. The other way
    // round the new .* would be escaped too and match only itself.
    const QString pattern =
        QRegularExpression::escape(text).replace(QLatin1String("\\*"), QLatin1String(".*"));
    QVERIFY2(QRegularExpression(QRegularExpression::anchoredPattern(pattern))
                 .match(described)
                 .hasMatch(),
             qPrintable(described));
    // Only an allowed address is ever asked.
    if (address.isEmpty() || address.contains(QLatin1String("localhost")))
        QCOMPARE(m_requests, before);
}

void TestUpdater::dialogOpensDownloadPageOnlyWhenAsked() {
    m_feed = R"({"version": "9.0", "url": "https://example.org/get"})";
    m_status = 200;
    QList<QUrl> opened;
    const QString address = feedAddress(u"feed.json");
    TessikUpdater updater(
        QVersionNumber(0, 1, 0), [&](const QUrl& url) { opened << url; },
        [address] { return address; });
    updater.checkInteractively();
    QMessageBox* box = nullptr;
    // checkInteractively does not wait for the feed, so the event loop has to run until the dialog
    // is up.
    QVERIFY(spinUntil([&] {
        const QList<QMessageBox*> shown = updateDialogs();
        box = shown.isEmpty() ? nullptr : shown.last();
        return box != nullptr;
    }));
    QVERIFY(box->text().contains(QLatin1String("9.0")));
    QVERIFY(opened.isEmpty());
    QPushButton* download = nullptr;
    for (QAbstractButton* button : box->buttons()) {
        // The button is found by its label, so a new wording has to be changed here as well.
        if (button->text() == QLatin1String("Open Download Page"))
            download = qobject_cast<QPushButton*>(button);
    }
    QVERIFY(download);
    download->click();
    QCOMPARE(opened, QList<QUrl>{QUrl(QStringLiteral("https://example.org/get"))});
}

void TestUpdater::backgroundCheckRunsAtStartOnlyWithFeed() {
    m_feed = R"({"version": "9.0", "url": "https://example.org/get"})";
    m_status = 200;
    // Empty while the first updater starts. Both updaters read it through a reference, so it can
    // be filled in later for the second one.
    QString address;
    TessikUpdater updater(
        QVersionNumber(0, 1, 0), [](const QUrl&) {}, [&] { return address; });
    QSignalSpy found(&updater, &TessikUpdater::newerVersionFound);
    const int before = m_requests;
    updater.start();

    // The next updater's check is the only request the feed sees: one of the first would have
    // come before it.
    address = feedAddress(u"feed.json");
    TessikUpdater configured(
        QVersionNumber(0, 1, 0), [](const QUrl&) {}, [&] { return address; });
    QSignalSpy configuredFound(&configured, &TessikUpdater::newerVersionFound);
    configured.start();
    QVERIFY(configuredFound.wait(5000));
    QCOMPARE(configured.available()->version, QVersionNumber(9, 0));
    // One request in all: the second updater's own. A late one from the first would make it two.
    QCOMPARE(m_requests, before + 1);
    QCOMPARE(found.count(), 0);
}

void TestUpdater::redirectIsNotFollowed() {
    m_feed = R"({"version": "9.0", "url": "https://example.org/get"})";
    m_status = 200;
    const QString address = feedAddress(u"moved.json");
    TessikUpdater updater(
        QVersionNumber(0, 1, 0), [](const QUrl&) {}, [address] { return address; });
    const int before = m_requests;
    const auto outcome = runCoro(updater.check());
    QVERIFY(outcome.succeeded());
    QCOMPARE(int(outcome.value->result), int(UpdateCheck::Result::Unreachable));
    // The result alone could also come from a dead server, so the problem must name the redirect.
    QVERIFY2(outcome.value->problem.contains(u"redirects"_qs), qPrintable(outcome.value->problem));
    QCOMPARE(m_requests, before);
}

void TestUpdater::oneDialogAtATime() {
    // The feed has the running version, so this also shows that a check asked for by hand gets a
    // dialog when there is nothing new.
    m_feed = R"({"version": "0.1.0", "url": "https://example.org/get"})";
    m_status = 200;
    const QString address = feedAddress(u"feed.json");
    TessikUpdater updater(
        QVersionNumber(0, 1, 0), [](const QUrl&) {}, [address] { return address; });
    QSignalSpy checked(&updater, &TessikUpdater::checked);
    updater.checkInteractively();
    QVERIFY(spinUntil([&] { return updateDialogs().size() == 1; }));
    // Asked again while the answer is on screen: no second check, no second dialog.
    updater.checkInteractively();
    // A second check would emit checked within this time, so running into the timeout is the
    // outcome wanted.
    QVERIFY(!checked.wait(300));
    QCOMPARE(updateDialogs().size(), 1);
    QCOMPARE(checked.count(), 1);
    updateDialogs().first()->close();
    // The next request is only made once the dialog is gone, as an open one would swallow it like
    // the one before.
    QVERIFY(spinUntil([&] { return updateDialogs().isEmpty(); }));
    updater.checkInteractively();
    QVERIFY(spinUntil([&] { return updateDialogs().size() == 1; }));
    QCOMPARE(checked.count(), 2);
    updateDialogs().first()->close();
}

QTEST_MAIN(TestUpdater)
#include "tst_updater.moc"
