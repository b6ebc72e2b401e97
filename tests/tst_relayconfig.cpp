/*
 * Checks the relay's parsing and decision functions by calling them directly, with no application
 * object, event loop or network. Most tests are tables: a slot ending in _data() fills rows, and
 * Qt Test runs the slot of the same name once for each row. Strings cross from Qt to standard
 * types on the way in, because the tested code takes std::string, and results are converted back
 * or compared in place. The tests share no state, so they can run in any order.
 */
#include "relay-service/RelayConfig.h"
#include "relay-service/RpcCommand.h"
#include "relay-service/Secrets.h"

#include <QtTest>

namespace {
// Lets QCOMPARE work on two QStringLists, so that a mismatch is reported with the index and text
// of the differing item.
QStringList toQt(const std::vector<std::string>& items) {
    QStringList list;
    for (const std::string& item : items)
        list << QString::fromStdString(item);
    return list;
}
} // namespace

/// The relay's own rules: its configuration syntax, codes, and which commands a device may run.
class TestRelayConfig : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void stringLists_data();
    void stringLists();
    void settings_data();
    void settings();
    void codesCompareWithoutCaseOrDashes();
    void commands_data();
    void commands();
};

void TestRelayConfig::stringLists_data() {
    QTest::addColumn<QString>("value");
    QTest::addColumn<QStringList>("items");
    QTest::addRow("one path") << u"/usr/local/bin/tessik-vek-host"_qs
                              << QStringList{u"/usr/local/bin/tessik-vek-host"_qs};
    QTest::addRow("ssh vector")
        << u"ssh, -o, BatchMode=yes, builder@mini, /Users/builder/bin/tessik-vek-host"_qs
        << QStringList{u"ssh"_qs, u"-o"_qs, u"BatchMode=yes"_qs, u"builder@mini"_qs,
                       u"/Users/builder/bin/tessik-vek-host"_qs};
    // A comma inside quotes does not split and the quotes themselves are dropped, so this text
    // gives three items, not four.
    QTest::addRow("quoted blanks and commas")
        << u"a, \"c d\", \"x, y\""_qs << QStringList{u"a"_qs, u"c d"_qs, u"x, y"_qs};
    // The value is a raw string, so its backslashes reach the parser as written. The expected
    // items are ordinary literals, in which the doubled backslash stands for a single one.
    QTest::addRow("escapes in quotes")
        << uR"("say \"hi\"", "back\\slash")"_qs << QStringList{u"say \"hi\""_qs, u"back\\slash"_qs};
    // QSettings writes this marker for an empty list, so it must not come back as one item holding
    // the marker text.
    QTest::addRow("empty list") << u"@Invalid()"_qs << QStringList{};
}

void TestRelayConfig::stringLists() {
    QFETCH(QString, value);
    QFETCH(QStringList, items);
    QCOMPARE(toQt(parseStringList(value.toStdString())), items);
}

void TestRelayConfig::settings_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("problem"); // empty: valid
    QTest::addRow("full") << u"[General]\nlisten=0.0.0.0:443\npublicURL=https://relay.example\n"
                             "hostCommand=ssh, builder@mini, /bin/tool\npreviewPorts=49152-49407\n"
                             "tlsCertificate=/etc/c.pem\ntlsKey=/etc/k.pem\n"_qs
                          << QString();
    // The key foo would be refused under [General], so this row passes only if foreign sections
    // are skipped. It also covers an IPv6 address, whose port follows the closing bracket.
    QTest::addRow("other sections ignored")
        << u"[Other]\nfoo=bar\n[General]\nlisten=[::1]:8443\n"_qs << QString();
    QTest::addRow("unknown key") << u"[General]\nlisen=127.0.0.1:1\n"_qs << u"Unknown setting"_qs;
    // From here on the rows have no section header. The expected messages show that keys ahead of
    // any header are still read as settings.
    QTest::addRow("listen without port") << u"listen=127.0.0.1\n"_qs << u"ADDRESS:PORT"_qs;
    QTest::addRow("listen by name") << u"listen=relay.local:443\n"_qs << u"IP address"_qs;
    QTest::addRow("backwards range") << u"previewPorts=50000-49000\n"_qs << u"backwards"_qs;
    QTest::addRow("port zero in range") << u"previewPorts=0-10\n"_qs << u"port from 1"_qs;
    // The key file is left out here. The "full" row sets both and is accepted.
    QTest::addRow("certificate alone") << u"tlsCertificate=/c.pem\n"_qs << u"go together"_qs;
    QTest::addRow("public address scheme") << u"publicURL=ftp://x\n"_qs << u"https://"_qs;
    QTest::addRow("preview host by name") << u"previewHost=mini.local\n"_qs << u"IP address"_qs;
}

