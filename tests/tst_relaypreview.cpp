/*
 * Opens previews through a local proxy and the relay's tunnel, and runs the command line against
 * the same test relay. init() makes a new relay, page server, local port and credentials for each
 * test, and makeClient() joins them in a HostClient whose opened URLs land in m_opened instead of
 * a browser. A fetch from the local port passes the proxy and the tunnel before it reaches the
 * page server. The relayURL setting selects the route, so tests switch between relay and SSH by
 * changing it before an open.
 */
#include "core/VekConfiguration.h"
#include "hostclient/HostClient.h"
#include "relayclient/ConfiguredRelayRoute.h"
#include "tests/support/MemorySecretStore.h"
#include "relayclient/RelayCredentials.h"
#include "tests/support/CoroTest.h"
#include "tests/support/SettingsFile.h"
#include "tests/support/TestFiles.h"
#include "tests/support/TestHttp.h"
#include "tests/support/TestRelay.h"

#include <QHttpServer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QSettings>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

namespace {
// Both the stored credential and the token the test relay's tunnel expects, so the two match
// unless a test makes the relay refuse.
const QString kToken = u"team-device-credential-0001"_qs;
} // namespace

/// Previews reached through the relay's tunnel, and the command line on the relay route.
class TestRelayPreview : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init();

    void openServesThePreviewThroughTheRelay();
    void relayThatNeverConnectsEndsInTheWaitsOwnMessage();
    void revokedCredentialEndsTheWaitWithItsMessage();
    void secondOpenReplacesTheProxy();
    void openingThroughTheRelayEndsTheSshForward();
    void stopEndsTheProxyAndTellsTheHost();
    void commandLineConnectsThenWorksThroughTheRelay();
    void cleanupTestCase();

private:
    // The default timings serve the tests whose preview is expected to open; the two tests of a
    // failing wait pass their own.
    std::unique_ptr<HostClient> makeClient(PreviewTimings timings = {std::chrono::milliseconds(500),
                                                                     std::chrono::milliseconds(10),
                                                                     30});

    VekSettings m_settings;
    std::unique_ptr<TestRelay> m_relay;
    std::unique_ptr<QHttpServer> m_preview;
    quint16 m_previewPort = 0;
    MemorySecretStore m_store;
    // Built on m_store and m_settings, so it is declared after both and destroyed before them.
    std::unique_ptr<RelayCredentials> m_credentials;
    QList<QUrl> m_opened;
    // The one port on this computer that a client's local end listens on, whether that is a relay
    // proxy or an SSH forward.
    quint16 m_localPort = 0;
};

void TestRelayPreview::init() {
    m_relay = std::make_unique<TestRelay>();
    m_relay->tunnel.token = kToken;
    m_preview = std::make_unique<QHttpServer>();
    m_previewPort = servePage(*m_preview, "served through the relay");
    m_localPort = freeLoopbackPort();
    m_opened.clear();
    // Clearing has to come before relayURL is set, or the address would be lost too. It also drops
    // values that an earlier test stored, such as teammate.
    vekSettings()->clear();
    vekSettings()->setValue(u"relayURL"_qs, m_relay->url().toString());
    m_store.setSecret(kToken.toUtf8());
    m_credentials = std::make_unique<RelayCredentials>(m_store, m_settings);
}

// The client must not outlive the test object: its callback captures this, and its configuration
// points at m_settings.
std::unique_ptr<HostClient> TestRelayPreview::makeClient(PreviewTimings timings) {
    VekConfiguration configuration;
    configuration.sshPath = u"/nonexistent/ssh"_qs; // the relay route must never need it
    configuration.localPort = m_localPort;
    configuration.settings = &m_settings;
    return std::make_unique<HostClient>(
        configuration, std::make_shared<ConfiguredRelayRoute>(*m_credentials),
        [this](const QUrl& url) { m_opened << url; }, timings);
}

