/*
 * Works out certificate pins and checks that the three ways of talking to the relay (RPC, tunnel
 * and redemption) are held to them. Data-driven tests cover the pin's calculation, damaged DER
 * input and the pin's text format. The largest test runs each channel against a TlsRecorder
 * serving a chosen certificate, then compares the failure text and the bytes that arrived. The
 * generated certificates come from initTestCase(), which has to succeed first because data
 * functions and tests both read them. Settings are emptied before each test, so a stored pin does
 * not carry over.
 */
#include "core/VekSettings.h"
#include "relayclient/CertificatePin.h"
#include "relayclient/ConfiguredRelayRoute.h"
#include "tests/support/MemorySecretStore.h"
#include "relayclient/RelayCredentials.h"
#include "relayclient/RelayError.h"
#include "relayclient/RelayLocalProxy.h"
#include "relayclient/RelayPinCheck.h"
#include "relayclient/RelayTransport.h"
#include "tests/support/CoroTest.h"
#include "tests/support/SettingsFile.h"
#include "tests/support/TestCertificate.h"
#include "tests/support/TlsRecorder.h"

#include <QFile>
#include <QScopeGuard>
#include <QSettings>
#include <QSslConfiguration>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

using namespace std::chrono_literals;

namespace {
const QString kToken = u"team-device-credential-0001"_qs;
const QString kCode = u"ABCD-EFGH-JKMN"_qs;

// An unreadable file gives an empty array, so a missing fixture becomes a null certificate. The
// rows that use a fixture then fail on the comparison, since a null certificate has no pin or key.
QByteArray readFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QSslCertificate fixture(const QString& name) {
    return QSslCertificate(readFile(QStringLiteral(VEK_TEST_DATA "/certificates/") + name),
                           QSsl::Pem);
}

} // namespace

// The channel decides which secret is at stake: Rpc and Tunnel carry the device credential,
// Redemption carries the invitation code.
enum class Channel { Rpc, Tunnel, Redemption };
// CertificateChanged and Refused both mean that the relay received nothing; they differ in whether
// the failure is the changed-certificate message.
enum class Expect { Delivered, CertificateChanged, Refused };
Q_DECLARE_METATYPE(Channel)
Q_DECLARE_METATYPE(Expect)

/// The relay certificate pin: how it is worked out, and that every TLS connection to the
/// relay is held to it before anything is sent.
class TestRelayPin : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();

    void pinOfCertificate_data();
    void pinOfCertificate();
    void damagedCertificatesHaveNoKey_data();
    void damagedCertificatesHaveNoKey();
    void pinFormat_data();
    void pinFormat();
    void everyConnectionIsHeldToThePin_data();
    void everyConnectionIsHeldToThePin();
    void pinIsStoredWithTheRelayAddress();

private:
    /// Runs one exchange of `channel` against `relay` with `pin`; its failure text, if any.
    QString exchange(Channel channel, const TlsRecorder& relay, const QString& pin);

    // Declared before the certificates, so the directory with their files is removed only after
    // they are gone.
    QTemporaryDir m_dir;
    // Set once in initTestCase(). m_relay and m_renamed share a key and therefore a pin, while
    // m_other must have a different one.
    TestCertificate m_relay;
    TestCertificate m_renamed;
    TestCertificate m_other;
};

void TestRelayPin::initTestCase() {
    // Has to come first, because m_renamed is made from this certificate's key file.
    m_relay = TestCertificate::make(m_dir.path(), u"relay"_qs);
    // The same key in a certificate for the relay's public name, as after a renewal.
    m_renamed = TestCertificate::make(m_dir.path(), u"renamed"_qs, u"DNS:relay.example.com"_qs,
                                      m_relay.keyPath);
    m_other = TestCertificate::make(m_dir.path(), u"other"_qs);
    QVERIFY(m_relay.isValid() && m_renamed.isValid() && m_other.isValid());
}

void TestRelayPin::init() {
    vekSettings()->clear();
}

