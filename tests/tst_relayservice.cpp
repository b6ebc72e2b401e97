#include "core/VekConfiguration.h"
#include "core/VekError.h"
#include "tests/support/MemorySecretStore.h"
#include "relayclient/RelayCredentials.h"
#include "relayclient/RelayLocalProxy.h"
#include "relayclient/RelayTransport.h"
#include "tests/support/CoroTest.h"
#include "tests/support/EchoServer.h"
#include "tests/support/FakeSsh.h"
#include "tests/support/PlainClient.h"
#include "tests/support/ProcessStatus.h"
#include "tests/support/RelayServiceProcess.h"
#include "tests/support/SettingsFile.h"
#include "tests/support/TestCertificate.h"
#include "tests/support/TestFiles.h"
#include "tests/support/TestHttp.h"

#include <QHttpServer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QRandomGenerator>
#include <QScopeGuard>
#include <QSettings>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QSslConfiguration>
#include <QTcpServer>
#include <QTcpSocket>
#include <QWebSocket>
#include <QtTest>

#include <sys/resource.h>
#include <sys/statvfs.h>

using namespace std::chrono_literals;

namespace {
/// A preview stand-in that records what it gets, and sends `greeting` then closes its side.
struct PreviewPeer {
    QTcpServer server;
    // This and the flag below are read when a connection arrives, so a test can change them
    // between two connections of the same peer.
    QByteArray greeting;
    bool closeAfterGreeting = false;
    QByteArray received;
    bool sawEnd = false;
    int connections = 0;

    PreviewPeer() {
        server.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&server, &QTcpServer::newConnection, [this] {
            QTcpSocket* socket = server.nextPendingConnection();
            ++connections;
            QObject::connect(socket, &QTcpSocket::readyRead,
                             [this, socket] { received += socket->readAll(); });
            // What is still unread is collected before sawEnd is set, so a test that waited for
            // sawEnd can compare received straight away.
            QObject::connect(socket, &QTcpSocket::readChannelFinished, [this, socket] {
                received += socket->readAll();
                sawEnd = true;
            });
            if (!greeting.isEmpty())
                socket->write(greeting);
            if (closeAfterGreeting)
                socket->disconnectFromHost(); // after the greeting has gone out
        });
    }
    quint16 port() const { return server.serverPort(); }
};

/// A preview that sends without end for as long as its connection takes it.
struct FloodPeer {
    QTcpServer server;
    QByteArray chunk = QByteArray(64 * 1024, 'x');
    bool disconnected = false;
    // Counts what was handed to the socket, not what arrived. It stops growing once the other side
    // stops reading, which makes it a measure of how much the way in between takes up.
    qint64 sent = 0;

    FloodPeer() {
        server.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&server, &QTcpServer::newConnection, [this] {
            QTcpSocket* socket = server.nextPendingConnection();
            // Tops the socket's own buffer up to 256 KiB, four chunks when it is empty, and runs
            // again whenever some of it has been written. The limit is what lets a slow reader be
            // felt here; writing without it would fill this process's memory.
            auto fill = [this, socket] {
                while (socket->bytesToWrite() < 256 * 1024) {
                    socket->write(chunk);
                    sent += chunk.size();
                }
            };
            QObject::connect(socket, &QTcpSocket::bytesWritten, fill);
            QObject::connect(socket, &QTcpSocket::disconnected, [this] { disconnected = true; });
            fill();
        });
    }
    quint16 port() const { return server.serverPort(); }
};

/// A tunnel WebSocket opened by hand, for what the app's proxy never does.
struct TunnelClient {
    QWebSocket socket;
    bool ready = false;
    QString readyMessage;
    QByteArray received;
    bool closed = false;

    /// Bytes received in all; with `keep` false they are counted, not kept.
    qint64 receivedBytes = 0;
    bool keep = true;

    /// `late`: as a spare asks, connecting to the preview only once bytes arrive.
    TunnelClient(const QUrl& relay, const QString& credential, quint16 port, bool late = false) {
        socket.setMaxAllowedIncomingMessageSize(4 * 1024 * 1024);
        QObject::connect(&socket, &QWebSocket::textMessageReceived, [this](const QString& text) {
            if (!ready && text.contains(u"\"ready\""_qs)) {
                ready = true;
                readyMessage = text;
            }
        });
        QObject::connect(&socket, &QWebSocket::binaryMessageReceived,
                         [this](const QByteArray& data) {
                             receivedBytes += data.size();
                             if (keep)
                                 received += data;
                         });
        QObject::connect(&socket, &QWebSocket::disconnected, [this] { closed = true; });
        RelayTransport transport(relay, credential);
        RelayTransport::QueryItems query{{u"port"_qs, QString::number(port)}};
        if (late)
            query.append({u"connect"_qs, u"late"_qs});
        socket.open(transport.request(u"/v1/tunnel"_qs, query));
    }
    bool waitReady() {
        return spinUntil([this] { return ready || closed; }) && ready;
    }
    int closeCode() const { return socket.closeCode(); }
};

/// One host command sent by hand as soon as the WebSocket is open, so that several can be
/// under way at once.
struct RpcClient {
    QWebSocket socket;
    bool opened = false;
    bool closed = false;
    QString reply;

    RpcClient(const QUrl& relay, const QString& credential, const QStringList& arguments) {
        // The arguments are captured by value, because the connection opens after the constructor
        // has returned and the caller's list may be gone by then.
        QObject::connect(&socket, &QWebSocket::connected, [this, arguments] {
            opened = true;
            const QJsonObject request{{u"arguments"_qs, QJsonArray::fromStringList(arguments)}};
            socket.sendBinaryMessage(QJsonDocument(request).toJson(QJsonDocument::Compact));
        });
        // As the app does: the reply, then the close.
        QObject::connect(&socket, &QWebSocket::textMessageReceived, [this](const QString& text) {
            reply = text;
            socket.close();
        });
        QObject::connect(&socket, &QWebSocket::disconnected, [this] { closed = true; });
        RelayTransport transport(relay, credential);
        socket.open(transport.request(u"/v1/rpc"_qs));
    }
    int closeCode() const { return socket.closeCode(); }
};
} // namespace

/// The relay service as a running process: the app's own relay code, its command line and
/// hostile clients against it.
class TestRelayService : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();

    void redemptionThroughTheApp();
    void codeGuessingIsRateLimited();
    void commandsReachTheToolUnchanged();
    void accessCheck_data();
    void accessCheck();
    void commandsMayOutlastTheIdleTime();
    void toolFailuresEndTheExchange_data();
    void toolFailuresEndTheExchange();
    void handshakesNeedAValidCredential_data();
    void handshakesNeedAValidCredential();
    void tunnelRefusals_data();
    void tunnelRefusals();
    void proxyCarriesManyTunnelsAtOnce();
    void tunnelLimitPerDevice();
    void halfClosesLoseNoBytes();
    void readyMessageSaysHowTheTunnelConnects_data();
    void readyMessageSaysHowTheTunnelConnects();
    void revokedDeviceLosesItsTunnelsAtOnce_data();
    void revokedDeviceLosesItsTunnelsAtOnce();
    void sparesHoldNoConnectionToThePreview();
    void failedLateConnectResetsTheConnection();
    void connectionsPastTheTunnelLimitWaitTheirTurn();
    void busyTunnelEndsAtOnce_data();
    void busyTunnelEndsAtOnce();
    void forwardedAddressNeedsATrustedProxy_data();
    void forwardedAddressNeedsATrustedProxy();
    void commandsPerDeviceAreCapped();
    void revokedDeviceLosesItsCommands();
    void revokingTheLastDeviceStopsThePreview();
    void lastSeenIsBestEffort();
    void statusRunsAreShared();
    void halfOpenRequestsAreBounded();
    void halfOpenRequestsFromTheDevicesOwnAddress();
    void devicesGetInWhileDescriptorsRunShort();
    void stalledHandshakesAreCappedAndGiveTheirMemoryBack();
    void tunnelsOfAllDevicesAreCapped_data();
    void tunnelsOfAllDevicesAreCapped();
    void hostToolsAtOnceAreCapped();
    void commandsPerDeviceAreRateLimited();
    void revokeOnAFullDiskStillRevokes();
    void tlsFloor_data();
    void tlsFloor();
    void clientThatNeverReadsIsBoundedAndDropped();
    void oversizedMessagesEndOnlyTheirSession_data();
    void oversizedMessagesEndOnlyTheirSession();
    void argumentsWithNulAreRefused();
    void requestTimeCoversEveryFrame();
    void commandLineThroughTheService();
    void tlsServesTheSamePaths();
    void terminationClosesTunnelsAndExits();
    void cleanupTestCase();

private:
    std::unique_ptr<RelayServiceProcess> startService(QMap<QString, QString> extra = {},
                                                      QList<quint16> ports = {});
    QCoro::Task<HostResponse> remote(QString credential, QStringList arguments);

    FakeSsh m_tool{
        u"tessik-vek-host"_qs}; // the host tool stand-in: records its arguments, plays a reply
    EchoServer m_echo;
    // The service for tests that can live with the default settings. They must leave it usable,
    // since later tests go on with the same process.
    std::unique_ptr<RelayServiceProcess> m_relay;
    RelayServiceProcess::Device m_ann;
};

void TestRelayService::initTestCase() {
    // 200 tunnels take some 800 descriptors in this process.
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    // The soft limit cannot be raised above the hard one, hence the minimum of the two.
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 8192);
    setrlimit(RLIMIT_NOFILE, &limit);

    m_relay = startService();
    QVERIFY(m_relay);
    m_ann = m_relay->joinAs(u"Ann Lee"_qs);
    QVERIFY(!m_ann.credential.isEmpty());
}

// Without this, a delay or failing reply set by one test would still apply to the next one.
void TestRelayService::init() {
    m_tool.play(R"({"ok": true})");
    m_tool.delay(0);
}

// Returns null when the service does not start, after writing its log as a warning; callers check
// for that before using it. Ports given here are added to the echo server's, which is open by
// default.
std::unique_ptr<RelayServiceProcess> TestRelayService::startService(QMap<QString, QString> extra,
                                                                    QList<quint16> ports) {
    ports << m_echo.port();
    QStringList portList;
    for (quint16 port : ports)
        portList << QString::number(port);
    QMap<QString, QString> settings{{u"hostCommand"_qs, u"\"%1\""_qs.arg(m_tool.path())},
                                    {u"previewPorts"_qs, portList.join(u", "_qs)},
                                    {u"idleTimeout"_qs, u"2s"_qs}};
    // Goes in last so that a test's values replace the defaults of the same name. A test that
    // passes previewPorts therefore replaces the whole list, the echo server's port included.
    settings.insert(extra);
    auto relay = std::make_unique<RelayServiceProcess>(settings);
    if (!relay->start()) {
        qWarning().noquote() << relay->log();
        return nullptr;
    }
    return relay;
}

