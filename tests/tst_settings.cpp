#include "core/VekConfiguration.h"
#include "core/VekSettings.h"

#include <QFile>
#include <QSaveFile>
#include <QTemporaryDir>
#include <QtTest>

namespace {
/// Replaces the file the way another program would: a new file renamed over the old one.
bool writeFile(const QString& path, const QByteArray& text) {
    QSaveFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(text) == text.size() && file.commit();
}

QByteArray readFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

/// What the product makes of `key`, in words.
QString reading(const VekSettings& settings, const QString& key) {
    const VekConfiguration configuration = settings.configuration();
    if (key == SettingsKey::localPort)
        return QString::number(configuration.localPort);
    if (key == SettingsKey::commandTimeoutSeconds)
        return QString::number(configuration.commandTimeout.count() / 1000);
    if (key == SettingsKey::teammate)
        return configuration.teammate();
    if (key == SettingsKey::relayURL) {
        // An address that does not parse counts as joined, and takes no command to the relay.
        const std::optional<StoredRelay> relay = settings.relay();
        if (relay)
            return relay->url.toString() + u' ' + relay->certificatePin;
        return settings.hasRelayAddress() ? QStringLiteral("unusable") : QStringLiteral("none");
    }
    if (key == SettingsKey::notifications)
        return settings.notificationsEnabled() ? QStringLiteral("on") : QStringLiteral("off");
    if (key == SettingsKey::keychainService)
        return settings.keychainService();
    return QStringLiteral("?");
}
} // namespace

/// The settings store: what it makes of what is stored, and that it shares its file with the
/// other programs of ours (the command line and the app run side by side on it).
class TestSettings : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init();
    void anotherProgramsWriteIsSeen();
    void writesReachTheFileAndKeepAnotherProgramsValues();
    void storedValuesReadByOneRule_data();
    void storedValuesReadByOneRule();
    void editsAreStoredTrimmedAndBlankMeansDefault();

private:
    QTemporaryDir m_directory;
    QString m_file;
};

void TestSettings::init() {
    m_file = m_directory.filePath(QStringLiteral("tessik-vek-%1.conf")
                                      .arg(QString::fromLatin1(QTest::currentTestFunction())));
    QFile::remove(m_file);
}

// A long-lived store must not answer from what it read once: the command line joins a relay
// or changes the host while the app runs.
void TestSettings::anotherProgramsWriteIsSeen() {
    QVERIFY(writeFile(m_file, "[General]\nhost=builder@first\nteammate=Ann\n"));
    VekSettings settings(m_file);
    QCOMPARE(settings.configuration().host, u"builder@first");
    QCOMPARE(settings.teammate(), u"Ann");
    QVERIFY(!settings.relay());

    QVERIFY(writeFile(m_file, "[General]\nhost=builder@second.example\nteammate=Bo Lee\n"
                              "relayURL=https://relay.example.com\n"));
    QCOMPARE(settings.configuration().host, u"builder@second.example");
    QCOMPARE(settings.teammate(), u"Bo Lee");
    QVERIFY(settings.relay());
    QCOMPARE(settings.relay()->url, QUrl(u"https://relay.example.com"_qs));

    // And a removal as well: a relay left from the command line is gone for the app.
    QVERIFY(writeFile(m_file, "[General]\nhost=builder@second.example\n"));
    QVERIFY(!settings.relay());
    QCOMPARE(settings.teammate(), defaultTeammate());
}

// What one program writes is in the file once the write returns, and it does not bring back
// an older picture of the keys it did not write.
void TestSettings::writesReachTheFileAndKeepAnotherProgramsValues() {
    VekSettings settings(m_file);
    settings.setBranch(u"main"_qs);
    QVERIFY(readFile(m_file).contains("branch=main"));

    QVERIFY(writeFile(m_file, "[General]\nbranch=main\nteammate=Bo\n"
                              "relayURL=https://relay.example.com\n"));
    settings.setRelay(u"https://other.example.com"_qs, u"sha256:"_qs + QString(64, u'a'));
    settings.setBranch(u"feature/night"_qs);
    const QByteArray written = readFile(m_file);
    QVERIFY2(written.contains("teammate=Bo"), written.constData());
    QVERIFY2(written.contains("branch=feature/night"), written.constData());
    QVERIFY2(written.contains("relayURL=https://other.example.com"), written.constData());

    settings.forgetRelay();
    QVERIFY(!readFile(m_file).contains("relay"));
    QVERIFY(readFile(m_file).contains("teammate=Bo"));
}

