#include "VekDeepLink.h"
#include "VekDeepLinkRouter.h"

#include <QtTest>

class TestDeepLink : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void branchFromLink_data();
    void branchFromLink();
    void routerDropsLinksWithoutHandler();
};

void TestDeepLink::branchFromLink_data() {
    QTest::addColumn<QString>("link");
    QTest::addColumn<QString>("branch"); // empty: no branch
    QTest::addRow("plain") << u"tessik-vek://preview?branch=main"_qs << u"main"_qs;
    QTest::addRow("percent-decoded before validation")
        << u"tessik-vek://preview?branch=feature%2Flogin"_qs << u"feature/login"_qs;
    QTest::addRow("path and fragment ignored")
        << u"tessik-vek://preview/any/path?branch=main#top"_qs << u"main"_qs;
    QTest::addRow("first branch item wins")
        << u"tessik-vek://preview?x=1&branch=a&branch=b"_qs << u"a"_qs;
    QTest::addRow("valueless first item ends the search")
        << u"tessik-vek://preview?branch&branch=b"_qs << QString();
    QTest::addRow("empty value") << u"tessik-vek://preview?branch="_qs << QString();
    QTest::addRow("leading dash") << u"tessik-vek://preview?branch=-x"_qs << QString();
    QTest::addRow("encoded space is not a branch character")
        << u"tessik-vek://preview?branch=a%20b"_qs << QString();
    QTest::addRow("encoded option word")
        << u"tessik-vek://preview?branch=%2D%2Dupload-pack"_qs << QString();
    QTest::addRow("no host") << u"tessik-vek:preview?branch=main"_qs << QString();
    QTest::addRow("other host") << u"tessik-vek://build?branch=main"_qs << QString();
    QTest::addRow("other scheme") << u"https://preview?branch=main"_qs << QString();
    QTest::addRow("no query") << u"tessik-vek://preview"_qs << QString();
    QTest::addRow("no branch item") << u"tessik-vek://preview?name=main"_qs << QString();
    QTest::addRow("branch name is case-sensitive")
        << u"tessik-vek://preview?Branch=main"_qs << QString();
}

void TestDeepLink::branchFromLink() {
    QFETCH(QString, link);
    QFETCH(QString, branch);
    const std::optional<QString> found = VekDeepLink::branch(QUrl(link));
    if (branch.isEmpty())
        QVERIFY2(!found, qPrintable(found.value_or(QString())));
    else
        QCOMPARE(found, std::optional<QString>(branch));
}

void TestDeepLink::routerDropsLinksWithoutHandler() {
    auto& router = VekDeepLinkRouter::shared();
    QCOMPARE(&router, &VekDeepLinkRouter::shared());
    router.handler = nullptr;
    router.deliver(QUrl(u"tessik-vek://preview?branch=main"_qs)); // nothing to call, no crash
    QList<QUrl> received;
    router.handler = [&](const QUrl& url) { received << url; };
    router.deliver(QUrl(u"tessik-vek://preview?branch=main"_qs));
    QCOMPARE(received, QList<QUrl>{QUrl(u"tessik-vek://preview?branch=main"_qs)});
    router.handler = nullptr;
}

QTEST_GUILESS_MAIN(TestDeepLink)
#include "tst_deeplink.moc"