// Takes its arguments by value: a coroutine's frame keeps such copies, while references could
// outlive the caller's temporaries. The transport also lives in the frame, so it lasts until the
// reply is there.
QCoro::Task<HostResponse> TestRelayService::remote(QString credential, QStringList arguments) {
    RelayTransport transport(m_relay->url(), credential, 10s);
    co_return co_await transport.remote(arguments);
}

void TestRelayService::redemptionThroughTheApp() {
    const QString code = m_relay->invite(u"Bo"_qs, {u"--expires"_qs, u"2h"_qs});
    QVERIFY(QRegularExpression(u"^[A-Z2-9]{4}-[A-Z2-9]{4}-[A-Z2-9]{4}$"_qs).match(code).hasMatch());

    MemorySecretStore store;
    VekSettings settings;
    RelayCredentials credentials(store, settings);
    vekSettings()->clear();
    // Typed as a person might: lower case, blanks around it.
    auto outcome = runCoro(credentials.redeem(u"  "_qs + code.toLower() + u"\n"_qs,
                                              m_relay->url().toString() + u"/team?x=1"_qs));
    QVERIFY2(outcome.succeeded(), qPrintable(outcome.failureText()));
    QCOMPARE(vekSettings()->value(u"teammate"_qs).toString(), u"Bo"_qs);
    QCOMPARE(vekSettings()->value(u"relayURL"_qs).toString(), m_relay->url().toString());
    const QString token = QString::fromUtf8(store.secret().value_or(QByteArray()));
    QVERIFY(token.size() >= 43);

    // The credential works; the code is spent.
    QVERIFY(runCoro(remote(token, {u"status"_qs})).succeeded());
    outcome = runCoro(credentials.redeem(code, m_relay->url().toString()));
    QCOMPARE(outcome.failureText(), u"That invitation is invalid or has expired."_qs);

    // An expired code is refused like an unknown one.
    const QString shortLived = m_relay->invite(u"Cy"_qs, {u"--expires=1s"_qs});
    // Expired as soon as the relay no longer counts it among the open invitations.
    QTRY_VERIFY_WITH_TIMEOUT(std::get<1>(m_relay->run({u"devices"_qs})).contains(u"Cy\n"_qs),
                             10000);
    outcome = runCoro(credentials.redeem(shortLived, m_relay->url().toString()));
    QCOMPARE(outcome.failureText(), u"That invitation is invalid or has expired."_qs);

    const QString log = m_relay->log();
    QVERIFY(!log.contains(code) && !log.contains(shortLived) && !log.contains(token));
    QVERIFY(!log.contains(m_ann.credential));
    const auto [status, listing, err] = m_relay->run({u"devices"_qs});
    QCOMPARE(status, 0);
    QVERIFY2(listing.contains(u"Bo\n"_qs) && listing.contains(u"last seen"_qs),
             qPrintable(listing));
    QVERIFY(listing.contains(u"Cy  (1 open invitation)"_qs) || listing.contains(u"Cy\n"_qs));
}

void TestRelayService::codeGuessingIsRateLimited() {
    auto relay = startService({{u"redeemAttempts"_qs, u"3"_qs}});
    QVERIFY(relay);
    const QString code = relay->invite(u"Dee"_qs);
    for (int i = 0; i < 3; ++i)
        QCOMPARE(relay
                     ->postRedeem(R"({"code":"AAAA-BBBB-CCC)" + QByteArray::number(i) +
                                  R"(","device_name":"x"})")
                     .first,
                 403);
    // Now even the right code waits, so guessing cannot go on.
    const auto [status, body] =
        relay->postRedeem(R"({"code":")" + code.toUtf8() + R"(","device_name":"x"})");
    QCOMPARE(status, 429);
    QVERIFY(spinUntil([&] { return relay->log().contains(u"too many attempts"_qs); }));
    QVERIFY(!relay->log().contains(code));
    QCOMPARE(relay->postRedeem("not json").first, 429);
}

void TestRelayService::commandsReachTheToolUnchanged() {
    // A status run answers the status requests of the next second, so the one of the test
    // before can still answer here; any other command ends that sharing.
    QVERIFY(runCoro(remote(m_ann.credential, {u"keep"_qs, u"Ann Lee"_qs})).succeeded());
    // An integer beyond a double's precision arrives exact: the reply is passed on as written.
    m_tool.play(R"({"ok":true,"jobs":[{"id":"7","teammate":"Ann Lee","branch":"main",)"
                R"("state":"ready","port":49152,"started":9007199254740993}],"extra":{"a":1}})");
    auto outcome = runCoro(remote(m_ann.credential, {u"status"_qs}));
    QVERIFY2(outcome.succeeded(), qPrintable(outcome.failureText()));
    QCOMPARE(outcome.value->jobs->at(0).started, 9007199254740993LL);

    m_tool.play(R"({"ok":false,"message":"No such branch."})");
    const QString name = u"Ann Lee"_qs;
    outcome = runCoro(remote(m_ann.credential, {u"submit"_qs, name, u"feat/x"_qs}));
    QVERIFY(outcome.succeeded());
    QCOMPARE(outcome.value->ok, false);
    QCOMPARE(outcome.value->message, u"No such branch."_qs);
    // Separate arguments, never through a shell.
    QCOMPARE(m_tool.runs().constLast(), (QStringList{u"submit"_qs, u"Ann Lee"_qs, u"feat/x"_qs}));
    QVERIFY(spinUntil(
        [&] { return m_relay->log().contains(u"rpc device %1: submit: ok"_qs.arg(m_ann.id)); }));

    // The commands of one teammate pass for the device's own member.
    m_tool.play(R"({"ok":true})");
    for (const QString& command : {u"log"_qs, u"keep"_qs}) {
        QVERIFY(runCoro(remote(m_ann.credential, {command, name})).succeeded());
        QCOMPARE(m_tool.runs().constLast(), (QStringList{command, name}));
    }
}

void TestRelayService::accessCheck_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("message");
    const QString other = u"This device belongs to Ann Lee; it cannot act for Bo."_qs;
    QTest::addRow("stop a teammate's preview") << QStringList{u"stop"_qs, u"Bo"_qs} << other;
    QTest::addRow("cancel a teammate's build") << QStringList{u"cancel"_qs, u"Bo"_qs} << other;
    QTest::addRow("build for a teammate")
        << QStringList{u"submit"_qs, u"Bo"_qs, u"main"_qs} << other;
    QTest::addRow("read a teammate's log") << QStringList{u"log"_qs, u"Bo"_qs} << other;
    QTest::addRow("keep a teammate's preview") << QStringList{u"keep"_qs, u"Bo"_qs} << other;
    const QString branch = u"Enter a valid Git branch."_qs;
    for (const QString& name :
         {u"feat/x;rm -rf ~"_qs, u"--upload-pack=touch x"_qs, u"main\n"_qs, u"$(id)"_qs, QString()})
        QTest::addRow("branch %s", qPrintable(name.trimmed()))
            << QStringList{u"submit"_qs, u"Ann Lee"_qs, name} << branch;
    QTest::addRow("log without a teammate")
        << QStringList{u"log"_qs} << u"log takes a teammate."_qs;
    QTest::addRow("another command")
        << QStringList{u"sh"_qs, u"-c"_qs, u"id"_qs}
        << u"The relay passes only status, branches, submit, cancel, stop, log and keep."_qs;
}

void TestRelayService::accessCheck() {
    QFETCH(QStringList, arguments);
    QFETCH(QString, message);
    const auto runsBefore = m_tool.runs().size();
    const auto outcome = runCoro(remote(m_ann.credential, arguments));
    // A refusal by the relay arrives as a proper reply with ok set to false, so the app can show
    // its message instead of a connection error.
    QVERIFY2(outcome.succeeded(), qPrintable(outcome.failureText()));
    QCOMPARE(outcome.value->ok, false);
    QCOMPARE(outcome.value->message, message);
    QCOMPARE(m_tool.runs().size(), runsBefore); // the tool never ran
}

void TestRelayService::commandsMayOutlastTheIdleTime() {
    // Nothing is read from the app while the tool runs, so its pongs are not seen; the wait
    // for the answer must not count as an idle peer.
    m_tool.delay(3.5); // the service's idle time is 2 s
    // Asks for branches because a status request might be answered from a recent run, and then the
    // delay would never take effect.
    const auto outcome = runCoro(remote(m_ann.credential, {u"branches"_qs}));
    QVERIFY2(outcome.succeeded(), qPrintable(outcome.failureText()));
}

void TestRelayService::toolFailuresEndTheExchange_data() {
    QTest::addColumn<QByteArray>("output");
    QTest::addColumn<QByteArray>("errorOutput");
    QTest::addColumn<int>("exitStatus");
    QTest::addColumn<double>("delay");
    QTest::addColumn<QString>("logged");
    // The output is a valid reply, so the row shows that the exit status counts for more than what
    // was printed. The tool's error text goes into the log line.
    QTest::addRow("tool fails") << QByteArray(R"({"ok":true})") << QByteArray("disk full\n") << 3
                                << 0.0 << u"failed (exit 3: disk full)"_qs;
    // The braces alone would parse; the line of text before them makes the whole output
    // unreadable, and no attempt to find the reply inside it is expected.
    QTest::addRow("unreadable reply") << QByteArray("Welcome!\n{}") << QByteArray() << 0 << 0.0
                                      << u"failed (unreadable reply)"_qs;
    QTest::addRow("not an object")
        << QByteArray("[1]") << QByteArray() << 0 << 0.0 << u"failed (unreadable reply)"_qs;
    // Valid JSON of a little over 5 MiB, so only its size can be the reason for the refusal.
    QTest::addRow("reply too large")
        << QByteArray(R"({"ok":true,"message":")") + QByteArray(5 * 1024 * 1024, 'm') + "\"}"
        << QByteArray() << 0 << 0.0 << u"failed (reply too large)"_qs;
    // The tool would take 30 seconds, while the test gives the service a host timeout of 1 second.
    QTest::addRow("too slow") << QByteArray(R"({"ok":true})") << QByteArray() << 0 << 30.0
                              << u"timed out"_qs;
}

void TestRelayService::toolFailuresEndTheExchange() {
    QFETCH(QByteArray, output);
    QFETCH(QByteArray, errorOutput);
    QFETCH(int, exitStatus);
    QFETCH(double, delay);
    QFETCH(QString, logged);
    // A new service for each row also means that no earlier status answer can be shared, so the
    // tool does run.
    auto relay = startService({{u"hostTimeout"_qs, u"1s"_qs}});
    QVERIFY(relay);
    const QString credential = relay->joinAs(u"Ann Lee"_qs).credential;
    m_tool.play(output, errorOutput, exitStatus);
    m_tool.delay(delay);

    QElapsedTimer clock;
    clock.start();
    // 20 seconds is longer than the 10 allowed below, so the failure has to come from the relay
    // ending the exchange and not from the app giving up.
    RelayTransport transport(relay->url(), credential, 20s);
    const auto outcome = runCoro(transport.remote({u"status"_qs}));
    // No made-up reply: the exchange ends without one, and the app reports a failure.
    QVERIFY(outcome.failedWith<PlatformError>());
    QVERIFY(clock.elapsed() < 10000);
    QVERIFY(spinUntil([&] { return relay->log().contains(logged); }));
}