void TestSettings::storedValuesReadByOneRule_data() {
    QTest::addColumn<QString>("key");
    QTest::addColumn<QByteArray>("line"); // as written in the file; empty: not stored
    QTest::addColumn<QString>("read");
    const QString port = SettingsKey::localPort;
    QTest::addRow("port missing") << port << QByteArray() << u"33200"_qs;
    QTest::addRow("port") << port << QByteArray("41819") << u"41819"_qs;
    // Only the command line's port rule counts; anything else names no port (and says so).
    QTest::addRow("port with a sign") << port << QByteArray("+41819") << u"0"_qs;
    QTest::addRow("port with a leading zero") << port << QByteArray("041819") << u"0"_qs;
    QTest::addRow("port with a blank") << port << QByteArray("\" 41819\"") << u"0"_qs;
    QTest::addRow("port too large") << port << QByteArray("70000") << u"0"_qs;
    QTest::addRow("port zero") << port << QByteArray("0") << u"0"_qs;
    const QString timeout = SettingsKey::commandTimeoutSeconds;
    QTest::addRow("time-out") << timeout << QByteArray("45") << u"45"_qs;
    QTest::addRow("time-out zero") << timeout << QByteArray("0") << u"20"_qs;
    QTest::addRow("time-out over a day") << timeout << QByteArray("86401") << u"20"_qs;
    QTest::addRow("time-out in words") << timeout << QByteArray("ten") << u"20"_qs;
    const QString teammate = SettingsKey::teammate;
    QTest::addRow("teammate trimmed") << teammate << QByteArray("\"  Ann Lee \"") << u"Ann Lee"_qs;
    QTest::addRow("teammate blank") << teammate << QByteArray("\" \\t \"") << defaultTeammate();
    const QString relay = SettingsKey::relayURL;
    QTest::addRow("relay") << relay << QByteArray("https://relay.example.com")
                           << u"https://relay.example.com "_qs;
    QTest::addRow("relay unreadable")
        << relay << QByteArray("\"https://exa mple.com\"") << u"unusable"_qs;
    QTest::addRow("relay empty") << relay << QByteArray("\"\"") << u"none"_qs;
    const QString notifications = SettingsKey::notifications;
    QTest::addRow("notifications missing") << notifications << QByteArray() << u"on"_qs;
    QTest::addRow("notifications off") << notifications << QByteArray("false") << u"off"_qs;
    const QString keychain = SettingsKey::keychainService;
    QTest::addRow("keychain service blank") << keychain << QByteArray("\"  \"") << QString();
    QTest::addRow("keychain service")
        << keychain << QByteArray("\" dev.example.relay \"") << u"dev.example.relay"_qs;
}

void TestSettings::storedValuesReadByOneRule() {
    QFETCH(QString, key);
    QFETCH(QByteArray, line);
    QFETCH(QString, read);
    QByteArray text = "[General]\n";
    if (!line.isEmpty())
        text += key.toLatin1() + '=' + line + '\n';
    QVERIFY(writeFile(m_file, text));
    const VekSettings settings(m_file);
    QCOMPARE(reading(settings, key), read);
}

// The settings window stores what was typed, trimmed; a field left blank gives the setting
// back to its default instead of storing a blank that would then have to be read as one.
void TestSettings::editsAreStoredTrimmedAndBlankMeansDefault() {
    VekSettings settings(m_file);
    EditableSettings edited;
    edited.host = u"  builder@mini.example \n"_qs;
    edited.teammate = u" Ann "_qs;
    edited.localPort = u"41819"_qs;
    edited.notifications = false;
    settings.storeEditable(edited);
    EditableSettings expected = edited;
    expected.host = u"builder@mini.example"_qs;
    expected.teammate = u"Ann"_qs;
    QCOMPARE(settings.editable(), expected);
    QCOMPARE(settings.configuration().localPort, 41819);

    settings.storeEditable(EditableSettings{});
    QCOMPARE(settings.editable(), EditableSettings{});
    const QByteArray written = readFile(m_file);
    QVERIFY2(!written.contains("host") && !written.contains("localPort"), written.constData());
    const VekConfiguration defaults;
    QCOMPARE(settings.configuration().host, defaults.host);
    QCOMPARE(settings.configuration().localPort, defaults.localPort);
}

QTEST_GUILESS_MAIN(TestSettings)
#include "tst_settings.moc"
