#include "core/VekSettings.h"
#include "session/JoinOffer.h"
#include "session/VekDeepLinkRouter.h"
#include "tests/support/CoroTest.h"
#include "tests/support/SessionRig.h"
#include "tests/support/SettingsFile.h"
#include "tests/support/TestRelay.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>
#include <QUrlQuery>
#include <QtTest>

using namespace std::chrono_literals;
using Phase = PreviewSession::Phase;

namespace {
const QString kMe = u"Ana Lu"_qs;
// Sixteen hex digits repeated four times give 64, the length of a SHA-256 digest.
const QString kPin = u"sha256:"_qs + u"0123456789abcdef"_qs.repeated(4);

// Without a pin the query item is left out altogether, so the link differs from one that carries
// an empty pin.
QUrl joinLink(const QUrl& relay, const QString& code, const QString& pin = {}) {
    QUrlQuery query;
    query.addQueryItem(u"relay"_qs, relay.toString());
    query.addQueryItem(u"code"_qs, code);
    if (!pin.isEmpty())
        query.addQueryItem(u"pin"_qs, pin);
    QUrl link(u"tessik-vek://join"_qs);
    link.setQuery(query);
    return link;
}
} // namespace

/// Join links in the session: they wait for the user's answer, and only a confirmed one points
/// the app at its relay.
class TestJoinOffer : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void cleanupTestCase();
    void linkWaitsForConfirmationThenJoins();
    void declinedLinkChangesNothing();
    void invalidOrRefusedLinksShowWhy_data();
    void invalidOrRefusedLinksShowWhy();

private:
    std::unique_ptr<SessionRig> m_rig;
    std::vector<std::unique_ptr<SessionRig>> m_graveyard;
};

// A failed check returns from its test at once and skips the retire at its end, so m_rig may still
// be set here.
void TestJoinOffer::cleanupTestCase() {
    SessionRig::retire(std::move(m_rig), m_graveyard);
    SessionRig::drain();
}

void TestJoinOffer::linkWaitsForConfirmationThenJoins() {
    m_rig = std::make_unique<SessionRig>(kMe);
    TestRelay relay;
    relay.acceptInvitations(u"Ann"_qs);
    auto session = m_rig->makeSession();
    // The router is shared by all tests in the process, so it must point at this session before a
    // link is delivered.
    VekDeepLinkRouter::shared().routeTo(*session);
    JoinOffer& offer = session->joinOffer();

    // A first link is replaced by the one that follows it.
    VekDeepLinkRouter::shared().deliver(joinLink(u"https://elsewhere.example"_qs, u"MNPQ"_qs));
    VekDeepLinkRouter::shared().deliver(joinLink(relay.url(), u"ABCD-EFGH"_qs, kPin));
    QVERIFY(offer.invitation());
    QCOMPARE(offer.invitation()->relay, relay.url().toString());
    QCOMPARE(offer.invitation()->code, u"ABCD-EFGH"_qs);
    QCOMPARE(offer.invitation()->certificatePin, kPin);
    QCOMPARE(offer.teammate(), kMe); // the link names nobody: the name this computer goes by

    // Until the user answers, commands still go to the build host over SSH.
    session->refresh();
    // Waiting for a status run on the host proves that the refresh took the SSH path; only after
    // that do the two checks for no relay traffic and no stored address say something.
    QVERIFY(spinUntil([&] { return m_rig->host.runCount(u"status"_qs) > 0; }));
    QVERIFY(relay.redeemRequests().isEmpty());
    QVERIFY(!vekSettings()->contains(SettingsKey::relayURL));

    // Counted before confirming, so that the comparison at the end shows that joining caused no
    // further status run over SSH.
    const int sshRuns = m_rig->host.runCount(u"status"_qs);
    offer.confirm();
    QVERIFY(offer.joining());
    // The first command through the relay comes after the code is redeemed, so waiting for it, and
    // not just for the redeem request, lets the settings be checked without a race.
    QVERIFY(spinUntil([&] { return !relay.rpcExchanges().isEmpty(); }));
    QCOMPARE(relay.redeemRequests().size(), 1);
    QCOMPARE(QJsonDocument::fromJson(relay.redeemRequests().first().body)
                 .object()
                 .value(u"code"_qs)
                 .toString(),
             u"ABCD-EFGH"_qs);
    QCOMPARE(vekSettings()->value(SettingsKey::relayURL).toString(), relay.url().toString());
    // The pin came with the link and stays with the relay address.
    QCOMPARE(vekSettings()->value(SettingsKey::relayCertificatePin).toString(), kPin);
    // The name the relay gives for the invitation replaces the local one: Ana Lu becomes Ann.
    QCOMPARE(vekSettings()->value(SettingsKey::teammate).toString(), u"Ann"_qs);
    QVERIFY(!offer.invitation());
    QVERIFY(!offer.joining());
    QCOMPARE(m_rig->host.runCount(u"status"_qs), sshRuns);
    SessionRig::retire(std::move(m_rig), m_graveyard);
}