// Port 1 is not among the preview ports, yet the answer is 401 and not the 403 of tunnelRefusals:
// the credential is checked first. An unknown path gets 404 even without one.
void TestRelayService::handshakesNeedAValidCredential_data() {
    QTest::addColumn<QByteArray>("target");
    QTest::addColumn<QByteArray>("authorization");
    QTest::addColumn<int>("status");
    for (const QByteArray& target : {QByteArray("/v1/rpc"), QByteArray("/v1/tunnel?port=1")}) {
        QTest::addRow("%s without a credential", target.constData())
            << target << QByteArray() << 401;
        QTest::addRow("%s with a wrong credential", target.constData())
            << target << QByteArray("Bearer 0123456789abcdef0123456789abcdef0123456") << 401;
        QTest::addRow("%s with another scheme", target.constData())
            << target << QByteArray("Basic YW5uOnB3") << 401;
    }
    QTest::addRow("unknown path") << QByteArray("/v1/shell") << QByteArray() << 404;
}

void TestRelayService::handshakesNeedAValidCredential() {
    QFETCH(QByteArray, target);
    QFETCH(QByteArray, authorization);
    const auto runsBefore = m_tool.runs().size();
    QTEST(m_relay->handshakeStatus(target, authorization), "status");
    // A refused handshake must not have started the tool for any of the targets.
    QCOMPARE(m_tool.runs().size(), runsBefore);
    // The app's transport reports the refusal as a failure of its own.
    if (target == "/v1/rpc" && !authorization.isEmpty() && authorization.startsWith("Bearer"))
        QVERIFY(runCoro(remote(QString::fromUtf8(authorization.mid(7)), {u"status"_qs}))
                    .failedWith<PlatformError>());
}

void TestRelayService::tunnelRefusals_data() {
    QTest::addColumn<QByteArray>("query");
    QTest::addColumn<int>("status");
    QTest::addRow("port outside the range") << QByteArray("port=22") << 403;
    QTest::addRow("no port") << QByteArray("") << 400;
    QTest::addRow("two ports") << QByteArray("port=1&port=2") << 400;
    QTest::addRow("a connect other than late") << QByteArray("port=2000&connect=soon") << 400;
    QTest::addRow("not a number") << QByteArray("port=80x") << 400;
    QTest::addRow("preview not listening") << QByteArray("port=CLOSED") << 502;
    // Even inside the range: a tunnel back into the relay would hide who is asking.
    QTest::addRow("the relay's own port") << QByteArray("port=OWN") << 403;
}

void TestRelayService::tunnelRefusals() {
    QFETCH(QByteArray, query);
    const quint16 closed = freeLoopbackPort();
    // The range covers high ports in general, so the relay's own port is refused for what it is
    // and not for missing from the list. Port 22 lies below the range.
    auto relay = startService(
        {{u"previewPorts"_qs, u"%1, %2, 1024-65535"_qs.arg(closed).arg(m_echo.port())}});
    QVERIFY(relay);
    const QString credential = relay->joinAs(u"Ann Lee"_qs).credential;
    query.replace("CLOSED", QByteArray::number(closed));
    query.replace("OWN", QByteArray::number(relay->url().port()));
    // The credential is valid here, unlike in the handshake test before, so the status depends on
    // the query alone.
    QTEST(relay->handshakeStatus("/v1/tunnel?" + query, "Bearer " + credential.toUtf8()), "status");
}

void TestRelayService::proxyCarriesManyTunnelsAtOnce() {
    // All at once from one address, far more than a browser opens: allow that many
    // handshakes to wait together.
    auto relay = startService({{u"maxConnectionsPerAddress"_qs, u"256"_qs}});
    QVERIFY(relay);
    RelayTransport transport(relay->url(), relay->joinAs(u"Ann Lee"_qs).credential);
    // Clients connect to the app's own proxy, which opens a tunnel for each; the data so passes
    // through proxy, relay and echo server and back.
    RelayLocalProxy proxy(
        transport.request(u"/v1/tunnel"_qs, {{u"port"_qs, QString::number(m_echo.port())}}));
    proxy.start(0);
    constexpr int kTunnels = 200;
    std::vector<std::unique_ptr<QTcpSocket>> clients;
    // received gets its full size now because the read handlers write to it by index, while sent
    // grows as the clients are made.
    std::vector<QByteArray> sent, received(kTunnels);
    for (int i = 0; i < kTunnels; ++i) {
        auto socket = std::make_unique<QTcpSocket>();
        QObject::connect(socket.get(), &QTcpSocket::readyRead,
                         [&received, i, s = socket.get()] { received[size_t(i)] += s->readAll(); });
        socket->connectToHost(QHostAddress::LocalHost, proxy.serverPort());
        // The first client sends 3 MiB beside 199 small ones, so a long transfer and short ones
        // have to share the way. The index is the seed, so bytes that ended up in another tunnel
        // would show.
        sent.push_back(randomBytes(i == 0 ? 3 * 1024 * 1024 : 4096, quint32(i)));
        // Written before the connection stands; QTcpSocket keeps the bytes and sends them once it
        // is connected.
        socket->write(sent.back());
        clients.push_back(std::move(socket));
    }
    QVERIFY(spinUntil(
        [&] {
            // Only sizes are compared while waiting, which is cheap to repeat. The contents follow
            // once everything has arrived.
            for (int i = 0; i < kTunnels; ++i)
                if (received[size_t(i)].size() < sent[size_t(i)].size())
                    return false;
            return true;
        },
        60s));
    for (int i = 0; i < kTunnels; ++i)
        QVERIFY(received[size_t(i)] == sent[size_t(i)]);
    clients.clear();
    proxy.stop();
}

void TestRelayService::tunnelLimitPerDevice() {
    auto relay = startService({{u"maxTunnelsPerDevice"_qs, u"2"_qs}});
    QVERIFY(relay);
    const QString credential = relay->joinAs(u"Ann Lee"_qs).credential;
    TunnelClient first(relay->url(), credential, m_echo.port());
    TunnelClient second(relay->url(), credential, m_echo.port());
    // Both tunnels have to be ready before the third attempt, or it might be made while a place
    // was still free.
    QVERIFY(first.waitReady() && second.waitReady());
    const QByteArray bearer = "Bearer " + credential.toUtf8();
    const QByteArray target = "/v1/tunnel?port=" + QByteArray::number(m_echo.port());
    QCOMPARE(relay->handshakeStatus(target, bearer), 429);
    // Another device of the same member has its own allowance; a closed tunnel frees a place.
    const QString other = relay->joinAs(u"Ann Lee"_qs).credential;
    // 101 is the answer to an accepted WebSocket handshake. The limit counts per device, so a
    // second device of Ann Lee is let in while the first is full.
    QCOMPARE(relay->handshakeStatus(target, "Bearer " + other.toUtf8()), 101);
    first.socket.close();
    // Refused attempts hold no place, so asking until one is let in is safe.
    bool admitted = false;
    QVERIFY(spinUntil([&] {
        // Once let in, no further handshake is made, even if the condition is evaluated again:
        // another attempt would need a place of its own.
        admitted = admitted || relay->handshakeStatus(target, bearer) == 101;
        return admitted;
    }));
}

void TestRelayService::halfClosesLoseNoBytes() {
    PreviewPeer preview;
    // 700 KiB in one go, with the close right behind it, leaves much of the data still under way
    // when the preview ends its side.
    preview.greeting = randomBytes(700 * 1024, 1);
    preview.closeAfterGreeting = true;
    auto relay = startService({}, {preview.port()});
    QVERIFY(relay);
    const QString credential = relay->joinAs(u"Ann Lee"_qs).credential;

    // The preview says everything and ends: all of it arrives, then a normal close.
    {
        // The block ends this client before the peer's fields are changed for the second half.
        TunnelClient client(relay->url(), credential, preview.port());
        QVERIFY(client.waitReady());
        QVERIFY(spinUntil([&] { return client.closed; }));
        QCOMPARE(client.received.size(), preview.greeting.size());
        QVERIFY(client.received == preview.greeting);
        // 1000 is the normal close. A preview that has finished speaking is not an error, so the
        // device must not see one.
        QCOMPARE(client.closeCode(), 1000);
    }

    // The device sends and closes: the preview gets every byte, then the end of its input.
    preview.greeting.clear();
    preview.closeAfterGreeting = false;
    preview.received.clear();
    preview.sawEnd = false;
    TunnelClient client(relay->url(), credential, preview.port());
    QVERIFY(client.waitReady());
    const QByteArray upload = randomBytes(900 * 1024, 2);
    // 900 KiB in pieces of 64 KiB make 15 messages: 14 full ones and a last one of 4 KiB.
    for (qsizetype at = 0; at < upload.size(); at += 65536)
        client.socket.sendBinaryMessage(upload.mid(at, 65536));
    // The close is sent right after the data without waiting, so the relay has to pass on what it
    // holds before it ends the preview's input.
    client.socket.close(QWebSocketProtocol::CloseCodeNormal);
    QVERIFY(spinUntil([&] { return preview.sawEnd; }));
    QCOMPARE(preview.received.size(), upload.size());
    QVERIFY(preview.received == upload);
}

void TestRelayService::readyMessageSaysHowTheTunnelConnects_data() {
    QTest::addColumn<bool>("late");
    QTest::addColumn<QString>("message");
    QTest::addRow("connected at once") << false << uR"({"type":"ready"})"_qs;
    QTest::addRow("spare") << true << uR"({"type":"ready","connect":"late"})"_qs;
}

// The app keeps opening spares only while the relay's ready message says that it connects late.
void TestRelayService::readyMessageSaysHowTheTunnelConnects() {
    QFETCH(bool, late);
    TunnelClient client(m_relay->url(), m_ann.credential, m_echo.port(), late);
    QVERIFY(client.waitReady());
    QTEST(client.readyMessage, "message");
}

void TestRelayService::revokedDeviceLosesItsTunnelsAtOnce_data() {
    QTest::addColumn<bool>("late");
    QTest::addRow("relaying") << false;
    QTest::addRow("spare waiting for its first bytes") << true;
}

