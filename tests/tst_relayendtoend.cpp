#include "CoroTest.h"
#include "HostToolFixture.h"
#include "RelayServiceProcess.h"
#include "TestFiles.h"
#include "VekConfiguration.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSettings>
#include <QtTest>

using namespace std::chrono_literals;

namespace {
/// Runs the command line to its end: exit code, output, errors.
std::tuple<int, QString, QString> cli(const QStringList& arguments) {
    QProcess process;
    process.start(QStringLiteral(VEK_CLI_PATH),
                  QStringList{u"--ssh=/nonexistent/ssh"_qs} + arguments);
    spinUntil([&] { return process.state() == QProcess::NotRunning; }, 30s);
    return {process.exitCode(), QString::fromUtf8(process.readAllStandardOutput()),
            QString::fromUtf8(process.readAllStandardError())};
}
} // namespace

/// A teammate joins the relay with an invitation and gets a preview built by the real host tool
/// behind the real relay service, all through the command line.
class TestRelayEndToEnd : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void invitedTeammateBuildsAndOpensAPreview();
    void cleanupTestCase();
};

// Uses the real keychain: the test command runs the suite with an unlocked Secret Service.
void TestRelayEndToEnd::invitedTeammateBuildsAndOpensAPreview() {
    HostToolFixture host;
    QString problem;
    QVERIFY2(host.setUp(&problem), qPrintable(problem));
    const QString ports =
        QSettings(host.configFile(), QSettings::IniFormat).value(u"ports"_qs).toString();
    RelayServiceProcess relay({{u"hostCommand"_qs, u"\"%1\""_qs.arg(HostToolFixture::toolPath())},
                               {u"previewPorts"_qs, ports}});
    relay.setEnvironment(host.environment());
    QVERIFY2(relay.start(), qPrintable(relay.log()));

    const quint16 localPort = freeLoopbackPort();
    vekSettings()->clear();
    vekSettings()->setValue(u"localPort"_qs, localPort);

    const QString code = relay.invite(u"Ann"_qs);
    QVERIFY(!code.isEmpty());
    auto [status, out, err] = cli({u"connect"_qs, relay.url().toString(), code});
    QVERIFY2(status == 0, qPrintable(err));
    QCOMPARE(out, u"Connected to the relay as Ann.\n"_qs);

    std::tie(status, out, err) = cli({u"submit"_qs, u"main"_qs});
    QVERIFY2(status == 0, qPrintable(err + relay.log()));
    qint64 port = 0;
    QVERIFY2(spinUntil(
                 [&] {
                     const auto [code, json, error] = cli({u"status"_qs, u"--json"_qs});
                     for (const QJsonValue job :
                          QJsonDocument::fromJson(json.toUtf8())[u"jobs"_qs].toArray())
                         if (job[u"teammate"_qs] == u"Ann"_qs && job[u"state"_qs] == u"ready"_qs)
                             port = job[u"port"_qs].toInteger();
                     return port > 0;
                 },
                 60s),
             qPrintable(relay.log()));

    QProcess open;
    open.start(QStringLiteral(VEK_CLI_PATH),
               {u"--ssh=/nonexistent/ssh"_qs, u"open"_qs, QString::number(port)});
    QVERIFY(
        spinUntil([&] { return open.canReadLine() || open.state() == QProcess::NotRunning; }, 30s));
    QVERIFY2(open.readLine().startsWith("Preview open at"),
             open.readAllStandardError().constData());
    QCOMPARE(loopbackGet(localPort, u"/built-branch.txt"_qs).body, QByteArray("main\n"));
    open.terminate();
    QVERIFY(spinUntil([&] { return open.state() == QProcess::NotRunning; }));

    // Only the device's own member may stop the preview, and it may.
    std::tie(status, out, err) = cli({u"stop"_qs});
    QCOMPARE(status, 0);
    QVERIFY(spinUntil(
        [&] {
            return !host.jobOf(u"Ann"_qs) ||
                   host.jobOf(u"Ann"_qs)->value(u"state"_qs) != u"ready"_qs;
        },
        30s));
    const QString log = relay.log();
    QVERIFY(log.contains(u"rpc device 1: submit: ok"_qs));
    QVERIFY(log.contains(u"rpc device 1: stop: ok"_qs));
    QVERIFY(!log.contains(code));
}

void TestRelayEndToEnd::cleanupTestCase() {
    removeStoredRelayCredential();
}

QTEST_GUILESS_MAIN(TestRelayEndToEnd)
#include "tst_relayendtoend.moc"