void TestRelayPreview::openServesThePreviewThroughTheRelay() {
    auto client = makeClient();
    const auto outcome = runCoro(client->open(m_previewPort));
    QVERIFY2(outcome.succeeded(), qPrintable(outcome.failureText()));
    const QUrl local(u"http://127.0.0.1:%1"_qs.arg(m_localPort));
    // Exactly one address is opened, and it is the loopback one with the local port, not the
    // relay's.
    QCOMPARE(m_opened, QList<QUrl>{local});
    QVERIFY(client->hasRelayProxy());
    // Only m_preview serves this text, so receiving it from the local port shows that the whole
    // way through the tunnel works.
    QCOMPARE(fetch(local), QByteArray("served through the relay"));

    const auto tunnels = m_relay->tunnels();
    QVERIFY(!tunnels.isEmpty());
    QCOMPARE(tunnels.at(0).request.path, u"/v1/tunnel"_qs);
    // The tunnel asks for the preview's own port on the far side, which is separate from the local
    // port the proxy listens on.
    QCOMPARE(tunnels.at(0).request.query.queryItemValue(u"port"_qs),
             QString::number(m_previewPort));
    client->closeLocalEnd();
}

void TestRelayPreview::revokedCredentialEndsTheWaitWithItsMessage() {
    m_relay->tunnel.refuseStatus = 401;
    // Long enough that only the relay's refusal can end the wait in time.
    auto client = makeClient({std::chrono::milliseconds(200), std::chrono::milliseconds(50), 200});
    const auto outcome = runCoro(client->open(m_previewPort), std::chrono::seconds(20));
    // Rules out that the runner's 20 seconds ended the wait, so the text below is the client's own
    // failure.
    QVERIFY(!outcome.timedOut);
    QCOMPARE(outcome.failureText(),
             u"This computer's access to the relay was revoked or has expired. Join again with a "
             "new invitation code."_qs);
    client->closeLocalEnd();
}

void TestRelayPreview::relayThatNeverConnectsEndsInTheWaitsOwnMessage() {
    // With no ready message the relay gives neither success nor a refusal, so the client has to
    // use up its own attempts.
    m_relay->tunnel.ready.reset();
    auto client = makeClient({std::chrono::milliseconds(100), std::chrono::milliseconds(10), 5});
    // The count is compared as a difference, so reads made before the open do not matter.
    const int readsBefore = m_store.reads();
    const auto outcome = runCoro(client->open(m_previewPort));
    QCOMPARE(outcome.failureText(), u"The preview did not become reachable on this computer."_qs);
    QVERIFY(client->hasRelayProxy());           // kept up for another try
    QCOMPARE(m_store.reads() - readsBefore, 1); // not once per attempt
    client->closeLocalEnd();
}

void TestRelayPreview::secondOpenReplacesTheProxy() {
    auto client = makeClient();
    QVERIFY(runCoro(client->open(m_previewPort)).succeeded());
    // The second proxy can only listen on the same port if the first one let it go.
    const auto second = runCoro(client->open(m_previewPort));
    QVERIFY2(second.succeeded(), qPrintable(second.failureText()));
    QCOMPARE(m_opened.size(), 2);
    // Both opens give the same address, so this fetch shows that a working proxy is behind the
    // port again, not just that open() reported success.
    QCOMPARE(fetch(m_opened.at(1)), QByteArray("served through the relay"));
    client->closeLocalEnd();
}

