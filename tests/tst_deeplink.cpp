/*
 * Checks how VekDeepLink reads the app's links: branch() takes the branch from a preview link and
 * join() takes an invitation from a join link, and both return an empty optional for a link they
 * do not accept. Tables of links drive the two tests, and the join test also hands its links to
 * branch(), so that one kind is not taken for the other. The last test covers VekDeepLinkRouter,
 * one shared object that passes a delivered URL to the handler set at that moment.
 */
#include "session/VekDeepLink.h"
#include "session/VekDeepLinkRouter.h"

#include <QtTest>

Q_DECLARE_METATYPE(JoinInvitation)

class TestDeepLink : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void branchFromLink_data();
    void branchFromLink();
    void joinFromLink_data();
    void joinFromLink();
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
    // This decodes to --upload-pack. A check of the encoded text would miss the leading dash, and
    // a name that starts with one can be taken for an option by a command.
    QTest::addRow("encoded option word")
        << u"tessik-vek://preview?branch=%2D%2Dupload-pack"_qs << QString();
    // Without the two slashes, preview is the URL's path and the host is empty.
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
    // An empty column expects no value at all, so a found but empty name fails too; value_or keeps
    // the message valid when nothing was found.
    if (branch.isEmpty())
        QVERIFY2(!found, qPrintable(found.value_or(QString())));
    else
        QCOMPARE(found, std::optional<QString>(branch));
}

namespace {
// Four times 16 hex digits give the 64 that a SHA-256 digest takes.
const QString kPin = u"sha256:"_qs + u"0123456789abcdef"_qs.repeated(4);
const QString kRelay = u"https%3A%2F%2Frelay.example.com%3A8443"_qs;

QString joinLink(const QString& query) {
    return u"tessik-vek://join?"_qs + query;
}
} // namespace