void TestRelayService::revokedDeviceLosesItsTunnelsAtOnce() {
    QFETCH(bool, late);
    const auto device = m_relay->joinAs(u"Ann Lee"_qs);
    TunnelClient client(m_relay->url(), device.credential, m_echo.port(), late);
    QVERIFY(client.waitReady());
    if (!late) {
        client.socket.sendBinaryMessage("ping");
        QVERIFY(spinUntil([&] { return client.received == "ping"; }));
    }

    QVERIFY(m_relay->revoke(device.id));
    QVERIFY(spinUntil([&] { return client.closed; }, 3s));
    QCOMPARE(client.closeCode(), 1008);
    const QByteArray target = "/v1/tunnel?port=" + QByteArray::number(m_echo.port());
    QCOMPARE(m_relay->handshakeStatus(target, "Bearer " + device.credential.toUtf8()), 401);
    QVERIFY(runCoro(remote(device.credential, {u"status"_qs})).failedWith<PlatformError>());
    // Other devices carry on.
    QVERIFY(runCoro(remote(m_ann.credential, {u"status"_qs})).succeeded());
    QVERIFY(!m_relay->revoke(999999));
}

// The proxy's spares ask the relay to connect late: while they wait, renewed as they age, the
// preview sees no connection, and the relay logs each renewal as the end of an unused spare.
// The first bytes of a local connection bring exactly one connection to the preview.
void TestRelayService::sparesHoldNoConnectionToThePreview() {
    PreviewPeer preview;
    auto relay = startService({}, {preview.port()});
    QVERIFY(relay);
    RelayTransport transport(relay->url(), relay->joinAs(u"Ann Lee"_qs).credential);
    RelayTunnelSettings settings;
    settings.spareMaxIdle = 300ms;
    RelayLocalProxy proxy(
        transport.request(u"/v1/tunnel"_qs, {{u"port"_qs, QString::number(preview.port())}}),
        settings);
    proxy.start(0);
    QVERIFY(spinUntil([&] { return proxy.readySpareCount() == settings.spareTunnels; }));
    // Every spare renewed at least once.
    QVERIFY2(spinUntil([&] {
                 return relay->log().count(u"spare closed unused by device (code 1000)"_qs) >=
                        settings.spareTunnels;
             }),
             qPrintable(relay->log()));
    QCOMPARE(preview.connections, 0);
    QVERIFY2(!relay->log().contains(u"not connected"_qs), qPrintable(relay->log()));

    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, proxy.serverPort());
    client.write("GET / HTTP/1.1\r\n\r\n");
    QVERIFY(spinUntil([&] { return preview.received == "GET / HTTP/1.1\r\n\r\n"; }));
    QCOMPARE(preview.connections, 1);
    proxy.stop();
}

// A spare whose preview turns out not to answer once bytes arrive resets the local
// connection: the browser learns at once that its request went nowhere.
void TestRelayService::failedLateConnectResetsTheConnection() {
    const quint16 closed = freeLoopbackPort();
    auto relay = startService({}, {closed});
    QVERIFY(relay);
    RelayTransport transport(relay->url(), relay->joinAs(u"Ann Lee"_qs).credential);
    RelayTunnelSettings settings;
    settings.spareTunnels = 1;
    RelayLocalProxy proxy(
        transport.request(u"/v1/tunnel"_qs, {{u"port"_qs, QString::number(closed)}}), settings);
    proxy.start(0);
    QVERIFY(spinUntil([&] { return proxy.readySpareCount() == 1; }));
    PlainClient client(proxy.serverPort(), "GET / HTTP/1.1\r\n\r\n");
    QVERIFY(spinUntil([&] { return client.poll() != PlainClient::Outcome::Open; }));
    QCOMPARE(client.poll(), PlainClient::Outcome::Reset);
    QVERIFY(spinUntil(
        [&] { return relay->log().contains(u"late connect failed (preview does not answer)"_qs); }));
    proxy.stop();
}

// Past the device's tunnel limit, local connections wait for a tunnel rather than being
// closed at once, and the relay is asked again only one tunnel at a time: as a tunnel ends,
// else after a growing pause. A connection that waits too long is reset.
void TestRelayService::connectionsPastTheTunnelLimitWaitTheirTurn() {
    auto relay = startService({{u"maxTunnelsPerDevice"_qs, u"2"_qs}});
    QVERIFY(relay);
    RelayTransport transport(relay->url(), relay->joinAs(u"Ann Lee"_qs).credential);
    RelayTunnelSettings settings;
    settings.spareTunnels = 0;
    settings.refusalPause = 50ms;
    settings.longestRefusalPause = 200ms;
    RelayLocalProxy proxy(
        transport.request(u"/v1/tunnel"_qs, {{u"port"_qs, QString::number(m_echo.port())}}),
        settings);
    proxy.start(0);
    const auto refusals = [&] { return relay->log().count(u"refused 429"_qs); };

    std::vector<std::unique_ptr<QTcpSocket>> clients;
    std::vector<QByteArray> received(8);
    for (int i = 0; i < 8; ++i) {
        auto socket = std::make_unique<QTcpSocket>();
        QObject::connect(socket.get(), &QTcpSocket::readyRead,
                         [&received, i, s = socket.get()] { received[size_t(i)] += s->readAll(); });
        socket->connectToHost(QHostAddress::LocalHost, proxy.serverPort());
        socket->write(QByteArray::number(i));
        clients.push_back(std::move(socket));
        // The first two hold the device's two tunnels.
        if (i < 2)
            QVERIFY(spinUntil([&] { return received[size_t(i)] == QByteArray::number(i); }));
    }
    // The others wait, open, while the relay is asked again now and then.
    QVERIFY2(spinUntil([&] { return refusals() >= 10; }), qPrintable(relay->log()));
    for (int i = 2; i < 8; ++i) {
        QCOMPARE(clients[size_t(i)]->state(), QAbstractSocket::ConnectedState);
        QCOMPARE(received[size_t(i)], QByteArray());
    }
    QVERIFY(refusals() <= 6 + 2 * 10); // those that tried at once, then one ask at a time

    // As tunnels end, the waiting connections go through, in turn.
    std::vector<bool> done(8, false);
    for (int round = 0; round < 8; ++round) {
        int through = -1;
        QVERIFY(spinUntil([&] {
            for (int i = 0; i < 8 && through < 0; ++i)
                if (!done[size_t(i)] && received[size_t(i)] == QByteArray::number(i))
                    through = i;
            return through >= 0;
        }));
        done[size_t(through)] = true;
        clients[size_t(through)]->abort();
    }

    // A connection that waits past its deadline is reset.
    settings.queueTimeout = 300ms;
    RelayLocalProxy impatient(
        transport.request(u"/v1/tunnel"_qs, {{u"port"_qs, QString::number(m_echo.port())}}),
        settings);
    impatient.start(0);
    QTcpSocket first, second;
    for (QTcpSocket* socket : {&first, &second}) {
        socket->connectToHost(QHostAddress::LocalHost, impatient.serverPort());
        socket->write("held");
        QVERIFY(spinUntil([&] { return socket->bytesAvailable() == 4; }));
    }
    PlainClient late(impatient.serverPort(), "late");
    QVERIFY(spinUntil([&] { return late.poll() != PlainClient::Outcome::Open; }));
    QCOMPARE(late.poll(), PlainClient::Outcome::Reset);
    QVERIFY(refusals() < 80);
}

void TestRelayService::busyTunnelEndsAtOnce_data() {
    QTest::addColumn<bool>("revoke");
    QTest::addColumn<int>("closeCode");
    // The same ending is caused in two ways, and the close code is what tells the device which one
    // it was.
    QTest::addRow("device revoked") << true << 1008;
    QTest::addRow("relay stops") << false << 1001;
}

void TestRelayService::busyTunnelEndsAtOnce() {
    QFETCH(bool, revoke);
    // A preview that never pauses, to a device that takes everything: no read is ever left
    // waiting, so ending must not rely on one.
    FloodPeer flood;
    auto relay = startService({}, {flood.port()});
    QVERIFY(relay);
    const auto device = relay->joinAs(u"Ann Lee"_qs);
    TunnelClient client(relay->url(), device.credential, flood.port());
    // The bytes are only counted, as the flood would otherwise pile up in this process for as long
    // as the test runs.
    client.keep = false;
    QVERIFY(client.waitReady());
    // More than 8 MiB must have passed, so the ending falls into a stream that is well under way
    // and not into its start.
    QVERIFY(spinUntil([&] { return client.receivedBytes > 8 * 1024 * 1024; }, 20s));

    if (revoke)
        QVERIFY(relay->revoke(device.id));
    else
        QCOMPARE(relay->terminate(), 0);
    QVERIFY2(spinUntil([&] { return client.closed; }, 3s), qPrintable(relay->log()));
    QTEST(client.closeCode(), "closeCode");
    // The preview's side ends with it.
    QVERIFY(spinUntil([&] { return flood.disconnected; }, 3s));
    if (revoke)
        QVERIFY2(spinUntil([&] { return relay->log().contains(u"closed by revocation"_qs); }),
                 qPrintable(relay->log()));
}

void TestRelayService::forwardedAddressNeedsATrustedProxy_data() {
    QTest::addColumn<QString>("trustedProxies");
    QTest::addColumn<int>("fourthStatus");
    // Each attempt names another forwarded address; only a trusted proxy may say so.
    QTest::addRow("no proxy trusted") << QString() << 429;
    QTest::addRow("another proxy trusted") << u"10.1.2.3"_qs << 429;
    QTest::addRow("loopback proxy trusted") << u"127.0.0.1, ::1"_qs << 403;
}

void TestRelayService::forwardedAddressNeedsATrustedProxy() {
    QFETCH(QString, trustedProxies);
    QMap<QString, QString> settings{{u"redeemAttempts"_qs, u"3"_qs}};
    if (!trustedProxies.isEmpty())
        settings.insert(u"trustedProxies"_qs, trustedProxies);
    auto relay = startService(settings);
    QVERIFY(relay);
    int status = 0;
    for (int i = 0; i < 4; ++i) {
        QNetworkAccessManager network;
        QUrl url = relay->url();
        url.setPath(u"/v1/invitations/redeem"_qs);
        QNetworkRequest request(url);
        request.setHeader(QNetworkRequest::ContentTypeHeader, u"application/json"_qs);
        request.setRawHeader("X-Forwarded-For", "203.0.113." + QByteArray::number(i + 1));
        std::unique_ptr<QNetworkReply> reply(
            network.post(request, QByteArray(R"({"code":"AAAA-BBBB-CCCC"})")));
        QVERIFY(spinUntil([&] { return reply->isFinished(); }));
        status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        if (i < 3)
            QCOMPARE(status, 403);
    }
    QTEST(status, "fourthStatus");
    const bool trusted = trustedProxies.contains(u"127.0.0.1"_qs);
    // The relay's lines come through a pipe, at their own pace: each request has one.
    QVERIFY(spinUntil([&] { return relay->log().count(u"redeem from "_qs) >= 4; }));
    QCOMPARE(relay->log().contains(u"redeem from 203.0.113.1:"_qs), trusted);
}