// Both kinds of local end use the one local port: a proxy can only listen once the SSH forward
// that held the port has gone.
void TestRelayPreview::openingThroughTheRelayEndsTheSshForward() {
    // Builds its own client because makeClient() sets an SSH path that does not exist, while this
    // test needs a forward that really runs.
    VekConfiguration configuration;
    configuration.host = u"builder@build.example"_qs;
    configuration.sshPath = QStringLiteral(VEK_FAKE_FORWARD_PATH);
    configuration.localPort = m_localPort;
    HostClient client(configuration, std::make_shared<ConfiguredRelayRoute>(*m_credentials),
                      [this](const QUrl& url) { m_opened << url; },
                      {std::chrono::milliseconds(500), std::chrono::milliseconds(10), 30});
    // Without a relay address the client goes over SSH, even though the credential is still in the
    // store.
    vekSettings()->remove(u"relayURL"_qs);
    const auto overSsh = runCoro(client.open(4711));
    QVERIFY2(overSsh.succeeded(), qPrintable(overSsh.failureText()));
    QVERIFY(client.hasRunningTunnel());

    // The same client is used on purpose: it works out its route at each open, so changing the
    // setting is enough to switch.
    vekSettings()->setValue(u"relayURL"_qs, m_relay->url().toString());
    const auto throughRelay = runCoro(client.open(m_previewPort));
    QVERIFY2(throughRelay.succeeded(), qPrintable(throughRelay.failureText()));
    QVERIFY(!client.hasRunningTunnel());
    QVERIFY(client.hasRelayProxy());
    QCOMPARE(fetch(m_opened.constLast()), QByteArray("served through the relay"));
    client.closeLocalEnd();
}