void TestRelayPin::pinOfCertificate_data() {
    QTest::addColumn<QSslCertificate>("certificate");
    QTest::addColumn<QString>("pin");
    // Worked out with: openssl x509 -pubkey -noout | openssl pkey -pubin -outform DER | sha256
    const QString rsa =
        u"sha256:4a9bafa64ae47ae9fe6b9ca1b011f0f65e6062e45b4787fbb3058dc243800517"_qs;
    QTest::addRow("RSA") << fixture(u"rsa.pem"_qs) << rsa;
    // Expects the same pin as the row above: the pin depends on the public key alone, not on the
    // certificate's version or its other fields.
    QTest::addRow("version 1, no version field") << fixture(u"v1-rsa.pem"_qs) << rsa;
    QTest::addRow("Ed25519")
        << fixture(u"ed25519.pem"_qs)
        << u"sha256:a1845c0e6f7e32bdcae35dd85c480dfb917a3dd1ed5ba724f0791e17a8b51c1b"_qs;
    // This key is new in each run, so the expected pin cannot be a constant and comes from
    // opensslPin(), a calculation separate from CertificatePin::of().
    QTest::addRow("EC, made now") << m_relay.certificate() << m_relay.opensslPin();
    QTest::addRow("same key, other certificate") << m_renamed.certificate() << m_relay.opensslPin();
    QTest::addRow("no certificate") << QSslCertificate() << QString();
}

void TestRelayPin::pinOfCertificate() {
    QFETCH(QSslCertificate, certificate);
    QFETCH(QString, pin);
    QCOMPARE(CertificatePin::of(certificate), pin);
    // The empty string stands for "no certificate" and is not a well-formed pin itself, so the
    // format is checked only where a pin is expected.
    if (!pin.isEmpty())
        QVERIFY(CertificatePin::isWellFormed(pin));
}

void TestRelayPin::damagedCertificatesHaveNoKey_data() {
    QTest::addColumn<QByteArray>("der");
    const QByteArray good = fixture(u"rsa.pem"_qs).toDer();
    // The undamaged bytes must yield a key, or the rows below would pass without showing anything
    // about the damage.
    QVERIFY(!CertificatePin::subjectPublicKeyInfo(good).isEmpty());
    // The cut lies 60 bytes past the start of the first matching name, so the outer sequence's
    // length promises more bytes than are left.
    QTest::addRow("cut inside the key") << good.left(good.indexOf("relay.example.com") + 60);
    QTest::addRow("cut after the first byte") << good.left(1);
    QByteArray overlong = good;
    overlong[1] = char(0x84); // four length bytes: far more than there is
    // The three inserted bytes and the byte that already followed form the length, 0x7fffff00 or
    // slightly more. That is close to the largest signed 32-bit value.
    overlong.insert(2, QByteArray("\x7f\xff\xff", 3));
    QTest::addRow("length past the end") << overlong;
    // The literal is split because "\x03abc" would be read as one long hex escape. The size 5
    // counts the tag, the length and three content bytes.
    QTest::addRow("not a sequence") << QByteArray("\x04\x03"
                                                  "abc",
                                                  5);
    QTest::addRow("empty") << QByteArray();
}

void TestRelayPin::damagedCertificatesHaveNoKey() {
    QFETCH(QByteArray, der);
    QCOMPARE(CertificatePin::subjectPublicKeyInfo(der), QByteArray());
}

void TestRelayPin::pinFormat_data() {
    QTest::addColumn<QString>("pin");
    QTest::addColumn<bool>("wellFormed");
    // Sixteen digits repeated four times make 64, the length of a SHA-256 hash in hex.
    const QString hex = u"0123456789abcdef"_qs.repeated(4);
    QTest::addRow("lower-case hex") << u"sha256:"_qs + hex << true;
    QTest::addRow("upper-case hex") << u"sha256:"_qs + hex.toUpper() << false;
    QTest::addRow("upper-case prefix") << u"SHA256:"_qs + hex << false;
    QTest::addRow("63 digits") << u"sha256:"_qs + hex.chopped(1) << false;
    QTest::addRow("65 digits") << u"sha256:"_qs + hex + u'0' << false;
    // 63 digits plus the "g" make 64 characters again, so only the kind of character is wrong, not
    // the length.
    QTest::addRow("not hex") << u"sha256:"_qs + hex.chopped(1) + u'g' << false;
    QTest::addRow("blank after") << u"sha256:"_qs + hex + u' ' << false;
    QTest::addRow("no prefix") << hex << false;
    QTest::addRow("other hash") << u"sha1:"_qs + hex << false;
    QTest::addRow("empty") << QString() << false;
}

