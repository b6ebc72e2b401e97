/*
 * Drives the join question through a JoinOffer, with a local relay at the other end. Each offer
 * makes the widget visible and fills its labels; declining hides it without a request, while
 * joining sends exactly one and hides it when the relay has answered.
 */
#include "app/JoinConfirmation.h"
#include "core/VekSettings.h"
#include "tests/support/MemorySecretStore.h"
#include "relayclient/RelayCredentials.h"
#include "session/JoinOffer.h"
#include "tests/support/TestRelay.h"

#include <QLabel>
#include <QPushButton>
#include <QtTest>

/// The panel's question for a join link.
class TestJoinConfirmation : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void showsTheLinkAsTextAndTakesTheAnswer();
};

void TestJoinConfirmation::showsTheLinkAsTextAndTakesTheAnswer() {
    MemorySecretStore store;
    VekSettings settings;
    RelayCredentials credentials(store, settings);
    JoinOffer offer(credentials);
    QWidget panel;
    // The panel owns the question. It is declared after the offer, so it is destroyed first and
    // the question never outlives the offer it refers to.
    auto* question = new JoinConfirmation(offer, &panel);
    // A child widget is visible only if its parent is, so the panel must be shown for the
    // visibility checks to mean anything.
    panel.show();
    QVERIFY(QTest::qWaitForWindowExposed(&panel));
    QVERIFY(!question->isVisible());

    // What a link names is shown as written, never read as markup.
    TestRelay relay;
    // With 403 the later join is refused, so the question has to close on failure too.
    relay.redeem.status = 403;
    offer.offer({relay.url().toString(), u"ABCD"_qs, QString(), u"<b>Ann</b>"_qs}, u"Tess"_qs);
    QVERIFY(question->isVisible());
    auto* relayLabel = question->findChild<QLabel*>(u"joinRelay"_qs);
    auto* teammate = question->findChild<QLabel*>(u"joinTeammate"_qs);
    QCOMPARE(relayLabel->text(), u"Relay: "_qs + relay.url().toString());
    QCOMPARE(teammate->text(), u"Teammate: <b>Ann</b>"_qs);
    QCOMPARE(teammate->textFormat(), Qt::PlainText);
    auto* join = question->findChild<QPushButton*>(u"joinButton"_qs);
    auto* decline = question->findChild<QPushButton*>(u"joinDeclineButton"_qs);
    QVERIFY(join->hasFocus());

    decline->click();
    QVERIFY(!question->isVisible());
    QVERIFY(relay.redeemRequests().isEmpty());

    offer.offer({relay.url().toString(), u"EFGH"_qs, QString(), QString()}, u"Tess"_qs);
    // This link names nobody, so the label falls back to the second argument.
    QCOMPARE(teammate->text(), u"Teammate: Tess"_qs);
    join->click();
    // Checked before the event loop runs again, while the request is still open: neither button
    // can then be clicked a second time.
    QVERIFY(!join->isEnabled() && !decline->isEnabled());
    QTRY_VERIFY(!question->isVisible());
    QCOMPARE(relay.redeemRequests().size(), 1);
}

QTEST_MAIN(TestJoinConfirmation)
#include "tst_joinconfirmation.moc"
