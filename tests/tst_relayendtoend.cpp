#include "core/VekConfiguration.h"
#include "tests/support/CliProcess.h"
#include "tests/support/CoroTest.h"
#include "tests/support/HostToolFixture.h"
#include "tests/support/RelayServiceProcess.h"
#include "tests/support/SettingsFile.h"
#include "tests/support/TestFiles.h"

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

    // The build is queued, followed and opened through the service and the host tool.
    CliProcess build;
    build.start({u"--ssh=/nonexistent/ssh"_qs, u"build"_qs, u"main"_qs});
    const QUrl local(u"http://127.0.0.1:%1"_qs.arg(localPort));
    QVERIFY2(build.waitForLine(
                 u"Preview open at %1. Press Ctrl+C to close it."_qs.arg(local.toString()), 60s),
             qPrintable(build.outputLines().join(u'\n') + build.errorOutput() + relay.log()));
    // The desktop opener runs on its own; give it a moment to record the address.
    QVERIFY(spinUntil([&] { return !build.opened().isEmpty(); }));
    QCOMPARE(build.opened(), QList<QUrl>{local});
    QCOMPARE(loopbackGet(localPort, u"/built-branch.txt"_qs).body, QByteArray("main\n"));
    const auto job = host.jobOf(u"Ann"_qs);
    QVERIFY(job && job->value(u"state"_qs) == u"ready"_qs);
    build.terminate();
    QCOMPARE(build.finish(15s), 0);

    // Stopping goes through the relay to the host tool as well.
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