void TestRelayConfig::settings() {
    QFETCH(QString, text);
    QFETCH(QString, problem);
    try {
        const RelayConfig config = RelayConfig::parse(text.toStdString());
        // Reached only when parse() did not throw, so a row that names a problem has failed by
        // now.
        QVERIFY2(problem.isEmpty(), "accepted a bad configuration");
        // The other valid row only has to parse. The values below belong to the text of the "full"
        // row.
        if (QByteArray(QTest::currentDataTag()) == "full") {
            QCOMPARE(config.listenPort, 443);
            QVERIFY(config.usesTls());
            QCOMPARE(config.hostCommand.size(), 3u);
            // Both ends of 49152-49407 belong to the range, while 49151, one below it, does not.
            QVERIFY(config.allowsPreviewPort(49152) && config.allowsPreviewPort(49407));
            QVERIFY(!config.allowsPreviewPort(49151) && !config.allowsPreviewPort(22));
        }
    } catch (const ConfigError& error) {
        QVERIFY2(!problem.isEmpty(), error.what());
        // Only a fragment is compared, so the rest of the message may be reworded without touching
        // the table.
        QVERIFY2(QString::fromUtf8(error.what()).contains(problem), error.what());
    }
}

void TestRelayConfig::codesCompareWithoutCaseOrDashes() {
    const std::string code = secrets::newInvitationCode();
    QCOMPARE(code.size(), 14u);
    // Blanks and line ends around a pasted code must not change its normalized form.
    QCOMPARE(secrets::normalizedCode(code), secrets::normalizedCode(" " + code + "\n"));
    std::string lower = code;
    for (char& c : lower)
        c = char(std::tolower(c));
    QCOMPARE(secrets::normalizedCode(lower), secrets::normalizedCode(code));
    QVERIFY(secrets::newInvitationCode() != code);
    const std::string credential = secrets::newCredential();
    // Each base64 character carries 6 bits, so 256 bits need 43 characters when no padding is
    // written.
    QCOMPARE(credential.size(), 43u); // 32 bytes
    // This is the URL-safe base64 alphabet: no plus sign, slash or equals sign may occur.
    QVERIFY(credential.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                         "0123456789-_") == std::string::npos);
}

void TestRelayConfig::commands_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("allowed");
    QTest::addRow("status") << QStringList{u"status"_qs} << true;
    QTest::addRow("branches") << QStringList{u"branches"_qs} << true;
    QTest::addRow("own submit") << QStringList{u"submit"_qs, u"Ann Lee"_qs, u"main"_qs} << true;
    QTest::addRow("own stop") << QStringList{u"stop"_qs, u"Ann Lee"_qs} << true;
    QTest::addRow("own cancel") << QStringList{u"cancel"_qs, u"Ann Lee"_qs} << true;
    QTest::addRow("teammate's stop") << QStringList{u"stop"_qs, u"Bo"_qs} << false;
    // Names are compared exactly, so "ann lee" counts as somebody other than "Ann Lee".
    QTest::addRow("teammate in other case") << QStringList{u"cancel"_qs, u"ann lee"_qs} << false;
    QTest::addRow("teammate's submit") << QStringList{u"submit"_qs, u"Bo"_qs, u"main"_qs} << false;
    // The number of operands has to match the command: one too many is refused here, one too few
    // in "missing branch".
    QTest::addRow("extra operand") << QStringList{u"status"_qs, u"--all"_qs} << false;
    QTest::addRow("missing branch") << QStringList{u"submit"_qs, u"Ann Lee"_qs} << false;
    QTest::addRow("other command") << QStringList{u"shell"_qs, u"rm -rf /"_qs} << false;
    // An empty argument list must give a refusal, not a read of a first word that is not there.
    QTest::addRow("nothing") << QStringList{} << false;
}

void TestRelayConfig::commands() {
    QFETCH(QStringList, arguments);
    QFETCH(bool, allowed);
    std::vector<std::string> words;
    for (const QString& argument : arguments)
        words.push_back(argument.toStdString());
    // "Ann Lee" is the teammate the device belongs to, which is why the table allows her name and
    // refuses "Bo".
    const RpcDecision decision = checkRpcArguments(words, "Ann Lee");
    QCOMPARE(decision.allowed, allowed);
    // A refusal text is present exactly when the command is refused, so a caller always has a
    // reason to show.
    QCOMPARE(decision.refusal.empty(), allowed);
}

QTEST_APPLESS_MAIN(TestRelayConfig)
#include "tst_relayconfig.moc"