void TestRelayService::commandsPerDeviceAreCapped() {
    auto relay = startService({{u"maxRpcsPerDevice"_qs, u"2"_qs}});
    QVERIFY(relay);
    const QString credential = relay->joinAs(u"Ann Lee"_qs).credential;
    // Two seconds keep the first two commands running while the third handshake is tried.
    m_tool.delay(2);
    RpcClient first(relay->url(), credential, {u"branches"_qs});
    RpcClient second(relay->url(), credential, {u"branches"_qs});
    // Both connections have to stand before the third attempt, since a place is taken by the
    // handshake.
    QVERIFY(spinUntil([&] { return first.opened && second.opened; }));
    const QByteArray bearer = "Bearer " + credential.toUtf8();
    QCOMPARE(relay->handshakeStatus("/v1/rpc", bearer), 429);
    // Another device has its own allowance.
    const QString other = relay->joinAs(u"Ann Lee"_qs).credential;
    QCOMPARE(relay->handshakeStatus("/v1/rpc", "Bearer " + other.toUtf8()), 101);
    // The refused attempt must not harm the two commands under way: both still end with a reply.
    QVERIFY(spinUntil([&] { return first.closed && second.closed; }));
    QVERIFY2(!first.reply.isEmpty() && !second.reply.isEmpty(), qPrintable(relay->log()));
    // Finished commands free their places.
    m_tool.delay(0);
    RelayTransport transport(relay->url(), credential, 10s);
    QVERIFY(runCoro(transport.remote({u"branches"_qs})).succeeded());
}

void TestRelayService::revokedDeviceLosesItsCommands() {
    auto relay = startService();
    QVERIFY(relay);
    const auto device = relay->joinAs(u"Ann Lee"_qs);
    // Far longer than the 3 seconds allowed below, so the command cannot have ended by itself.
    m_tool.delay(30);
    const auto runsBefore = m_tool.runs().size();
    RpcClient client(relay->url(), device.credential, {u"branches"_qs});
    // Waits until the tool has really started, so that the revocation meets a running command and
    // not one still on its way.
    QVERIFY(spinUntil([&] { return m_tool.runs().size() > runsBefore; }));
    QVERIFY(relay->revoke(device.id));
    QVERIFY2(spinUntil([&] { return client.closed; }, 3s), qPrintable(relay->log()));
    QCOMPARE(client.closeCode(), 1008);
    // The relay must not send a made-up answer for the command it cut short; the close code is all
    // that the app gets.
    QVERIFY(client.reply.isEmpty());
    const QString ended = u"rpc device %1: branches: ended by revocation"_qs.arg(device.id);
    QVERIFY(spinUntil([&] { return relay->log().contains(ended); }));
}

void TestRelayService::revokingTheLastDeviceStopsThePreview() {
    // Two devices for one member: the preview belongs to the member, so it may be stopped only
    // when the second one goes.
    const auto laptop = m_relay->joinAs(u"Gus"_qs);
    const auto desktop = m_relay->joinAs(u"Gus"_qs);
    const auto runsBefore = m_tool.runs().size();
    auto [status, out, err] = m_relay->run({u"revoke"_qs, QString::number(laptop.id)});
    QVERIFY2(status == 0, qPrintable(err));
    // Gus still has a device: his preview stays.
    QCOMPARE(m_tool.runs().size(), runsBefore);
    std::tie(status, out, err) = m_relay->run({u"revoke"_qs, QString::number(desktop.id)});
    QVERIFY2(status == 0, qPrintable(err));
    // run returns when the revoke command has ended, so the stop has to be part of that command,
    // and its one run can be counted at once.
    QCOMPARE(m_tool.runs().size(), runsBefore + 1);
    QCOMPARE(m_tool.runs().constLast(), (QStringList{u"stop"_qs, u"Gus"_qs}));
    QVERIFY2(out.contains(
                 u"Gus has no other device; the build host was asked to stop their preview."_qs),
             qPrintable(out));

    // A failing host tool does not undo the revocation; it is said.
    const auto last = m_relay->joinAs(u"Hal"_qs);
    m_tool.play({}, "no route to host\n", 255);
    std::tie(status, out, err) = m_relay->run({u"revoke"_qs, QString::number(last.id)});
    // The command ends with status 1 to say that the preview may still be running, but the 401
    // below shows that the device is locked out all the same.
    QCOMPARE(status, 1);
    QVERIFY2(err.contains(u"no route to host"_qs), qPrintable(err));
    QCOMPARE(m_relay->handshakeStatus("/v1/rpc", "Bearer " + last.credential.toUtf8()), 401);
}

void TestRelayService::lastSeenIsBestEffort() {
    const auto device = m_relay->joinAs(u"Ann Lee"_qs); // never seen: its first request writes
    // Another process holds the database's write lock, as a full disk fails every write.
    QSqlDatabase db = QSqlDatabase::addDatabase(u"QSQLITE"_qs, u"blocker"_qs);
    // Qt wants no handle or query left when a connection is removed, so the guard empties its
    // handle first. The query is declared after the guard and is therefore destroyed before it
    // runs.
    const auto drop = qScopeGuard([&] {
        db.close();
        db = QSqlDatabase();
        QSqlDatabase::removeDatabase(u"blocker"_qs);
    });
    db.setDatabaseName(QFileInfo(m_relay->configPath()).dir().filePath(u"relay.db"_qs));
    QVERIFY(db.open());
    QSqlQuery lock(db);
    // SQLite then takes the write lock at once; a plain BEGIN would wait for the first write.
    // Readers are not the point here: the relay can look up the credential but cannot note the
    // visit.
    QVERIFY2(lock.exec(u"BEGIN IMMEDIATE"_qs), qPrintable(lock.lastError().text()));
    QVERIFY(lock.exec(u"UPDATE members SET created_at = created_at"_qs));

    // The time of the last visit is extra information, so failing to store it must cost a log line
    // and not the command.
    const auto outcome = runCoro(remote(device.credential, {u"status"_qs}));
    QVERIFY2(outcome.succeeded(), qPrintable(outcome.failureText() + m_relay->log()));
    QVERIFY(spinUntil([&] { return m_relay->log().contains(u"last seen not recorded"_qs); }));
    QVERIFY(lock.exec(u"ROLLBACK"_qs));
}

void TestRelayService::statusRunsAreShared() {
    auto relay = startService();
    QVERIFY(relay);
    const QString ann = relay->joinAs(u"Ann Lee"_qs).credential;
    const QString bo = relay->joinAs(u"Bo"_qs).credential;
    m_tool.play(R"({"ok":true,"jobs":[]})");
    // Half a second keeps the first run going while the other requests arrive.
    m_tool.delay(0.5);
    const auto runsBefore = m_tool.runs().size();
    std::vector<std::unique_ptr<RpcClient>> polls;
    // The requests alternate between Bo and Ann, three each, so the run has to be shared across
    // members and not just within one device.
    for (int i = 0; i < 6; ++i)
        polls.push_back(
            std::make_unique<RpcClient>(relay->url(), i % 2 ? ann : bo, QStringList{u"status"_qs}));
    QVERIFY(spinUntil([&] {
        return std::all_of(polls.begin(), polls.end(),
                           [](const auto& poll) { return poll->closed; });
    }));
    // One run answered all six, each in a reply of its own.
    for (const auto& poll : polls)
        QCOMPARE(poll->reply, u"{\"response\":{\"ok\":true,\"jobs\":[]}}"_qs);
    QCOMPARE(m_tool.runs().size(), runsBefore + 1);

    QElapsedTimer sinceAnswer;
    sinceAnswer.start();

    // A fresh answer serves the next second's polls too (a slow machine may miss the second:
    // then the tool runs again, which is right too)...
    m_tool.delay(0);
    RelayTransport annTransport(relay->url(), ann, 10s);
    QVERIFY(runCoro(annTransport.remote({u"status"_qs})).succeeded());
    // May be higher than the count after the first run if the machine was slow, so the checks at
    // the end start from this number.
    const auto shared = m_tool.runs().size();
    if (sinceAnswer.elapsed() < 900)
        QCOMPARE(shared, runsBefore + 1);
    // ...until another command runs: the next status sees what it changed.
    QVERIFY(runCoro(annTransport.remote({u"submit"_qs, u"Ann Lee"_qs, u"main"_qs})).succeeded());
    QVERIFY(runCoro(annTransport.remote({u"status"_qs})).succeeded());
    // Two more runs: the submit itself and the status after it. A status answered from the old
    // result would leave it at one.
    QCOMPARE(m_tool.runs().size(), shared + 2);
    QCOMPARE(m_tool.runs().constLast(), QStringList{u"status"_qs});
}

namespace {
/// Connections from `source` that send half a request header and then nothing.
std::vector<std::unique_ptr<QTcpSocket>> halfOpen(quint16 port, const QString& source, int count) {
    std::vector<std::unique_ptr<QTcpSocket>> sockets;
    for (int i = 0; i < count; ++i) {
        auto socket = std::make_unique<QTcpSocket>();
        socket->bind(QHostAddress(source), 0);
        socket->connectToHost(QHostAddress::LocalHost, port);
        socket->write("GET /v1/rpc HTTP/1.1\r\nHost: x\r\n");
        sockets.push_back(std::move(socket));
    }
    return sockets;
}

int stillOpen(const std::vector<std::unique_ptr<QTcpSocket>>& sockets) {
    return int(std::count_if(sockets.begin(), sockets.end(), [](const auto& socket) {
        return socket->state() == QAbstractSocket::ConnectedState;
    }));
}

/// Whether the relay has taken every one of `sockets` in, or closed it: none still connects.
bool allTaken(const std::vector<std::unique_ptr<QTcpSocket>>& sockets) {
    return std::none_of(sockets.begin(), sockets.end(), [](const auto& socket) {
        return socket->state() == QAbstractSocket::HostLookupState ||
               socket->state() == QAbstractSocket::ConnectingState;
    });
}
} // namespace

void TestRelayService::halfOpenRequestsAreBounded() {
    auto relay =
        startService({{u"maxConnectionsPerAddress"_qs, u"20"_qs}, {u"headerTimeout"_qs, u"3s"_qs}});
    QVERIFY(relay);
    const QString credential = relay->joinAs(u"Ann Lee"_qs).credential;
    const quint16 port = quint16(relay->url().port());
    auto stalled = halfOpen(port, u"127.0.0.2"_qs, 30);
    // One address holds its share; its oldest make room for the newest.
    QVERIFY(spinUntil([&] { return stillOpen(stalled) == 20; }, 3s));
    // Others are not held up meanwhile.
    RelayTransport transport(relay->url(), credential, 10s);
    QVERIFY(runCoro(transport.remote({u"status"_qs})).succeeded());
    // A header that never ends runs out of time.
    QVERIFY2(spinUntil([&] { return stillOpen(stalled) == 0; }, 10s),
             qPrintable(u"%1 still open\n"_qs.arg(stillOpen(stalled)) + relay->log()));
}