void TestRelayPin::pinFormat() {
    QFETCH(QString, pin);
    QFETCH(bool, wellFormed);
    QCOMPARE(CertificatePin::isWellFormed(pin), wellFormed);
}

QString TestRelayPin::exchange(Channel channel, const TlsRecorder& relay, const QString& pin) {
    // Redemption gets the pin as an argument of redeem(), with a store and settings that last for
    // this one call, so no stored credential plays a part.
    if (channel == Channel::Redemption) {
        MemorySecretStore store;
        VekSettings settings;
        RelayCredentials credentials(store, settings);
        credentials.requestTimeout = 10s;
        return runCoro(credentials.redeem(kCode, relay.url().toString(), pin)).failureText();
    }
    // The pin is given to the transport once; remote() uses it directly, and the tunnel gets it
    // through the request built below.
    const RelayTransport transport(relay.url(), kToken, 10s, {}, pin);
    if (channel == Channel::Rpc)
        return runCoro(RelayTransport(transport).remote({u"status"_qs})).failureText();

    RelayLocalProxy proxy(transport.request(u"/v1/tunnel"_qs, {{u"port"_qs, u"4000"_qs}}),
                          RelayTunnelSettings{});
    // Port 0 lets the system pick a free port, which serverPort() then reports.
    proxy.start(0);
    QTcpSocket local;
    local.connectToHost(QHostAddress::LocalHost, proxy.serverPort());
    // The tunnel ends either way: refused by the relay, or by its own handshake.
    spinUntil([&] { return relay.connections() > 0; });
    // The local socket closes when its tunnel has ended. Stopping the proxy before that would cut
    // the attempt short and could hide its failure.
    spinUntil([&] { return local.state() == QAbstractSocket::UnconnectedState; });
    proxy.stop();
    // What the preview's wait reports when the tunnels fail for good.
    if (const std::exception_ptr failure = proxy.failure()) {
        // An exception_ptr gives access to its text only by being thrown again. An exception of
        // another type would leave this function and fail the test.
        try {
            std::rethrow_exception(failure);
        } catch (const VekFailure& reported) {
            return reported.description();
        }
    }
    return {};
}

// Makes eight situations for each of three channels, 24 rows. With a well-formed pin the pin alone
// decides, and the system's trust neither helps nor hurts; without a pin the system's trust
// decides.
void TestRelayPin::everyConnectionIsHeldToThePin_data() {
    QTest::addColumn<Channel>("channel");
    QTest::addColumn<QString>("served");
    QTest::addColumn<bool>("systemTrusts");
    QTest::addColumn<QString>("pin");
    QTest::addColumn<Expect>("expect");

    const QString pin = m_relay.opensslPin();
    // Upper case changes both the prefix and the digits, so this pin is malformed although it
    // spells the right key's hash.
    const QString damaged = pin.toUpper();
    const struct {
        const char* name;
        Channel channel;
    } channels[] = {
        {"rpc", Channel::Rpc}, {"tunnel", Channel::Tunnel}, {"redemption", Channel::Redemption}};
    for (const auto& [name, channel] : channels) {
        // Starts a row with its channel filled in; the caller streams the other four values in the
        // order of the addColumn calls.
        const auto row = [&](const char* situation) -> QTestData& {
            return QTest::addRow("%s: %s", name, situation) << channel;
        };
        row("no pin, certificate the system does not trust")
            << u"relay"_qs << false << QString() << Expect::Refused;
        row("no pin, certificate the system trusts")
            << u"relay"_qs << true << QString() << Expect::Delivered;
        row("pinned, self-signed") << u"relay"_qs << false << pin << Expect::Delivered;
        row("pinned, trusted by the system too") << u"relay"_qs << true << pin << Expect::Delivered;
        row("pinned key in a certificate for another name")
            << u"renamed"_qs << false << pin << Expect::Delivered;
        row("another certificate") << u"other"_qs << false << pin << Expect::CertificateChanged;
        row("another certificate that the system trusts")
            << u"other"_qs << true << pin << Expect::CertificateChanged;
        // Redemption may turn a malformed pin down before connecting, while the other channels
        // connect and find that the served certificate does not match it.
        row("damaged pin") << u"relay"_qs << false << damaged
                           << (channel == Channel::Redemption ? Expect::Refused
                                                              : Expect::CertificateChanged);
    }
}

