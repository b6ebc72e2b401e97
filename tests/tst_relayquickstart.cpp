/*
 * Runs the relay and command line programs as child processes and judges them by exit code and
 * printed text. One relay, set up in `initTestCase`, serves every data row, while `init` and
 * `cleanup` reset the settings and the stored credential around each row. A row gets its own
 * invitation, feeds one printed line back to the command line program, then asks for the status,
 * which the fake host tool answers through the relay.
 */
#include "core/VekSettings.h"
#include "tests/support/CoroTest.h"
#include "tests/support/FakeSsh.h"
#include "tests/support/RelayServiceProcess.h"
#include "tests/support/SettingsFile.h"
#include "tests/support/TestFiles.h"

#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

using namespace std::chrono_literals;

namespace {
struct Run {
    int status = -1;
    QString out;
    QString err;
};

Run run(const QString& program, const QStringList& arguments) {
    QProcess process;
    process.start(program, arguments);
    // Ends the program's input, so one that reads it sees the end instead of waiting for an
    // answer.
    process.closeWriteChannel();
    spinUntil([&] { return process.state() == QProcess::NotRunning; }, 30s);
    return {process.exitCode(), QString::fromUtf8(process.readAllStandardOutput()),
            QString::fromUtf8(process.readAllStandardError())};
}

Run cli(const QStringList& arguments) {
    // With no ssh program at this path, a command that tried ssh would fail, so success means the
    // relay was used.
    return run(QStringLiteral(VEK_CLI_PATH), QStringList{u"--ssh=/nonexistent/ssh"_qs} + arguments);
}
} // namespace

/// The relay owner's quick start on loopback: `init --self-signed`, the relay serving with what
/// it wrote, an invitation; then the teammate uses what the invitation printed, as printed,
/// without any change to the system's trust store.
class TestRelayQuickStart : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();
    void invitationLines_data();
    void invitationLines();

private:
    QTemporaryDir m_dir;
    FakeSsh m_tool{u"tessik-vek-host"_qs}; // the host tool behind the relay
    std::unique_ptr<RelayServiceProcess> m_relay;
};

void TestRelayQuickStart::initTestCase() {
    const QString conf = m_dir.filePath(u"relay/relay.conf"_qs);
    const Run init =
        run(QStringLiteral(VEK_RELAY_PATH),
            {u"--config"_qs, conf, u"init"_qs, u"--public-url"_qs, u"https://127.0.0.1"_qs,
             u"--host-command"_qs, m_tool.path(), u"--self-signed"_qs});
    QVERIFY2(init.status == 0, qPrintable(init.err));
    // The service runs from a configuration of its own; only the certificate and key come from
    // what `init` wrote beside relay.conf.
    m_relay = std::make_unique<RelayServiceProcess>(QMap<QString, QString>{
        {u"hostCommand"_qs, u"\"%1\""_qs.arg(m_tool.path())},
        {u"tlsCertificate"_qs, m_dir.filePath(u"relay/tls-certificate.pem"_qs)},
        {u"tlsKey"_qs, m_dir.filePath(u"relay/tls-key.pem"_qs)}});
    QVERIFY2(m_relay->start(), qPrintable(m_relay->log()));
    // The address devices use, now that the port is known; the admin commands read it afresh.
    QFile file(m_relay->configPath());
    QVERIFY(file.open(QIODevice::Append));
    // Buffered text is written out at the latest when `file` is destroyed on return, before a row
    // runs `invite`.
    file.write("publicURL=" + m_relay->url().toString().toUtf8() + "\n");
}

void TestRelayQuickStart::init() {
    vekSettings()->clear();
    m_tool.play(
        R"({"ok":true,"jobs":[{"id":"1","teammate":"Ann","branch":"main","state":"queued"}]})");
}

void TestRelayQuickStart::cleanup() {
    // Runs after a failed row too, so one row's credential cannot let the next pass.
    removeStoredRelayCredential();
}

void TestRelayQuickStart::invitationLines_data() {
    // Index into the printed lines, from 0: 1 is the link, 2 the command.
    QTest::addColumn<int>("line");
    QTest::addRow("the connect command") << 2;
    QTest::addRow("the join link, confirmed with --yes") << 1;
}

void TestRelayQuickStart::invitationLines() {
    QFETCH(int, line);
    const auto [invited, out, err] = m_relay->run({u"invite"_qs, u"Ann"_qs});
    QVERIFY2(invited == 0, qPrintable(err));
    const QStringList lines = out.trimmed().split(u'\n');
    // Trimming drops the final newline, which would otherwise split off a fourth, empty entry. The
    // count also guards the indexing below.
    QCOMPARE(lines.size(), 3);
    QVERIFY2(lines[1].contains(u"pin=sha256:"_qs), qPrintable(out));

    QStringList arguments;
    if (line == 2) {
        arguments = QProcess::splitCommand(lines[2]);
        // `cli` supplies the program's path itself, so the printed name is checked and removed.
        QCOMPARE(arguments.takeFirst(), u"tessik-vek"_qs);
    } else {
        arguments = {u"link"_qs, lines[1], u"--yes"_qs};
    }
    const Run joined = cli(arguments);
    QVERIFY2(joined.status == 0, qPrintable(joined.err + m_relay->log()));
    // A new process, so it depends on what the join stored.
    const Run status = cli({u"status"_qs});
    QVERIFY2(status.status == 0, qPrintable(status.err + m_relay->log()));
    // The leading newline means the row must follow another line; ` +` accepts any column padding.
    QVERIFY2(status.out.contains(QRegularExpression(u"\\nAnn +main +queued"_qs)),
             qPrintable(status.out));
}

QTEST_GUILESS_MAIN(TestRelayQuickStart)
#include "tst_relayquickstart.moc"