void TestRelayService::halfOpenRequestsFromTheDevicesOwnAddress() {
    // An office NAT: a neighbour's half-open requests come from the device's own address, and
    // stay (their header would time out only after a minute).
    auto relay = startService({{u"headerTimeout"_qs, u"60s"_qs}});
    QVERIFY(relay);
    const auto device = relay->joinAs(u"Ann Lee"_qs);
    const quint16 port = quint16(relay->url().port());
    auto stalled = halfOpen(port, u"127.0.0.1"_qs, 100);
    QVERIFY(spinUntil([&] { return stillOpen(stalled) == 64; }));
    // Each honest request ends the oldest of them and gets in.
    RelayTransport transport(relay->url(), device.credential, 10s);
    for (int i = 0; i < 3; ++i) {
        const auto outcome = runCoro(transport.remote({u"status"_qs}));
        QVERIFY2(outcome.succeeded(), qPrintable(outcome.failureText()));
    }
    TunnelClient tunnel(relay->url(), device.credential, m_echo.port());
    QVERIFY(tunnel.waitReady());
    QCOMPARE(relay->postRedeem(R"({"code":")" + relay->invite(u"Bo"_qs).toUtf8() + R"("})").first,
             200);
    // An authenticated connection never counts against its address: the tunnel stays while
    // the neighbour fills the share again.
    auto more = halfOpen(port, u"127.0.0.1"_qs, 70);
    QVERIFY(spinUntil([&] { return stillOpen(stalled) + stillOpen(more) == 64; }));
    tunnel.socket.sendBinaryMessage("still here");
    QVERIFY(spinUntil([&] { return tunnel.received == "still here"; }));
    QVERIFY(!tunnel.closed);
}

void TestRelayService::devicesGetInWhileDescriptorsRunShort() {
    // Built directly and not with startService, because the descriptor limit has to be set before
    // the process starts.
    RelayServiceProcess relay({{u"hostCommand"_qs, u"\"%1\""_qs.arg(m_tool.path())},
                               {u"previewPorts"_qs, QString::number(m_echo.port())}});
    relay.setDescriptorLimit(200);
    QVERIFY2(relay.start(), qPrintable(relay.log()));
    const QString credential = relay.joinAs(u"Ann Lee"_qs).credential;
    // More half-open requests than the relay has descriptors, from a few addresses, each
    // below its own share.
    std::vector<std::unique_ptr<QTcpSocket>> stalled;
    // Five source addresses with 60 connections each make 300, against a limit of 200 descriptors.
    for (int address = 2; address < 7; ++address)
        for (auto& socket :
             halfOpen(quint16(relay.url().port()), u"127.0.0.%1"_qs.arg(address), 60))
            stalled.push_back(std::move(socket));
    // Goes on only when no socket is still connecting. Some may already have been closed again,
    // which is why the test asks for "not connecting" and not for "connected".
    QVERIFY(spinUntil([&] {
        return std::all_of(stalled.begin(), stalled.end(), [](const auto& socket) {
            return socket->state() != QAbstractSocket::ConnectingState &&
                   socket->state() != QAbstractSocket::HostLookupState;
        });
    }));
    // A device still gets in: the oldest waiting connections make room, and a reserve of
    // descriptors is kept for what it opens.
    RelayTransport transport(relay.url(), credential, 10s);
    const auto outcome = runCoro(transport.remote({u"status"_qs}));
    QVERIFY2(outcome.succeeded(), qPrintable(outcome.failureText() + relay.log()));
    // A command needs few descriptors for a short time; a tunnel needs one for the device and one
    // for the preview and keeps them, so it tests the reserve as well.
    TunnelClient tunnel(relay.url(), credential, m_echo.port());
    QVERIFY(tunnel.waitReady());
    QVERIFY(stillOpen(stalled) < 200);
}

namespace {
/// Connections from many addresses that begin a TLS handshake and never finish it.
std::vector<std::unique_ptr<QTcpSocket>> stalledHandshakes(quint16 port, int count) {
    std::vector<std::unique_ptr<QTcpSocket>> sockets;
    for (int i = 0; i < count; ++i) {
        auto socket = std::make_unique<QTcpSocket>();
        socket->bind(QHostAddress(u"127.1.%1.%2"_qs.arg(i / 50).arg(1 + i % 50)), 0);
        socket->connectToHost(QHostAddress::LocalHost, port);
        socket->write(QByteArray::fromHex("16030102000100"
                                          "01fc0303")); // the start of a ClientHello
        sockets.push_back(std::move(socket));
    }
    return sockets;
}

} // namespace

void TestRelayService::stalledHandshakesAreCappedAndGiveTheirMemoryBack() {
    QTemporaryDir dir;
    const TestCertificate certificate = TestCertificate::make(dir.path(), u"relay"_qs);
    QVERIFY(certificate.isValid());
    auto relay = startService({{u"tlsCertificate"_qs, certificate.certificatePath},
                               {u"tlsKey"_qs, certificate.keyPath},
                               {u"headerTimeout"_qs, u"60s"_qs},
                               {u"maxWaitingConnections"_qs, u"1500"_qs}});
    QVERIFY(relay);
    const auto restore = trustAsTheSystemWould(certificate.certificate());
    const QString credential = relay->joinAs(u"Ann Lee"_qs).credential;
    RelayTransport transport(relay->url(), credential, 20s);
    QVERIFY(runCoro(transport.remote({u"status"_qs})).succeeded());
    const int quietDescriptors = openDescriptorCount(relay->pid());
    const qint64 quiet = relay->residentKiB();

    // More than the cap, each address far below its own share: the relay holds the cap.
    auto stalled = stalledHandshakes(quint16(relay->url().port()), 2000);
    QVERIFY(spinUntil([&] { return allTaken(stalled) && stillOpen(stalled) <= 1500; }, 30s));
    QVERIFY2(spinUntil([&] { return openDescriptorCount(relay->pid()) >= quietDescriptors + 1400; },
                       30s),
             qPrintable(QString::number(openDescriptorCount(relay->pid()))));
    // While the flood comes in, each connection past the cap is accepted before the oldest is
    // closed, on the event loop that serves it: the relay holds the cap once that has run.
    QVERIFY2(spinUntil([&] {
                 return openDescriptorCount(relay->pid()) <= quietDescriptors + 1500 + 8;
             }),
             qPrintable(QString::number(openDescriptorCount(relay->pid()) - quietDescriptors)));
    const qint64 held = relay->residentKiB();
    // A device still gets in.
    const auto during = runCoro(transport.remote({u"status"_qs}));
    QVERIFY2(during.succeeded(), qPrintable(during.failureText()));

    // Once they are gone, so is most of their memory.
    stalled.clear();
    QVERIFY(
        spinUntil([&] { return openDescriptorCount(relay->pid()) <= quietDescriptors + 8; }, 30s));
#ifdef __SANITIZE_ADDRESS__
    // The sanitizer's allocator keeps freed memory in its quarantine, out of glibc's trim.
    return;
#endif
    const qint64 bound = quiet + std::max<qint64>(8 * 1024, (held - quiet) / 4);
    qint64 after = relay->residentKiB();
    QVERIFY2(spinUntil(
                 [&] {
                     after = relay->residentKiB();
                     return after <= bound;
                 },
                 20s),
             qPrintable(u"%1 KiB quiet, %2 held, %3 after"_qs.arg(quiet).arg(held).arg(after)));
}

void TestRelayService::tunnelsOfAllDevicesAreCapped_data() {
    QTest::addColumn<QString>("maxTunnels");
    QTest::addColumn<int>("descriptors");
    QTest::addRow("the relay's setting") << u"3"_qs << 0;
    QTest::addRow("what its open files allow") << QString() << 200;
}

void TestRelayService::tunnelsOfAllDevicesAreCapped() {
    QFETCH(QString, maxTunnels);
    QFETCH(int, descriptors);
    QMap<QString, QString> settings{{u"hostCommand"_qs, u"\"%1\""_qs.arg(m_tool.path())},
                                    {u"previewPorts"_qs, QString::number(m_echo.port())},
                                    {u"maxConnectionsPerAddress"_qs, u"500"_qs}};
    if (!maxTunnels.isEmpty())
        settings.insert(u"maxTunnels"_qs, maxTunnels);
    RelayServiceProcess relay(settings);
    relay.setDescriptorLimit(descriptors);
    QVERIFY2(relay.start(), qPrintable(relay.log()));
    // A few devices open tunnels they never use, until the relay takes no more.
    std::vector<RelayServiceProcess::Device> hogs;
    for (int i = 0; i < 4; ++i)
        hogs.push_back(relay.joinAs(u"Hog %1"_qs.arg(i)));
    const QString ann = relay.joinAs(u"Ann Lee"_qs).credential;
    std::vector<std::unique_ptr<TunnelClient>> tunnels;
    for (int i = 0; i < 200; ++i) {
        auto tunnel = std::make_unique<TunnelClient>(relay.url(), hogs[size_t(i % 4)].credential,
                                                     m_echo.port());
        if (!tunnel->waitReady())
            break;
        tunnels.push_back(std::move(tunnel));
    }
    QVERIFY2(!tunnels.empty() && tunnels.size() < 200, qPrintable(relay.log()));
    // The next device hears that the relay is busy, not that the preview does not answer...
    const QByteArray answer = relay.handshakeAnswer(
        "/v1/tunnel?port=" + QByteArray::number(m_echo.port()), "Bearer " + ann.toUtf8());
    QVERIFY2(answer.startsWith("HTTP/1.1 503") && answer.contains("The relay is busy"),
             answer.constData());
    // ...and its host commands still run, with descriptors kept back for them.
    RelayTransport transport(relay.url(), ann, 10s);
    for (const QString& command : {u"status"_qs, u"branches"_qs}) {
        const auto outcome = runCoro(transport.remote({command}));
        QVERIFY2(outcome.succeeded(), qPrintable(outcome.failureText() + relay.log()));
    }
    QVERIFY(!relay.log().contains(u"could not be started"_qs));
    QVERIFY(!relay.log().contains(u"502"_qs));
    // A closed tunnel makes room again.
    tunnels.front()->socket.close();
    bool admitted = false;
    QVERIFY(spinUntil([&] {
        admitted = admitted ||
                   relay.handshakeStatus("/v1/tunnel?port=" + QByteArray::number(m_echo.port()),
                                         "Bearer " + ann.toUtf8()) == 101;
        return admitted;
    }));
}