void TestJoinOffer::declinedLinkChangesNothing() {
    m_rig = std::make_unique<SessionRig>(kMe);
    TestRelay relay;
    relay.acceptInvitations(u"Ann"_qs);
    auto session = m_rig->makeSession();
    VekDeepLinkRouter::shared().routeTo(*session);
    // One signal is expected for the link's arrival and a second for its removal, which is what a
    // view needs to show and hide its question.
    QSignalSpy changed(&session->joinOffer(), &JoinOffer::invitationChanged);
    VekDeepLinkRouter::shared().deliver(joinLink(relay.url(), u"ABCD"_qs));
    QCOMPARE(changed.size(), 1);
    session->joinOffer().decline();
    QCOMPARE(changed.size(), 2);
    QVERIFY(!session->joinOffer().invitation());
    session->joinOffer().confirm(); // nothing left to confirm
    QVERIFY(!session->joinOffer().joining());
    // A full refresh after the decline gives a stray join time to show up before the relay is
    // checked for requests.
    session->refresh();
    QVERIFY(spinUntil([&] { return m_rig->host.runCount(u"status"_qs) > 0; }));
    QVERIFY(relay.redeemRequests().isEmpty());
    QVERIFY(!vekSettings()->contains(SettingsKey::relayURL));
    SessionRig::retire(std::move(m_rig), m_graveyard);
}

void TestJoinOffer::invalidOrRefusedLinksShowWhy_data() {
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("pin");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("failure");
    // The relay would answer 200 here and in the next row, so the failure can only come from
    // checking the link itself.
    QTest::addRow("code outside the alphabet")
        << u"ABC0"_qs << QString() << 200 << u"Tessik Vek received an invalid join link."_qs;
    // Dropping two characters leaves 62 hex digits instead of 64.
    QTest::addRow("damaged pin") << u"ABCD"_qs << kPin.chopped(2) << 200
                                 << u"Tessik Vek received an invalid join link."_qs;
    QTest::addRow("invitation refused by the relay")
        << u"ABCD"_qs << QString() << 404 << u"That invitation is invalid or has expired."_qs;
}

void TestJoinOffer::invalidOrRefusedLinksShowWhy() {
    QFETCH(QString, code);
    QFETCH(QString, pin);
    QFETCH(int, status);
    QFETCH(QString, failure);
    m_rig = std::make_unique<SessionRig>(kMe);
    TestRelay relay;
    relay.acceptInvitations(u"Ann"_qs);
    // Set after acceptInvitations, so that the row's status is the one that stands.
    relay.redeem.status = status;
    auto session = m_rig->makeSession();
    VekDeepLinkRouter::shared().routeTo(*session);
    VekDeepLinkRouter::shared().deliver(joinLink(relay.url(), code, pin));
    // The refused invitation looks valid until the relay answers, so it fails only once it has
    // been confirmed.
    session->joinOffer().confirm();
    QVERIFY(spinUntil([&] { return session->phase().is(Phase::Kind::Failed); }));
    QCOMPARE(session->phase().failureText(), failure);
    // A failed invitation is not kept for another try, and its relay address is not stored.
    QVERIFY(!session->joinOffer().invitation());
    QVERIFY(!vekSettings()->contains(SettingsKey::relayURL));
    SessionRig::retire(std::move(m_rig), m_graveyard);
}

QTEST_GUILESS_MAIN(TestJoinOffer)
#include "tst_joinoffer.moc"