void TestRelayPreview::stopEndsTheProxyAndTellsTheHost() {
    auto client = makeClient();
    // stop() passes this name on to the host, where it shows up as the second argument in the
    // request checked below.
    vekSettings()->setValue(u"teammate"_qs, u"Ana Lu"_qs);
    QVERIFY(runCoro(client->open(m_previewPort)).succeeded());
    QTcpSocket inUse; // a connection that is open when the preview stops
    inUse.connectToHost(QHostAddress::LocalHost, m_localPort);
    // open() has already left tunnels of its own, so the wait looks for one more than these. The
    // new connection is not among them yet, as the proxy can take it up only once spinUntil() runs
    // the event loop.
    const int before = int(m_relay->tunnels().size());
    QVERIFY(spinUntil([&] {
        return m_relay->tunnels().size() > before && m_relay->tunnels().constLast().readySent;
    }));
    // The relay has sent ready, but the proxy may not even have read the handshake's answer
    // yet; a page coming back shows that its end of the tunnel is open too.
    inUse.write("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    QVERIFY(spinUntil([&] { return inUse.bytesAvailable() > 0; }));
    QVERIFY(runCoro(client->stop()).succeeded());
    QVERIFY(!client->hasRelayProxy());
    // 1001 is the WebSocket close code for "going away", so the relay sees a deliberate end and
    // not a dropped connection.
    QVERIFY(spinUntil([&] { return m_relay->tunnels().constLast().clientCloseCode == 1001; }));
    QVERIFY(spinUntil([&] { return inUse.state() == QAbstractSocket::UnconnectedState; }));
    QTcpServer reuse; // the local port is free again
    QVERIFY(reuse.listen(QHostAddress::LocalHost, m_localPort));
    const auto exchanges = m_relay->rpcExchanges();
    // Opening the preview used tunnels alone, so the stop is the only RPC exchange.
    QCOMPARE(exchanges.size(), 1);
    QCOMPARE(exchanges.at(0).received.at(0).data, QByteArray(R"({"arguments":["stop","Ana Lu"]})"));
}

// Uses the real keychain: the test command runs the suite with an unlocked Secret Service.
void TestRelayPreview::commandLineConnectsThenWorksThroughTheRelay() {
    // Removes the relay address that init() stored, so that connect has to supply it. The local
    // port goes through the settings because the command runs in a process of its own.
    vekSettings()->clear();
    vekSettings()->setValue(u"localPort"_qs, m_localPort);
    m_relay->acceptInvitations(u"Ana Lu"_qs, kToken);
    m_relay->rpc.hostReply =
        QJsonObject{{u"ok"_qs, true},
                    {u"jobs"_qs, QJsonArray{QJsonObject{{u"id"_qs, u"1"_qs},
                                                        {u"teammate"_qs, u"Ana Lu"_qs},
                                                        {u"branch"_qs, u"main"_qs},
                                                        {u"state"_qs, u"building"_qs}}}}};
    // Runs the command to its end and returns its exit code, output and error text. spinUntil()
    // keeps this thread's event loop turning for the servers that live in it; a blocking
    // waitForFinished() would keep them from answering.
    const auto cli = [](const QStringList& arguments) {
        QProcess process;
        process.start(QStringLiteral(VEK_CLI_PATH),
                      QStringList{u"--ssh=/nonexistent/ssh"_qs} + arguments);
        spinUntil([&] { return process.state() == QProcess::NotRunning; },
                  std::chrono::seconds(30));
        QString err = QString::fromUtf8(process.readAllStandardError());
        if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
            err += u"[exit %1, %2]"_qs.arg(process.exitCode()).arg(process.errorString());
        // After a crash exitCode() is not meaningful, so -1 is returned and cannot be mistaken for
        // success.
        return std::make_tuple(process.exitStatus() == QProcess::NormalExit ? process.exitCode()
                                                                            : -1,
                               QString::fromUtf8(process.readAllStandardOutput()), err);
    };

    // The code is given with a leading blank, in lower case and with a line break. It must reach
    // the relay as "ABC-123", and the quotes in the check below show that nothing is left around
    // it.
    auto [code, out, err] = cli({u"connect"_qs, m_relay->url().toString(), u" abc-123\n"_qs});
    QVERIFY2(code == 0, qPrintable(err));
    QCOMPARE(out, u"Connected to the relay as Ana Lu.\n"_qs);
    QCOMPARE(m_relay->redeemRequests().size(), 1);
    QVERIFY(m_relay->redeemRequests().at(0).body.contains("\"ABC-123\""));

    // No address or credential is given here: this new process has to find what connect stored.
    std::tie(code, out, err) = cli({u"status"_qs});
    QVERIFY2(code == 0, qPrintable(err));
    // Each column is as wide as its longest entry plus two blanks: TEAMMATE makes 8 + 2 = 10, so
    // "Ana Lu" is followed by four. The empty last column leaves no blanks at the end of the line.
    QCOMPARE(out, u"0/3 live\nTEAMMATE  BRANCH  STATE     QUEUE\nAna Lu    main    building\n"_qs);
    QCOMPARE(m_relay->rpcExchanges().size(), 1);
    // The credential sent is the one that the redemption handed out, which shows that connect
    // stored it and status read it back.
    QCOMPARE(m_relay->rpcExchanges().at(0).request.header("Authorization"),
             QByteArray("Bearer " + kToken.toUtf8()));

    // Not run through cli, which waits for the process to end: open stays running to keep the
    // local end up.
    QProcess open;
    open.start(QStringLiteral(VEK_CLI_PATH),
               {u"--ssh=/nonexistent/ssh"_qs, u"open"_qs, QString::number(m_previewPort)});
    // Also ends when the process exits early, so a failed start is reported at once by the check
    // below, with its error text.
    QVERIFY(spinUntil([&] { return open.canReadLine() || open.state() == QProcess::NotRunning; },
                      std::chrono::seconds(30)));
    // Whether this machine has a browser to open it in or not, the preview is reachable.
    const QByteArray opened = open.readLine();
    QVERIFY2(opened.startsWith("Preview open at") ||
                 opened.startsWith("Could not open a browser. The preview is at"),
             open.readAllStandardError().constData());
    QCOMPARE(fetch(QUrl(u"http://127.0.0.1:%1/"_qs.arg(m_localPort))),
             QByteArray("served through the relay"));
    // On Unix this sends SIGTERM. The command has to handle it and leave with code 0; being killed
    // by the signal would count as CrashExit.
    open.terminate();
    QVERIFY(spinUntil([&] { return open.state() == QProcess::NotRunning; }));
    QVERIFY2(open.exitStatus() == QProcess::NormalExit && open.exitCode() == 0,
             qPrintable(u"exit %1: %2"_qs.arg(open.exitCode())
                            .arg(QString::fromUtf8(open.readAllStandardError()))));
    QCOMPARE(m_relay->rpcExchanges().size(), 1); // ending the local end sends nothing
}

// Leaves the keyring as it was found: the command line stored a credential there.
void TestRelayPreview::cleanupTestCase() {
    removeStoredRelayCredential();
}

QTEST_GUILESS_MAIN(TestRelayPreview)
#include "tst_relaypreview.moc"