void TestRelayService::hostToolsAtOnceAreCapped() {
    auto relay = startService({{u"maxHostTools"_qs, u"1"_qs}, {u"hostToolWait"_qs, u"1s"_qs}});
    QVERIFY(relay);
    const QString ann = relay->joinAs(u"Ann Lee"_qs).credential;
    const QString bo = relay->joinAs(u"Bo"_qs).credential;
    m_tool.delay(4);
    RpcClient running(relay->url(), ann, {u"branches"_qs});
    const auto runsBefore = m_tool.runs().size();
    QVERIFY(spinUntil([&] { return m_tool.runs().size() > runsBefore; }));
    // Another device waits its turn, a second here, and then hears that the relay is busy.
    RelayTransport transport(relay->url(), bo, 20s);
    const auto busy = runCoro(transport.remote({u"branches"_qs}));
    QVERIFY(busy.failedWith<PlatformError>());
    QVERIFY2(busy.failureText().contains(u"The relay is busy"_qs), qPrintable(busy.failureText()));
    QCOMPARE(m_tool.runs().size(), runsBefore + 1);
    QVERIFY(!relay->log().contains(u"could not be started"_qs));
    // The place comes back when the run ends. (Who gets it first: tst_hosttoolrunner.)
    QVERIFY(spinUntil([&] { return running.closed; }, 15s));
    QVERIFY2(!running.reply.isEmpty(), qPrintable(relay->log()));
    m_tool.delay(0);
    const auto after = runCoro(transport.remote({u"branches"_qs}));
    QVERIFY2(after.succeeded(), qPrintable(after.failureText()));
}

void TestRelayService::commandsPerDeviceAreRateLimited() {
    auto relay = startService({{u"commandBurst"_qs, u"3"_qs}, {u"commandsPerSecond"_qs, u"1"_qs}});
    QVERIFY(relay);
    const QString ann = relay->joinAs(u"Ann Lee"_qs).credential;
    const QString bo = relay->joinAs(u"Bo"_qs).credential;
    RelayTransport annTransport(relay->url(), ann, 10s);
    // A burst goes through; past it the device is told to slow down, and the tool never runs.
    int answered = 0;
    QString refusal;
    for (int i = 0; i < 20 && refusal.isEmpty(); ++i) {
        const auto runsBefore = m_tool.runs().size();
        const auto outcome = runCoro(annTransport.remote({u"branches"_qs}));
        if (outcome.succeeded())
            ++answered;
        else {
            refusal = outcome.failureText();
            QCOMPARE(m_tool.runs().size(), runsBefore);
        }
    }
    QVERIFY(answered >= 3);
    QVERIFY2(refusal.contains(u"too fast"_qs), qPrintable(refusal));
    // Polling the status is not counted, and other devices have buckets of their own.
    for (int i = 0; i < 5; ++i)
        QVERIFY(runCoro(annTransport.remote({u"status"_qs})).succeeded());
    RelayTransport boTransport(relay->url(), bo, 10s);
    QVERIFY(runCoro(boTransport.remote({u"branches"_qs})).succeeded());
    // The bucket fills again.
    bool answeredAgain = false;
    QVERIFY(spinUntil([&] {
        answeredAgain = answeredAgain || runCoro(annTransport.remote({u"branches"_qs})).succeeded();
        return answeredAgain;
    }));
}

void TestRelayService::revokeOnAFullDiskStillRevokes() {
    // The state on a small file system of its own, which the test fills.
    QTemporaryDir mount;
    if (QProcess::execute(u"mount"_qs, {u"-t"_qs, u"tmpfs"_qs, u"-o"_qs, u"size=4m"_qs, u"tmpfs"_qs,
                                        mount.path()}) != 0)
        QSKIP("cannot mount a small file system here (needs root)");
    const auto unmount = qScopeGuard([&] {
        QProcess::execute(u"umount"_qs, {u"-l"_qs, mount.path()});
    });
    auto relay = std::make_unique<RelayServiceProcess>(
        QMap<QString, QString>{{u"hostCommand"_qs, u"\"%1\""_qs.arg(m_tool.path())},
                               {u"previewPorts"_qs, QString::number(m_echo.port())}},
        mount.path());
    QVERIFY2(relay->start(), qPrintable(relay->log()));
    const auto rex = relay->joinAs(u"Rex"_qs);
    const auto ann = relay->joinAs(u"Ann Lee"_qs);
    const QString spare = relay->invite(u"Wes"_qs);
    TunnelClient tunnel(relay->url(), rex.credential, m_echo.port());
    QVERIFY(tunnel.waitReady());

    QFile fill(QDir(mount.path()).filePath(u"fill"_qs));
    QVERIFY(fill.open(QIODevice::WriteOnly));
    const QByteArray chunk(64 * 1024, 'f');
    while (fill.write(chunk) == chunk.size() && fill.flush()) {
    }
    fill.close();
    struct statvfs disk {};
    QVERIFY(statvfs(mount.path().toLocal8Bit().constData(), &disk) == 0 && disk.f_bavail == 0);

    // The revocation is not saved, and says so; the device is out all the same.
    const auto [status, out, err] = relay->run({u"revoke"_qs, QString::number(rex.id)});
    QCOMPARE(status, 1);
    QVERIFY2(err.contains(u"could not be saved"_qs) && err.contains(u"refuses the device"_qs),
             qPrintable(err));
    QVERIFY(spinUntil([&] { return tunnel.closed; }, 3s));
    QCOMPARE(tunnel.closeCode(), 1008);
    const QByteArray rpc = "/v1/rpc";
    QCOMPARE(relay->handshakeStatus(rpc, "Bearer " + rex.credential.toUtf8()), 401);
    QCOMPARE(relay->handshakeStatus(rpc, "Bearer " + ann.credential.toUtf8()), 101);
    // A redemption says why it cannot be done, and leaves the code unused.
    const auto [redeemStatus, body] = relay->postRedeem(R"({"code":")" + spare.toUtf8() + R"("})");
    QCOMPARE(redeemStatus, 503);
    QVERIFY2(body.contains("cannot save a new device"), body.constData());

    // Space again: the relay saves what it held, and a restart keeps the device out.
    QVERIFY(fill.remove());
    QVERIFY2(spinUntil([&] { return relay->log().contains(u"held in memory are saved"_qs); }),
             qPrintable(relay->log()));
    QCOMPARE(relay->terminate(), 0);
    relay = std::make_unique<RelayServiceProcess>(
        QMap<QString, QString>{{u"hostCommand"_qs, u"\"%1\""_qs.arg(m_tool.path())}}, mount.path());
    QVERIFY2(relay->start(), qPrintable(relay->log()));
    QCOMPARE(relay->handshakeStatus(rpc, "Bearer " + rex.credential.toUtf8()), 401);
    QCOMPARE(relay->postRedeem(R"({"code":")" + spare.toUtf8() + R"("})").first, 200);
    relay->terminate();
}

// One row per protocol version: the relay has to turn down the two old ones and still accept 1.2,
// not just the newest.
void TestRelayService::tlsFloor_data() {
    QTest::addColumn<QString>("version");
    QTest::addColumn<bool>("accepted");
    QTest::addRow("TLS 1.0") << u"-tls1"_qs << false;
    QTest::addRow("TLS 1.1") << u"-tls1_1"_qs << false;
    QTest::addRow("TLS 1.2") << u"-tls1_2"_qs << true;
    QTest::addRow("TLS 1.3") << u"-tls1_3"_qs << true;
}

void TestRelayService::tlsFloor() {
    QFETCH(QString, version);
    QTemporaryDir dir;
    const QString certificate = dir.filePath(u"cert.pem"_qs);
    const QString key = dir.filePath(u"key.pem"_qs);
    QProcess openssl;
    openssl.start(u"openssl"_qs,
                  {u"req"_qs, u"-x509"_qs, u"-newkey"_qs, u"rsa:2048"_qs, u"-nodes"_qs, u"-days"_qs,
                   u"1"_qs, u"-subj"_qs, u"/CN=127.0.0.1"_qs, u"-keyout"_qs, key, u"-out"_qs,
                   certificate});
    QVERIFY(openssl.waitForFinished(30000) && openssl.exitCode() == 0);
    auto relay = startService({{u"tlsCertificate"_qs, certificate}, {u"tlsKey"_qs, key}});
    QVERIFY(relay);
    // The client offers only that version, and lowers its own floor to be able to.
    QProcess client;
    client.start(u"openssl"_qs,
                 {u"s_client"_qs, u"-connect"_qs, u"127.0.0.1:%1"_qs.arg(relay->url().port()),
                  version, u"-cipher"_qs, u"DEFAULT:@SECLEVEL=0"_qs});
    // s_client ends at the end of its input, so an accepted handshake does not leave it waiting
    // for something to send.
    client.closeWriteChannel();
    QVERIFY(client.waitForFinished(20000));
    const QString output = QString::fromUtf8(client.readAllStandardOutput());
    // The exit code alone is not relied on: openssl names the agreed cipher in its output and
    // writes (NONE) when there is none.
    const bool handshook = client.exitCode() == 0 && output.contains(u"Cipher is"_qs) &&
                           !output.contains(u"Cipher is (NONE)"_qs);
    QTEST(handshook, "accepted");
}

void TestRelayService::clientThatNeverReadsIsBoundedAndDropped() {
    FloodPeer flood;
    auto relay = startService({{u"idleTimeout"_qs, u"1s"_qs}}, {flood.port()});
    QVERIFY(relay);
    const QString credential = relay->joinAs(u"Ann Lee"_qs).credential;

    // A handshake by hand, and then not one byte read.
    QTcpSocket raw;
    raw.setReadBufferSize(16 * 1024);
    raw.connectToHost(QHostAddress::LocalHost, quint16(relay->url().port()));
    QVERIFY(raw.waitForConnected(5000));
    raw.setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 16 * 1024);
    raw.write("GET /v1/tunnel?port=" + QByteArray::number(flood.port()) +
              " HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
              "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
              "Authorization: Bearer " +
              credential.toUtf8() + "\r\n\r\n");
    // The preview offers without pause until the relay drops the device that reads nothing,
    // a second after its last read: the relay's memory stays bounded all that time.
    const qint64 before = relay->residentKiB();
    qint64 most = before;
    QVERIFY(spinUntil(
        [&] {
            most = std::max(most, relay->residentKiB());
            return flood.disconnected;
        },
        10s));
    QVERIFY(flood.sent > 0);
    QVERIFY2(most - before < 16 * 1024, qPrintable(u"%1 -> %2 KiB"_qs.arg(before).arg(most)));
    QVERIFY2(spinUntil([&] { return relay->log().contains(u": closed by device ("_qs); }),
             qPrintable(relay->log()));
}

void TestRelayService::oversizedMessagesEndOnlyTheirSession_data() {
    QTest::addColumn<QString>("path");
    QTest::addColumn<int>("size");
    // The two paths are tried with different sizes, 200 KiB for a command and 3 MiB for a tunnel
    // message; each is more than the relay accepts there.
    QTest::addRow("command") << u"/v1/rpc"_qs << 200 * 1024;
    QTest::addRow("tunnel message") << u"/v1/tunnel"_qs << 3 * 1024 * 1024;
}