void TestDeepLink::joinFromLink_data() {
    QTest::addColumn<QString>("link");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<JoinInvitation>("invitation");

    const JoinInvitation full{u"https://relay.example.com:8443"_qs, u"ABCD-EFGH-JK23"_qs, kPin,
                              QString()};
    // One arg() call with both values fills the markers in a single pass. Chained calls would take
    // the %2 of each %2F in the inserted relay for the pin's marker.
    QTest::addRow("relay, code and pin")
        << joinLink(u"relay=%1&code=ABCD-EFGH-JK23&pin=%2"_qs.arg(kRelay, kPin)) << true << full;
    QTest::addRow("pin with its colon encoded")
        << joinLink(u"relay=%1&code=ABCD-EFGH-JK23&pin=%2"_qs.arg(
               kRelay, QString(kPin).replace(u':', u"%3A"_qs)))
        << true << full;
    QTest::addRow("items in another order, unknown ones ignored")
        << joinLink(u"x=1&pin=%2&code=ABCD-EFGH-JK23&relay=%1"_qs.arg(kRelay, kPin)) << true
        << full;
    // Leaving the pin out gives an empty one, whereas a pin item with an empty value is refused
    // below. The relay's trailing slash is kept.
    QTest::addRow("no pin: the system's trust decides")
        << joinLink(u"relay=http%3A%2F%2F127.0.0.1%3A8080%2F&code=MNPQ"_qs) << true
        << JoinInvitation{u"http://127.0.0.1:8080/"_qs, u"MNPQ"_qs, QString(), QString()};
    // arg() with one value fills the lowest marker, %1, so the %20 in the name is left for the URL
    // to decode.
    QTest::addRow("with the teammate's name")
        << joinLink(u"relay=%1&code=ABCD&name=Ann%20Lee"_qs.arg(kRelay)) << true
        << JoinInvitation{full.relay, u"ABCD"_qs, QString(), u"Ann Lee"_qs};

    const auto invalid = [](const char* name, const QString& link) {
        QTest::addRow("%s", name) << link << false << JoinInvitation{};
    };
    invalid("preview host", u"tessik-vek://preview?relay=%1&code=ABCD"_qs.arg(kRelay));
    invalid("other scheme", u"https://join?relay=%1&code=ABCD"_qs.arg(kRelay));
    invalid("no host", u"tessik-vek:join?relay=%1&code=ABCD"_qs.arg(kRelay));
    invalid("no query", u"tessik-vek://join"_qs);
    invalid("no relay", joinLink(u"code=ABCD"_qs));
    invalid("no code", joinLink(u"relay=%1"_qs.arg(kRelay)));
    // arg() fills both markers with the same value, so a repeated item is refused even when the
    // copies agree, unlike in a preview link, where the first branch wins.
    invalid("relay twice", joinLink(u"relay=%1&relay=%1&code=ABCD"_qs.arg(kRelay)));
    invalid("code twice", joinLink(u"relay=%1&code=ABCD&code=EFGH"_qs.arg(kRelay)));
    invalid("pin twice", joinLink(u"relay=%1&code=ABCD&pin=%2&pin=%2"_qs.arg(kRelay, kPin)));
    invalid("relay of another scheme", joinLink(u"relay=ftp%3A%2F%2Fh&code=ABCD"_qs));
    invalid("relay scheme in upper case", joinLink(u"relay=HTTPS%3A%2F%2Fh&code=ABCD"_qs));
    invalid("relay without host", joinLink(u"relay=https%3A%2F%2F&code=ABCD"_qs));
    // %40 decodes to @, which turns the familiar relay name into the user part and makes the name
    // after it the real host.
    invalid("relay with a user in front of the host",
            joinLink(u"relay=https%3A%2F%2Frelay.example.com%40evil.example&code=ABCD"_qs));
    invalid("relay with a query", joinLink(u"relay=https%3A%2F%2Fh%2F%3Fa%3Db&code=ABCD"_qs));
    invalid("relay as a bare name", joinLink(u"relay=relay.example.com&code=ABCD"_qs));
    invalid("code with a letter outside the alphabet",
            joinLink(u"relay=%1&code=ABCO"_qs.arg(kRelay)));
    invalid("code in lower case", joinLink(u"relay=%1&code=abcd"_qs.arg(kRelay)));
    // A dash may stand only singly between characters, as in ABCD-EFGH-JK23.
    invalid("code with a double dash", joinLink(u"relay=%1&code=AB--CD"_qs.arg(kRelay)));
    invalid("code with a trailing dash", joinLink(u"relay=%1&code=ABCD-"_qs.arg(kRelay)));
    invalid("code with a blank", joinLink(u"relay=%1&code=AB%20CD"_qs.arg(kRelay)));
    invalid("empty code", joinLink(u"relay=%1&code="_qs.arg(kRelay)));
    invalid("pin in upper case",
            joinLink(u"relay=%1&code=ABCD&pin=%2"_qs.arg(kRelay, kPin.toUpper())));
    invalid("pin cut short",
            joinLink(u"relay=%1&code=ABCD&pin=%2"_qs.arg(kRelay, kPin.chopped(1))));
    invalid("empty pin", joinLink(u"relay=%1&code=ABCD&pin="_qs.arg(kRelay)));
    invalid("name with a line break",
            joinLink(u"relay=%1&code=ABCD&name=Ann%0ALee"_qs.arg(kRelay)));
    invalid("blank name", joinLink(u"relay=%1&code=ABCD&name=%20"_qs.arg(kRelay)));
}

void TestDeepLink::joinFromLink() {
    QFETCH(QString, link);
    QFETCH(bool, valid);
    QFETCH(JoinInvitation, invitation);
    const QUrl url(link);
    const std::optional<JoinInvitation> found = VekDeepLink::join(url);
    // QCOMPARE returns from the test on a mismatch, so found is dereferenced below only when it
    // holds a value.
    QCOMPARE(found.has_value(), valid);
    if (valid)
        QCOMPARE(*found, invitation);
    // Join links never pass for preview links.
    QVERIFY(!VekDeepLink::branch(url));
}

void TestDeepLink::routerDropsLinksWithoutHandler() {
    auto& router = VekDeepLinkRouter::shared();
    QCOMPARE(&router, &VekDeepLinkRouter::shared());
    router.handler = nullptr;
    router.deliver(QUrl(u"tessik-vek://preview?branch=main"_qs)); // nothing to call, no crash
    QList<QUrl> received;
    router.handler = [&](const QUrl& url) { received << url; };
    router.deliver(QUrl(u"tessik-vek://preview?branch=main"_qs));
    // The link delivered without a handler had the same URL, so exactly one entry shows that it
    // was dropped and not kept until a handler came.
    QCOMPARE(received, QList<QUrl>{QUrl(u"tessik-vek://preview?branch=main"_qs)});
    // The router outlives this test, and the handler refers to the local received, so it must not
    // stay set.
    router.handler = nullptr;
}

QTEST_GUILESS_MAIN(TestDeepLink)
#include "tst_deeplink.moc"