void TestRelayPin::everyConnectionIsHeldToThePin() {
    QFETCH(Channel, channel);
    QFETCH(QString, served);
    QFETCH(bool, systemTrusts);
    QFETCH(QString, pin);
    QFETCH(Expect, expect);

    const TestCertificate& certificate =
        served == u"renamed"_qs ? m_renamed : (served == u"other"_qs ? m_other : m_relay);
    TlsRecorder relay(certificate);
    // The optional keeps the returned object alive until the row ends, so it outlasts the
    // exchange, and stays empty in rows without system trust. The call inside decltype is not
    // evaluated.
    std::optional<decltype(trustAsTheSystemWould(QSslCertificate()))> trust;
    if (systemTrusts)
        trust.emplace(trustAsTheSystemWould(certificate.certificate()));

    const QString failure = exchange(channel, relay, pin);
    const QByteArray secret = channel == Channel::Redemption ? kCode.toUtf8() : kToken.toUtf8();
    const QString changed =
        RelayError::messageFor(RelayError::Category::CertificateChanged, QString());
    QCOMPARE(changed, u"The relay's certificate has changed. Ask your relay's owner for a new "
                      "invitation."_qs);
    switch (expect) {
    case Expect::Delivered:
        QVERIFY2(relay.received().contains(secret), relay.received().constData());
        // The exchange may still fail for another reason after its request has arrived, so only
        // the changed-certificate text is ruled out.
        QVERIFY(failure != changed);
        break;
    case Expect::CertificateChanged:
    case Expect::Refused:
        // The handshake was tried, and not one byte of the request reached the relay.
        if (pin != pin.toUpper() || channel != Channel::Redemption)
            QVERIFY(relay.connections() > 0);
        QCOMPARE(relay.received(), QByteArray());
        // Checks both directions: a changed certificate must give exactly this message, and a
        // plain refusal must not be reported as one.
        QCOMPARE(failure == changed, expect == Expect::CertificateChanged);
        break;
    }
}

// Follows a pin from save() through the settings to the configured route, then checks that address
// and pin are replaced together or not at all.
void TestRelayPin::pinIsStoredWithTheRelayAddress() {
    MemorySecretStore store;
    VekSettings settings;
    RelayCredentials credentials(store, settings);
    ConfiguredRelayRoute route(credentials);
    const QString pin = m_relay.opensslPin();

    QVERIFY(runCoro(credentials.save(u"https://relay.example.com"_qs, kToken, pin)).succeeded());
    QCOMPARE(vekSettings()->value(SettingsKey::relayCertificatePin).toString(), pin);
    auto relay = runCoro(route.configured());
    QVERIFY(relay.succeeded() && relay.value->has_value());
    QCOMPARE((*relay.value)->certificatePin, pin);
    // The pin travels with the request itself, so code that is handed just a request, as the
    // tunnel proxy is, can still apply it.
    QCOMPARE(
        RelayPinCheck::pin(
            RelayTransport((*relay.value)->url, kToken, 1s, {}, pin).request(u"/v1/tunnel"_qs)),
        pin);

    // A damaged pin is refused and changes nothing.
    const auto damaged =
        runCoro(credentials.save(u"https://other.example.com"_qs, kToken, pin.chopped(1)));
    // Without its last digit the pin has 63, which is malformed. The new address must not be
    // stored either, or it would be paired with the first relay's pin.
    QVERIFY(damaged.vekError().has_value());
    QCOMPARE(vekSettings()->value(SettingsKey::relayURL).toString(),
             u"https://relay.example.com"_qs);
    QCOMPARE(vekSettings()->value(SettingsKey::relayCertificatePin).toString(), pin);

    // Joining another relay without a pin leaves no pin of the old one behind.
    QVERIFY(runCoro(credentials.save(u"https://other.example.com"_qs, kToken)).succeeded());
    // The key itself must be gone, not merely hold an empty value.
    QVERIFY(!vekSettings()->contains(SettingsKey::relayCertificatePin));
    relay = runCoro(route.configured());
    QVERIFY(relay.succeeded() && relay.value->has_value());
    QCOMPARE((*relay.value)->certificatePin, QString());
}

// Runs with a QCoreApplication, so no display is needed. The .moc include below is required
// because the Q_OBJECT class is defined in a .cpp file.
QTEST_GUILESS_MAIN(TestRelayPin)
#include "tst_relaypin.moc"