void TestRelayService::oversizedMessagesEndOnlyTheirSession() {
    QFETCH(QString, path);
    QFETCH(int, size);
    RelayTransport transport(m_relay->url(), m_ann.credential);
    QWebSocket socket;
    bool closed = false, open = false;
    QObject::connect(&socket, &QWebSocket::connected, [&] { open = true; });
    QObject::connect(&socket, &QWebSocket::disconnected, [&] { closed = true; });
    bool reset = false;
    QObject::connect(&socket, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error),
                     [&](QAbstractSocket::SocketError error) {
                         // Remembers a reset for the check of the close code. Only a normal code
                         // together with a reset is excused; any other combination has to show
                         // 1009, "message too big".
                         reset = reset || error == QAbstractSocket::RemoteHostClosedError;
                     });
    socket.open(path == u"/v1/rpc"_qs
                    ? transport.request(path)
                    : transport.request(path, {{u"port"_qs, QString::number(m_echo.port())}}));
    QVERIFY(spinUntil([&] { return open; }));
    socket.sendBinaryMessage(QByteArray(size, 'a'));
    QVERIFY(spinUntil([&] { return closed; }));
    // The service answers with 1009 and closes. While this side is still sending the rest of
    // the message, closing with unread data makes the service's TCP reset the connection, and
    // the reset can discard the close frame before it is read: then there is no code to see.
    if (socket.closeCode() != QWebSocketProtocol::CloseCodeNormal || !reset)
        QCOMPARE(int(socket.closeCode()), 1009);
    // The shared service and the same device carry on, so the oversized message cost no more than
    // its own session.
    QVERIFY(runCoro(remote(m_ann.credential, {u"status"_qs})).succeeded());
}

// An argument vector ends a word at its NUL: such an argument would be checked as one string
// and reach the tool as another. The request is refused as unreadable, and nothing runs.
void TestRelayService::argumentsWithNulAreRefused() {
    const auto runsBefore = m_tool.runs().size();
    RpcClient client(m_relay->url(), m_ann.credential,
                     {u"submit"_qs, u"Ann Lee"_qs, QString(u"main\0--upload-pack=touch x"_qs)});
    QVERIFY(spinUntil([&] { return client.closed; }));
    QVERIFY(client.opened);
    QCOMPARE(client.closeCode(), 1007);
    QCOMPARE(client.reply, QString());
    QCOMPARE(m_tool.runs().size(), runsBefore);
}

// The request has one time limit from the handshake on, however its frames come: a message
// begun and then continued without end, in empty frames, is cut off at that limit.
void TestRelayService::requestTimeCoversEveryFrame() {
    auto relay = startService({{u"requestTimeout"_qs, u"1s"_qs}});
    QVERIFY(relay);
    const QString credential = relay->joinAs(u"Ann Lee"_qs).credential;
    QTcpSocket raw;
    raw.connectToHost(QHostAddress::LocalHost, quint16(relay->url().port()));
    QVERIFY(raw.waitForConnected(5000));
    raw.write("GET /v1/rpc HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
              "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
              "Authorization: Bearer " +
              credential.toUtf8() + "\r\n\r\n");
    QByteArray answer;
    QVERIFY(spinUntil([&] {
        answer += raw.readAll();
        return answer.contains("\r\n\r\n");
    }));
    QVERIFY2(answer.startsWith("HTTP/1.1 101"), answer.constData());
    // Frames as a client sends them, masked (with a zero key): a text frame that is not the
    // last of its message, then empty continuations, as fast as the relay takes them.
    const QByteArray first("\x01\x80\0\0\0\0", 6);
    const QByteArray more = QByteArray("\x00\x80\0\0\0\0", 6).repeated(4096);
    raw.write(first);
    auto fill = [&] {
        while (raw.state() == QAbstractSocket::ConnectedState && raw.bytesToWrite() < 256 * 1024)
            raw.write(more);
    };
    QObject::connect(&raw, &QTcpSocket::bytesWritten, fill);
    fill();
    QVERIFY(spinUntil([&] { return raw.state() != QAbstractSocket::ConnectedState; }, 30s));
    QVERIFY2(spinUntil([&] {
                 return relay->log().contains(u"ended without a command (no request in time)"_qs);
             }),
             qPrintable(relay->log()));
}

// Uses the real keychain: the test command runs the suite with an unlocked Secret Service.
void TestRelayService::commandLineThroughTheService() {
    QHttpServer preview;
    const quint16 previewPort = servePage(preview, "served through the relay service");
    auto relay = startService({}, {previewPort});
    QVERIFY(relay);
    const quint16 localPort = freeLoopbackPort();
    vekSettings()->clear();
    vekSettings()->setValue(u"localPort"_qs, localPort);
    const auto cli = [](const QStringList& arguments) {
        QProcess process;
        process.start(QStringLiteral(VEK_CLI_PATH),
                      QStringList{u"--ssh=/nonexistent/ssh"_qs} + arguments);
        spinUntil([&] { return process.state() == QProcess::NotRunning; }, 30s);
        return std::make_tuple(process.exitCode(),
                               QString::fromUtf8(process.readAllStandardOutput()),
                               QString::fromUtf8(process.readAllStandardError()));
    };

    const QString code = relay->invite(u"Ann Lee"_qs);
    auto [status, out, err] = cli({u"connect"_qs, relay->url().toString(), code});
    QVERIFY2(status == 0, qPrintable(err));
    QCOMPARE(out, u"Connected to the relay as Ann Lee.\n"_qs);

    m_tool.play(QByteArray(R"({"ok":true,"jobs":[{"id":"1","teammate":"Ann Lee","branch":"main",)"
                           R"("state":"ready","port":)") +
                QByteArray::number(previewPort) + "}]}");
    std::tie(status, out, err) = cli({u"status"_qs});
    QVERIFY2(status == 0, qPrintable(err));
    QCOMPARE(out, u"1/3 live\nTEAMMATE  BRANCH  STATE  QUEUE\nAnn Lee   main    ready\n"_qs);

    // A browser that takes the address, so that the program says it opened the preview.
    QTemporaryDir bin;
    QVERIFY(writeExecutable(bin.filePath(u"xdg-open"_qs), u"#!/bin/sh\nexit 0\n"_qs));
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(u"PATH"_qs, bin.path() + u':' + environment.value(u"PATH"_qs));
    QProcess open;
    open.setProcessEnvironment(environment);
    open.start(QStringLiteral(VEK_CLI_PATH),
               {u"--ssh=/nonexistent/ssh"_qs, u"open"_qs, QString::number(previewPort)});
    QVERIFY(
        spinUntil([&] { return open.canReadLine() || open.state() == QProcess::NotRunning; }, 30s));
    const QByteArray opened = open.readLine();
    QVERIFY2(opened.startsWith("Preview open at"),
             (opened + open.readAllStandardError()).constData());
    QNetworkAccessManager http;
    std::unique_ptr<QNetworkReply> reply(
        http.get(QNetworkRequest(QUrl(u"http://127.0.0.1:%1/"_qs.arg(localPort)))));
    QVERIFY(spinUntil([&] { return reply->isFinished(); }));
    QCOMPARE(reply->readAll(), QByteArray("served through the relay service"));
    open.terminate();
    QVERIFY(spinUntil([&] { return open.state() == QProcess::NotRunning; }));
    QCOMPARE(open.exitCode(), 0);
}

void TestRelayService::tlsServesTheSamePaths() {
    QTemporaryDir dir;
    const QString certificate = dir.filePath(u"cert.pem"_qs);
    const QString key = dir.filePath(u"key.pem"_qs);
    QProcess openssl;
    openssl.start(u"openssl"_qs,
                  {u"req"_qs, u"-x509"_qs, u"-newkey"_qs, u"ec"_qs, u"-pkeyopt"_qs,
                   u"ec_paramgen_curve:prime256v1"_qs, u"-nodes"_qs, u"-days"_qs, u"1"_qs,
                   u"-subj"_qs, u"/CN=127.0.0.1"_qs, u"-addext"_qs,
                   u"subjectAltName=IP:127.0.0.1"_qs, u"-keyout"_qs, key, u"-out"_qs, certificate});
    QVERIFY(openssl.waitForFinished(20000) && openssl.exitCode() == 0);
    auto relay = startService({{u"tlsCertificate"_qs, certificate}, {u"tlsKey"_qs, key}});
    QVERIFY(relay);
    QCOMPARE(relay->url().scheme(), u"https"_qs);

    // The app trusts this relay's certificate as it would a real one.
    const auto restore = trustAsTheSystemWould(QSslCertificate::fromPath(certificate).value(0));

    MemorySecretStore store;
    VekSettings settings;
    RelayCredentials credentials(store, settings);
    const auto joined =
        runCoro(credentials.redeem(relay->invite(u"Ann Lee"_qs), relay->url().toString()));
    QVERIFY2(joined.succeeded(), qPrintable(joined.failureText()));
    QCOMPARE(vekSettings()->value(u"relayURL"_qs).toString(), relay->url().toString());
    const QString token = QString::fromUtf8(store.secret().value_or(QByteArray()));
    m_tool.play(R"({"ok":true,"branches":["main"]})");
    RelayTransport transport(relay->url(), token, 10s);
    const auto reply = runCoro(transport.remote({u"branches"_qs}));
    QVERIFY2(reply.succeeded(), qPrintable(reply.failureText()));
    QCOMPARE(reply.value->branches, QStringList{u"main"_qs});
    TunnelClient tunnel(relay->url(), token, m_echo.port());
    QVERIFY(tunnel.waitReady());
    tunnel.socket.sendBinaryMessage("over tls");
    QVERIFY(spinUntil([&] { return tunnel.received == "over tls"; }));
}

void TestRelayService::terminationClosesTunnelsAndExits() {
    auto relay = startService();
    QVERIFY(relay);
    const QString credential = relay->joinAs(u"Ann Lee"_qs).credential;
    TunnelClient client(relay->url(), credential, m_echo.port());
    QVERIFY(client.waitReady());
    QElapsedTimer clock;
    clock.start();
    // terminate gives the exit status, and 0 means that the service ended in order although a
    // tunnel was still open.
    QCOMPARE(relay->terminate(), 0);
    QVERIFY(clock.elapsed() < 5000);
    QVERIFY(spinUntil([&] { return client.closed; }));
    // 1001, "going away", has to reach the client before the process ends; a connection that was
    // simply dropped would not carry it.
    QCOMPARE(client.closeCode(), 1001);
    QVERIFY(relay->log().contains(u"stopped"_qs));
}

// Leaves the keyring as it was found: the command line stored a credential there.
void TestRelayService::cleanupTestCase() {
    removeStoredRelayCredential();
}

QTEST_GUILESS_MAIN(TestRelayService)
#include "tst_relayservice.moc"
