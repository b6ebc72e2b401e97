#include "CliProcess.h"
#include "CoroTest.h"
#include "KeychainSecretStore.h"
#include "LoopbackSshd.h"
#include "ScriptedHost.h"
#include "TestFiles.h"
#include "TestHttp.h"
#include "TestRelay.h"
#include "VekConfiguration.h"

#include <QDateTime>
#include <QHttpServer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>
#include <QTimer>
#include <QtTest>

using namespace std::chrono_literals;

namespace {
const QString kToken = u"team-device-credential-0002"_qs;
} // namespace

/// `tessik-vek build` from the submission to the open preview, over a real sshd and through the
/// relay, as a teammate runs it in a terminal.
class TestCliBuild : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void buildFollowsTheJobAndOpensItOnce_data();
    void buildFollowsTheJobAndOpensItOnce();

private:
    LoopbackSshd m_sshd;
};

void TestCliBuild::initTestCase() {
    QString error;
    QVERIFY2(m_sshd.start(&error), qPrintable(error));
}

void TestCliBuild::cleanupTestCase() {
    removeStoredRelayCredential();
}

void TestCliBuild::buildFollowsTheJobAndOpensItOnce_data() {
    QTest::addColumn<bool>("throughRelay");
    QTest::addRow("ssh") << false;
    QTest::addRow("relay") << true;
}

void TestCliBuild::buildFollowsTheJobAndOpensItOnce() {
    QFETCH(bool, throughRelay);
    QHttpServer preview;
    preview.route(u"/"_qs, [] { return QByteArray("the preview of feature/login"); });
    const quint16 previewPort = preview.listen(QHostAddress::LocalHost, 0);
    const quint16 localPort = freeLoopbackPort();
    vekSettings()->clear();
    vekSettings()->setValue(u"teammate"_qs, u"Ana Lu"_qs);
    vekSettings()->setValue(u"localPort"_qs, localPort);

    // The job as the host moves it: queued, building, ready. Each state answers two polls.
    const qint64 started = QDateTime::currentSecsSinceEpoch() - 5;
    const auto job = [&](const QString& state) {
        QJsonObject object{{u"id"_qs, u"41"_qs},
                           {u"teammate"_qs, u"Ana Lu"_qs},
                           {u"branch"_qs, u"feature/login"_qs},
                           {u"state"_qs, state},
                           {u"started"_qs, started}};
        if (state == u"queued"_qs)
            object.insert(u"position"_qs, 1);
        if (state == u"ready"_qs)
            object.insert(u"port"_qs, previewPort);
        return QJsonObject{{u"ok"_qs, true}, {u"jobs"_qs, QJsonArray{object}}};
    };
    const QList<QJsonObject> states{job(u"queued"_qs), job(u"queued"_qs), job(u"building"_qs),
                                    job(u"building"_qs), job(u"ready"_qs)};

    ScriptedHost host(m_sshd.filePath(u"scripted"_qs));
    TestRelay relay;
    QTimer relayScript;
    QStringList arguments;
    if (throughRelay) {
        QVERIFY(runCoro(KeychainSecretStore().write(kToken.toUtf8())).value.value_or(false));
        vekSettings()->setValue(u"relayURL"_qs, relay.url().toString());
        relay.tunnel.token = kToken;
        relay.rpc.hostReply = states.first();
        // Each status request gets the next state.
        connect(&relayScript, &QTimer::timeout, this, [&] {
            qsizetype polls = 0;
            for (const auto& exchange : relay.rpcExchanges())
                polls += !exchange.received.isEmpty() &&
                         exchange.received.at(0).data.contains("\"status\"");
            relay.rpc.hostReply = states.at(std::min(polls, states.size() - 1));
        });
        relayScript.start(5);
        arguments = QStringList{u"--ssh=/nonexistent/ssh"_qs};
    } else {
        QList<QByteArray> replies;
        for (const QJsonObject& state : states)
            replies << QJsonDocument(state).toJson(QJsonDocument::Compact);
        host.setStatusReplies(replies);
        arguments = QStringList{u"--host"_qs,    m_sshd.destination(), u"--host-command"_qs,
                                host.toolPath(), u"--ssh"_qs,          m_sshd.sshPath()};
    }

    CliProcess cli;
    cli.start(arguments + QStringList{u"build"_qs, u"feature/login"_qs});
    const QUrl local(u"http://127.0.0.1:%1"_qs.arg(localPort));
    const QString openLine =
        u"Preview open at %1. Press Ctrl+C to close it."_qs.arg(local.toString());
    QVERIFY2(cli.waitForLine(openLine, 60s),
             qPrintable(cli.outputLines().join(u'\n') + u'\n' + cli.errorOutput()));
    const QStringList lines = cli.outputLines();
    QCOMPARE(lines.size(), 7);
    QCOMPARE(lines.at(0), u"Checking Mac mini…"_qs);
    QCOMPARE(lines.at(1), u"Waiting in build queue"_qs);
    QVERIFY2(lines.at(2).startsWith(u"  Queue position 1 · 0:"_qs), qPrintable(lines.at(2)));
    QCOMPARE(lines.at(3), u"Building Ondrel…"_qs);
    QVERIFY2(lines.at(4).startsWith(u"  Compiling the app · 0:"_qs), qPrintable(lines.at(4)));
    QCOMPARE(lines.at(5), u"Your preview is ready"_qs);
    QCOMPARE(lines.at(6), openLine);
    QCOMPARE(fetch(local), QByteArray("the preview of feature/login"));

    cli.terminate();
    QCOMPARE(cli.finish(15s), 0);
    QCOMPARE(cli.errorOutput(), QString());
    QCOMPARE(cli.opened(), QList<QUrl>{local});
    // The build was asked for once, and ending it here did not stop the preview on the host.
    if (throughRelay) {
        QStringList commands;
        for (const auto& exchange : relay.rpcExchanges())
            if (!exchange.received.isEmpty())
                commands << QString::fromUtf8(exchange.received.at(0).data);
        QCOMPARE(commands.filter(u"\"submit\""_qs),
                 QStringList{u"{\"arguments\":[\"submit\",\"Ana Lu\",\"feature/login\"]}"_qs});
        QVERIFY(commands.filter(u"\"stop\""_qs).isEmpty());
        QCOMPARE(relay.rpcExchanges().at(0).request.header("Authorization"),
                 QByteArray("Bearer " + kToken.toUtf8()));
    } else {
        QCOMPARE(host.runCount(u"submit"_qs), 1);
        QCOMPARE(host.runs().at(0), (QStringList{u"submit"_qs, u"Ana Lu"_qs, u"feature/login"_qs}));
        QCOMPARE(host.runCount(u"stop"_qs), 0);
    }
}

QTEST_GUILESS_MAIN(TestCliBuild)
#include "tst_clibuild.moc"
