#include "core/VekError.h"
#include "relayclient/RelayLocalProxy.h"
#include "relayclient/RelayTransport.h"
#include "relayclient/WebSocketFrame.h"
#include "relayclient/WebSocketGuard.h"
#include "relayclient/WebSocketInternals.h"
#include "tests/support/CoroTest.h"
#include "tests/support/EchoServer.h"
#include "tests/support/HostileRelay.h"
#include "tests/support/PlainClient.h"
#include "tests/support/ProcessStatus.h"
#include "tests/support/RelayServiceProcess.h"
#include "tests/support/TestCertificate.h"
#include "tests/support/TestFiles.h"
#include "tests/support/TestRelay.h"

#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QScopeGuard>
#include <QSemaphore>
#include <QSslConfiguration>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <QUrlQuery>
#include <QWebSocket>
#include <QWebSocketServer>

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>

using namespace std::chrono_literals;
using Message = TestRelay::Message;

Q_DECLARE_METATYPE(TestRelay::Message)
Q_DECLARE_METATYPE(HostileRelay::Mode)

namespace {
/// Short timings and small bounds, so that holding back shows with a few MiB.
RelayTunnelSettings testSettings() {
    RelayTunnelSettings settings;
    settings.handshakeTimeout = 300ms;
    settings.heldPollInterval = 2ms;
    settings.maxPendingBytes = 128 * 1024;
    settings.maxIncomingMessageSize = 128 * 1024;
    // Each connection's own tunnel, so that the relay's records follow the connections.
    settings.spareTunnels = 0;
    return settings;
}

RelayTunnelSettings spareSettings(std::chrono::milliseconds maxIdle = 60s) {
    RelayTunnelSettings settings = testSettings();
    settings.spareTunnels = 2;
    settings.spareMaxIdle = maxIdle;
    settings.spareRetryDelay = 100ms;
    return settings;
}

/// The tunnel request of a proxy whose relay is `relay`.
QNetworkRequest hostileTunnel(const HostileRelay& relay) {
    QUrl url = relay.url();
    url.setScheme(QStringLiteral("ws"));
    url.setPath(QStringLiteral("/v1/tunnel"));
    return QNetworkRequest(url);
}

int openTunnels(const QList<TestRelay::TunnelRecord>& tunnels) {
    return int(std::count_if(tunnels.begin(), tunnels.end(),
                             [](const auto& tunnel) { return !tunnel.disconnected; }));
}

/// What one tunnel may hold with testSettings(): each way one bound of unsent bytes plus what
/// is already on its way when the bound is reached (a read buffer), with room to spare.
constexpr qint64 kBufferedBound = 1024 * 1024;

/// A client of the proxy that collects what it receives, unless it is told not to read.
struct LocalClient {
    QByteArray received;
    bool reading = true;
    bool connected = false;
    bool disconnected = false;
    QTcpSocket socket; // last, so that it goes first

    explicit LocalClient(quint16 port) {
        QObject::connect(&socket, &QTcpSocket::readyRead, [this] {
            if (reading)
                received += socket.readAll();
        });
        QObject::connect(&socket, &QTcpSocket::connected, [this] { connected = true; });
        QObject::connect(&socket, &QTcpSocket::disconnected, [this] {
            received += socket.readAll();
            disconnected = true;
        });
        socket.connectToHost(QHostAddress::LocalHost, port);
    }
    ~LocalClient() { socket.disconnect(); }

    bool waitConnected() {
        return spinUntil([this] { return connected; }, 2s);
    }
    /// Stops reading; the kernel is kept from buffering much on this side either.
    void pauseReading() {
        reading = false;
        socket.setReadBufferSize(64 * 1024);
        socket.setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 64 * 1024);
        socket.setSocketOption(QAbstractSocket::SendBufferSizeSocketOption, 64 * 1024);
    }
    void resumeReading() {
        reading = true;
        received += socket.readAll();
    }
};

/// A relay, a target behind it, and a proxy that tunnels to the target through the relay.
/// A thread of its own that owns a proxy, as the app's main thread does, while the test's
/// thread plays relay, echo server and clients.
struct OwnerThread {
    QThread thread;
    QObject context;

    OwnerThread() {
        thread.start();
        context.moveToThread(&thread);
    }
    ~OwnerThread() {
        thread.quit();
        thread.wait();
    }
    /// Runs `work` there and waits for it.
    template <typename Work> void run(Work work) {
        QMetaObject::invokeMethod(&context, work, Qt::BlockingQueuedConnection);
    }
    /// Runs `work` there while this thread's event loop goes on; whether it ended in time.
    template <typename Work> bool runSpinning(Work work) {
        std::atomic<bool> done{false};
        QMetaObject::invokeMethod(
            &context,
            [&] {
                work();
                done = true;
            },
            Qt::QueuedConnection);
        return spinUntil([&] { return done.load(); });
    }
};

struct Fixture {
    TestRelay relay;
    EchoServer echo;
    std::unique_ptr<RelayLocalProxy> proxy;

    Fixture() {
        relay.tunnel.token = QStringLiteral("device-credential");
        // As the app's own relay does; spares are kept only by such a relay.
        relay.tunnel.connectLate = true;
    }

    /// The request the host client builds for the tunnel to the echo server.
    QNetworkRequest tunnelRequest(const QString& token = QStringLiteral("device-credential")) {
        QUrl url = relay.url();
        url.setScheme(QStringLiteral("ws"));
        url.setPath(QStringLiteral("/v1/tunnel"));
        url.setQuery(QStringLiteral("port=%1").arg(echo.port()));
        QNetworkRequest request(url);
        request.setRawHeader("Authorization", "Bearer " + token.toUtf8());
        return request;
    }

    quint16 start(const QString& token = QStringLiteral("device-credential"),
                  RelayTunnelSettings settings = testSettings()) {
        proxy = std::make_unique<RelayLocalProxy>(tunnelRequest(token), settings);
        proxy->start(0);
        return proxy->serverPort();
    }

    /// Waits until the relay's side of every tunnel it has seen has ended.
    bool waitTunnelsEnded() {
        return spinUntil([&] {
            const auto records = relay.tunnels();
            return std::all_of(records.begin(), records.end(),
                               [](const auto& tunnel) { return tunnel.disconnected; });
        });
    }

    bool waitReady(int tunnels = 1) {
        return spinUntil([&] {
            const auto records = relay.tunnels();
            return records.size() >= tunnels &&
                   std::all_of(records.begin(), records.end(),
                               [](const auto& tunnel) { return tunnel.readySent; });
        });
    }
};
} // namespace

class TestRelayLocalProxy : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void relaysBothWays_data();
    void relaysBothWays();
    void holdsBackTheFasterSide_data();
    void holdsBackTheFasterSide();
    void waitsForReady_data();
    void waitsForReady();
    void writesTextAsUtf8();
    void relayEndsTheConnection_data();
    void relayEndsTheConnection();
    void localEndClosesNormally_data();
    void localEndClosesNormally();
    void unopenedTunnelEndsTheConnection_data();
    void unopenedTunnelEndsTheConnection();
    void stopReleasesEverything();
    void destroyedWhileSocketsArePending();
    void startFailures_data();
    void startFailures();
    void endsPairsThatWaitForReady_data();
    void endsPairsThatWaitForReady();
    void dropsARelayThatStopsReading();
    void dropsAFloodingRelay_data();
    void dropsAFloodingRelay();
    void endsATunnelFloodedBeforeReady_data();
    void endsATunnelFloodedBeforeReady();
    void tunnelsRunOffTheOwnersThread_data();
    void tunnelsRunOffTheOwnersThread();
    void findsQtWebSocketsInternals();
    void ownFramesReachAWebSocketServer_data();
    void ownFramesReachAWebSocketServer();
    void uploadsThroughTheRelayService_data();
    void uploadsThroughTheRelayService();
    void connectionsTakeSparesReadyAhead();
    void replacementSparesOpenOnAnotherWorker_data();
    void replacementSparesOpenOnAnotherWorker();
    void connectionsGoToTheLeastBusyWorker();
    void agedSparesAreReplaced();
    void refusedSparesAreAskedForLessAndLess();
    void previewServingOneConnectionAtATimeLoadsEveryPage();
    void relayThatNeverReadsResetsTheConnection_data();
    void relayThatNeverReadsResetsTheConnection();
};

void TestRelayLocalProxy::relaysBothWays_data() {
    QTest::addColumn<int>("connections");
    QTest::addColumn<qsizetype>("size");
    QTest::addColumn<int>("readyDelayMs");

    QTest::addRow("one byte") << 1 << qsizetype(1) << 0;
    QTest::addRow("8 MiB") << 1 << qsizetype(8 << 20) << 0;
    QTest::addRow("four connections at once, 2 MiB each") << 4 << qsizetype(2 << 20) << 0;
    QTest::addRow("1 MiB sent before ready") << 1 << qsizetype(1 << 20) << 150;
}

void TestRelayLocalProxy::relaysBothWays() {
    QFETCH(int, connections);
    QFETCH(qsizetype, size);
    QFETCH(int, readyDelayMs);

    Fixture f;
    f.relay.tunnel.readyDelay = std::chrono::milliseconds(readyDelayMs);
    const quint16 port = f.start();

    std::vector<std::unique_ptr<LocalClient>> clients;
    QList<QByteArray> payloads;
    for (int i = 0; i < connections; ++i) {
        clients.push_back(std::make_unique<LocalClient>(port));
        payloads.append(randomBytes(size, quint32(i + 1)));
    }
    for (int i = 0; i < connections; ++i) {
        QVERIFY(clients[i]->waitConnected());
        clients[i]->socket.write(payloads[i]);
    }

    QVERIFY(spinUntil(
        [&] {
            return std::all_of(clients.begin(), clients.end(),
                               [&](const auto& client) { return client->received.size() >= size; });
        },
        20s));
    for (int i = 0; i < connections; ++i)
        QVERIFY2(clients[i]->received == payloads[i], qPrintable(QString::number(i)));

    const auto tunnels = f.relay.tunnels();
    QCOMPARE(tunnels.size(), connections);
    for (const auto& tunnel : tunnels) {
        QCOMPARE(tunnel.request.path, QStringLiteral("/v1/tunnel"));
        QCOMPARE(tunnel.request.query.queryItemValue(QStringLiteral("port")),
                 QString::number(f.echo.port()));
        QCOMPARE(tunnel.request.header("Authorization"), QByteArray("Bearer device-credential"));
        QCOMPARE(tunnel.textMessages, 0);
        QCOMPARE(tunnel.messagesBeforeReady, 0);
        QVERIFY(tunnel.largestMessage <= 65536);
    }
    // Held back until ready, the client's bytes filled a whole read.
    if (readyDelayMs > 0)
        QCOMPARE(tunnels[0].largestMessage, qint64(65536));
}

void TestRelayLocalProxy::holdsBackTheFasterSide_data() {
    QTest::addColumn<bool>("slowRelay");
    QTest::addColumn<bool>("slowClient");

    QTest::addRow("relay reads slowly") << true << false;
    QTest::addRow("local client reads late") << false << true;
}

void TestRelayLocalProxy::holdsBackTheFasterSide() {
    QFETCH(bool, slowRelay);
    QFETCH(bool, slowClient);

    Fixture f;
    if (slowRelay)
        f.relay.tunnel.slowReadInterval = 1ms;
    LocalClient client(f.start());
    QVERIFY(client.waitConnected());
    QVERIFY(f.waitReady());
    if (slowClient)
        client.pauseReading();

    QByteArray payload = randomBytes(24 << 20, 7);
    client.socket.write(payload);

    qint64 peak = 0;
    auto sample = [&] { peak = std::max(peak, f.proxy->bufferedBytes()); };
    if (slowClient) {
        // The kernel grows loopback buffers to many MiB while data flows, so no fixed amount is
        // sure to fill every buffer on the way: the client goes on writing until it is held
        // back, that is until it has bytes left over and the relay has taken nothing more for a
        // while.
        constexpr qsizetype kMostToSend = 256 << 20;
        qint64 taken = -1;
        QElapsedTimer still;
        still.start();
        const bool heldBack = spinUntil(
            [&] {
                sample();
                const qint64 now = f.relay.tunnels().at(0).bytesFromClient;
                if (now != taken) {
                    taken = now;
                    still.restart();
                }
                if (client.socket.bytesToWrite() == 0 && payload.size() < kMostToSend) {
                    const QByteArray more = randomBytes(4 << 20, quint32(payload.size()));
                    payload += more;
                    client.socket.write(more);
                    still.restart();
                }
                return client.socket.bytesToWrite() > 0 && still.elapsed() > 300;
            },
            60s);
        QVERIFY2(heldBack, qPrintable(QStringLiteral("the client was never held back (%1 MiB sent)")
                                          .arg(payload.size() >> 20)));
        client.resumeReading();
    }
    QVERIFY(spinUntil(
        [&] {
            sample();
            return client.received.size() >= payload.size();
        },
        60s));
    QVERIFY(client.received == payload);
    QVERIFY2(peak < kBufferedBound, qPrintable(QStringLiteral("peak %1").arg(peak)));
}

void TestRelayLocalProxy::waitsForReady_data() {
    QTest::addColumn<QList<Message>>("first");
    QTest::addColumn<bool>("isReady");

    QTest::addRow("quoted ready inside a JSON object")
        << QList<Message>{Message::text(QByteArray(R"({"type":"ready","port":8080})"))} << true;
    QTest::addRow("quoted ready alone")
        << QList<Message>{Message::text(QByteArray("\"ready\""))} << true;
    QTest::addRow("ready without quotes")
        << QList<Message>{Message::text(QByteArray("ready"))} << false;
    QTest::addRow("other case") << QList<Message>{Message::text(QByteArray("\"Ready\""))} << false;
    QTest::addRow("binary, and text without ready")
        << QList<Message>{Message::bytes("\"ready\""), Message::text(QByteArray("{}"))} << false;
}

void TestRelayLocalProxy::waitsForReady() {
    QFETCH(QList<Message>, first);
    QFETCH(bool, isReady);

    Fixture f;
    if (isReady) {
        f.relay.tunnel.ready = first.takeLast();
        f.relay.tunnel.beforeReady = first;
    } else {
        // The real ready message follows later; until then nothing may be relayed.
        f.relay.tunnel.beforeReady = first;
        f.relay.tunnel.readyDelay = 150ms;
    }
    LocalClient client(f.start());
    QVERIFY(client.waitConnected());
    client.socket.write("hello");

    QVERIFY(spinUntil([&] { return client.received.size() >= 5; }, 3s));
    QCOMPARE(client.received, QByteArray("hello"));
    QCOMPARE(f.relay.tunnels().at(0).messagesBeforeReady, 0);
}

void TestRelayLocalProxy::writesTextAsUtf8() {
    Fixture f;
    const QString text = QStringLiteral("h\u00e9llo \u2713 w\u00f6rld");
    f.relay.tunnel.afterReady = {Message::text(text), Message::bytes("!")};
    LocalClient client(f.start());

    QVERIFY(spinUntil([&] { return client.received.endsWith('!'); }, 3s));
    QCOMPARE(client.received, text.toUtf8() + '!');
}

void TestRelayLocalProxy::relayEndsTheConnection_data() {
    QTest::addColumn<qsizetype>("size");
    QTest::addColumn<qint64>("closeAfterBytes");
    QTest::addColumn<int>("closeCode");

    // The relay's WebSocket drops its TCP connection right after its close frame; while the
    // client still uploads, that resets the connection and the relay's last bytes may be lost
    // on the way. Closing after the echo of the last byte shows that nothing else is lost.
    QTest::addRow("right after ready") << qsizetype(100 * 1024) << qint64(0) << 1000;
    QTest::addRow("after the last byte, normal closure")
        << qsizetype(300 * 1024) << qint64(300 * 1024) << 1000;
    QTest::addRow("after the last byte, internal error")
        << qsizetype(300 * 1024) << qint64(300 * 1024) << 1011;
    QTest::addRow("mid-stream, going away") << qsizetype(2 << 20) << qint64(300 * 1024) << 1001;
}

void TestRelayLocalProxy::relayEndsTheConnection() {
    QFETCH(qsizetype, size);
    QFETCH(qint64, closeAfterBytes);
    QFETCH(int, closeCode);

    Fixture f;
    f.relay.tunnel.closeAfterBytes = closeAfterBytes;
    f.relay.tunnel.closeCode = closeCode;
    LocalClient client(f.start());
    QVERIFY(client.waitConnected());
    const QByteArray payload = randomBytes(size, 3);
    client.socket.write(payload);

    QVERIFY(spinUntil([&] { return client.disconnected; }, 3s));
    QVERIFY(client.received.size() <= closeAfterBytes);
    QVERIFY(client.received == payload.left(client.received.size()));
    if (size == closeAfterBytes)
        QCOMPARE(client.received.size(), size);
    QVERIFY(spinUntil([&] { return f.proxy->connectionCount() == 0; }, 5s));
}

void TestRelayLocalProxy::localEndClosesNormally_data() {
    QTest::addColumn<bool>("halfClose");
    QTest::addColumn<int>("readyDelayMs");

    QTest::addRow("closes") << false << 0;
    QTest::addRow("half-closes") << true << 0;
    QTest::addRow("closes before ready") << false << 150;
}

void TestRelayLocalProxy::localEndClosesNormally() {
    QFETCH(bool, halfClose);
    QFETCH(int, readyDelayMs);

    Fixture f;
    // Nothing flows back: a TCP connection closed with unread data is reset, and bytes still
    // on their way are lost with it.
    f.echo.discard = true;
    f.relay.tunnel.readyDelay = std::chrono::milliseconds(readyDelayMs);
    LocalClient client(f.start());
    QVERIFY(client.waitConnected());
    if (readyDelayMs == 0)
        QVERIFY(f.waitReady());

    // The end of the stream comes right after the last bytes, while many are still on
    // their way.
    const QByteArray payload = randomBytes(2 << 20, 5);
    client.socket.write(payload);
    if (halfClose) {
        QVERIFY(spinUntil([&] { return client.socket.bytesToWrite() == 0; }));
        QCOMPARE(::shutdown(int(client.socket.socketDescriptor()), SHUT_WR), 0);
    } else {
        client.socket.disconnectFromHost();
    }

    QVERIFY(spinUntil([&] { return f.relay.tunnels().value(0).disconnected; }, 3s));
    const auto tunnel = f.relay.tunnels().at(0);
    QCOMPARE(tunnel.bytesFromClient, qint64(payload.size()));
    QCOMPARE(tunnel.clientCloseCode, 1000);
    QVERIFY(spinUntil([&] { return f.proxy->connectionCount() == 0; }, 5s));
}

void TestRelayLocalProxy::unopenedTunnelEndsTheConnection_data() {
    QTest::addColumn<QString>("token");
    QTest::addColumn<int>("refuseStatus");
    QTest::addColumn<bool>("stall");

    // A refusal must end the connection at once, not only when the time-out passes.
    QTest::addRow("credential refused") << QStringLiteral("stale-credential") << 0 << false;
    QTest::addRow("relay unavailable") << QStringLiteral("device-credential") << 503 << false;
    QTest::addRow("handshake never answered") << QStringLiteral("device-credential") << 0 << true;
}

void TestRelayLocalProxy::unopenedTunnelEndsTheConnection() {
    QFETCH(QString, token);
    QFETCH(int, refuseStatus);
    QFETCH(bool, stall);

    Fixture f;
    f.relay.tunnel.refuseStatus = refuseStatus;
    f.relay.tunnel.stallHandshake = stall;
    RelayTunnelSettings settings = testSettings();
    settings.handshakeTimeout = stall ? 200ms : 60s;
    LocalClient client(f.start(token, settings));
    QVERIFY(client.waitConnected());
    client.socket.write("GET / HTTP/1.1\r\n\r\n");

    QVERIFY(spinUntil([&] { return client.disconnected; }, 2s));
    QVERIFY(client.received.isEmpty());
    QVERIFY(!f.relay.tunnels().at(0).accepted);
    // The aborted WebSocket is let go as well.
    QVERIFY(spinUntil([&] { return f.proxy->connectionCount() == 0; }, 3s));
}

void TestRelayLocalProxy::stopReleasesEverything() {
    Fixture f;
    const quint16 port = f.start();
    std::vector<std::unique_ptr<LocalClient>> clients;
    for (int i = 0; i < 3; ++i)
        clients.push_back(std::make_unique<LocalClient>(port));
    QVERIFY(f.waitReady(3));
    for (const auto& client : clients)
        client->socket.write(randomBytes(512 * 1024, 9));
    QVERIFY(spinUntil([&] { return f.proxy->connectionCount() == 3; }));

    f.proxy->stop();
    QCOMPARE(f.proxy->connectionCount(), 0);
    QCOMPARE(f.proxy->serverPort(), quint16(0));
    f.proxy->stop(); // a second stop finds nothing left to do

    QVERIFY(spinUntil([&] {
        return std::all_of(clients.begin(), clients.end(),
                           [](const auto& client) { return client->disconnected; });
    }));
    QVERIFY(f.waitTunnelsEnded());
    for (const auto& tunnel : f.relay.tunnels())
        QCOMPARE(tunnel.clientCloseCode, 1001);

    LocalClient late(port);
    QVERIFY(spinUntil([&] { return late.socket.state() == QAbstractSocket::UnconnectedState; }));
    QCOMPARE(late.socket.error(), QAbstractSocket::ConnectionRefusedError);
}

void TestRelayLocalProxy::destroyedWhileSocketsArePending() {
    Fixture f;
    // The proxy lives on a thread of its own, so that the relay here goes on reading while
    // the proxy is destroyed, as a relay elsewhere would.
    OwnerThread owner;
    quint16 port = 0;
    owner.run([&] { port = f.start(); });
    LocalClient relaying(port);
    QVERIFY(f.waitReady());
    const QByteArray payload = randomBytes(4 << 20, 11);
    relaying.socket.write(payload);

    f.relay.tunnel.ready.reset();
    LocalClient waiting(port);
    QVERIFY(spinUntil([&] { return f.relay.tunnels().size() == 2; }));

    f.relay.tunnel.stallHandshake = true;
    LocalClient opening(port);
    QVERIFY(spinUntil([&] { return f.relay.tunnels().size() == 3; }));
    // The relayed bytes have all come back: a close frame queued behind bytes that a relay
    // holds back has no bound on when it arrives.
    QVERIFY(spinUntil([&] { return relaying.received.size() == payload.size(); }));

    QVERIFY(owner.runSpinning([&] { f.proxy.reset(); }));

    QVERIFY(spinUntil(
        [&] { return relaying.disconnected && waiting.disconnected && opening.disconnected; }));
    QVERIFY(spinUntil([&] {
        return f.relay.tunnels().at(0).disconnected && f.relay.tunnels().at(1).disconnected;
    }));
    QCOMPARE(f.relay.tunnels().at(0).clientCloseCode, 1001);
}

void TestRelayLocalProxy::startFailures_data() {
    QTest::addColumn<qint64>("port");
    QTest::addColumn<bool>("inUse");

    QTest::addRow("port in use") << qint64(0) << true;
    QTest::addRow("negative port") << qint64(-1) << false;
    QTest::addRow("port above 65535") << qint64(65536) << false;
}

void TestRelayLocalProxy::startFailures() {
    QFETCH(qint64, port);
    QFETCH(bool, inUse);

    QTcpServer occupant;
    QString platformText;
    if (inUse) {
        QVERIFY(occupant.listen(QHostAddress::LocalHost, 0));
        port = occupant.serverPort();
        QTcpServer probe;
        QVERIFY(!probe.listen(QHostAddress::LocalHost, quint16(port)));
        platformText = probe.errorString();
    }

    Fixture f;
    RelayLocalProxy proxy(f.tunnelRequest(), testSettings());
    std::optional<QString> failure;
    bool configurationError = false;
    try {
        proxy.start(port);
    } catch (const VekError& error) {
        // A port that names no port is the setting's fault, not the relay's.
        configurationError = error.kind() == VekError::Kind::Configuration;
        failure = error.description();
    } catch (const PlatformError& error) {
        failure = error.description();
    }
    QVERIFY(failure.has_value());
    if (inUse)
        QCOMPARE(*failure, platformText);
    else
        QVERIFY2(configurationError && failure->contains(u"localPort"), qPrintable(*failure));
    QCOMPARE(proxy.serverPort(), quint16(0));
    proxy.stop();
}

void TestRelayLocalProxy::endsPairsThatWaitForReady_data() {
    QTest::addColumn<int>("clients");
    QTest::addColumn<bool>("clientsLeave");

    QTest::addRow("clients that send a request and leave") << 300 << true;
    QTest::addRow("a client that stays") << 1 << false;
}

// A relay that never says ready must not keep what each local client leaves behind.
void TestRelayLocalProxy::endsPairsThatWaitForReady() {
    QFETCH(int, clients);
    QFETCH(bool, clientsLeave);

    Fixture f;
    f.relay.tunnel.ready.reset();
    RelayTunnelSettings settings = testSettings();
    // Leaving clients must be let go at once, long before this passes.
    settings.readyTimeout = clientsLeave ? 60s : 200ms;
    const quint16 port = f.start(QStringLiteral("device-credential"), settings);
    const int descriptorsBefore = openDescriptorCount();

    std::vector<std::unique_ptr<LocalClient>> locals;
    for (int i = 0; i < clients; ++i) {
        auto client = std::make_unique<LocalClient>(port);
        QVERIFY(client->waitConnected());
        client->socket.write("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        QVERIFY(client->socket.waitForBytesWritten(2000));
        if (clientsLeave)
            client->socket.disconnectFromHost();
        else
            locals.push_back(std::move(client));
    }

    // A pair whose client has left may end before its WebSocket has even reached the relay
    // (the tunnels run on worker threads); every tunnel that did reach it must end.
    QVERIFY(spinUntil([&] { return f.proxy->connectionCount() == 0; }));
    QVERIFY(f.waitTunnelsEnded());
    QVERIFY(f.relay.tunnels().size() <= clients);
    if (!clientsLeave)
        QCOMPARE(f.relay.tunnels().size(), clients);
    for (const auto& tunnel : f.relay.tunnels()) {
        // A WebSocket still opening when its client left is dropped without a close frame.
        if (!clientsLeave || tunnel.clientCloseCode != -1)
            QCOMPARE(tunnel.clientCloseCode, 1000);
        QCOMPARE(tunnel.bytesFromClient, qint64(0));
    }
    for (const auto& client : locals) {
        QVERIFY(spinUntil([&] { return client->disconnected; }));
        QVERIFY(client->received.isEmpty());
    }
    locals.clear();
    // The relay's side of every tunnel is gone too; only a few descriptors may be in flux.
    QVERIFY(spinUntil([&] { return openDescriptorCount() <= descriptorsBefore + 8; }));
}

// A relay that stops reading holds a tunnel's bytes, and any close frame behind them, for
// ever; the client cannot even be seen to leave, since the proxy no longer reads from it.
void TestRelayLocalProxy::dropsARelayThatStopsReading() {
    HostileRelay relay;
    relay.mode = HostileRelay::Mode::ReadyThenMute;
    RelayTunnelSettings settings = testSettings();
    settings.stallTimeout = 200ms;
    RelayLocalProxy proxy{hostileTunnel(relay), settings};
    proxy.start(0);

    LocalClient client(proxy.serverPort());
    QVERIFY(client.waitConnected());
    client.socket.write(randomBytes(16 << 20, 13));

    // The relay, reading nothing, does not notice either; only this side can be checked.
    QVERIFY(spinUntil([&] { return client.disconnected; }));
    QVERIFY(spinUntil([&] { return proxy.connectionCount() == 0; }));
}

void TestRelayLocalProxy::dropsAFloodingRelay_data() {
    QTest::addColumn<HostileRelay::Mode>("mode");
    QTest::addColumn<int>("maxPingsPerSecond");

    using Mode = HostileRelay::Mode;
    // A rate no flood stays under leaves only the bound on queued answers to act.
    QTest::addRow("pings, answers unread, queue bound") << Mode::ReadyThenPingFlood << 1000000;
    QTest::addRow("pings, answers unread, rate") << Mode::ReadyThenPingFlood << 20;
    QTest::addRow("pings before ready, answers read, rate") << Mode::PingFloodReading << 20;
}

void TestRelayLocalProxy::dropsAFloodingRelay() {
    QFETCH(HostileRelay::Mode, mode);
    QFETCH(int, maxPingsPerSecond);

    HostileRelay relay;
    relay.mode = mode;
    RelayTunnelSettings settings = testSettings();
    settings.socketLimits.maxQueuedBytes = 512 * 1024;
    settings.socketLimits.maxPingsPerSecond = maxPingsPerSecond;
    RelayLocalProxy proxy{hostileTunnel(relay), settings};
    proxy.start(0);

    const qint64 peakBefore = peakResidentKiB();
    LocalClient client(proxy.serverPort());
    QVERIFY(client.waitConnected());
    client.socket.write("GET / HTTP/1.1\r\n\r\n");

    QVERIFY(spinUntil([&] { return client.disconnected; }, 20s));
    QVERIFY(spinUntil([&] { return proxy.connectionCount() == 0; }));
    QVERIFY(spinUntil([&] { return relay.openConnections() == 0; }));
    const qint64 growth = peakResidentKiB() - peakBefore;
    QVERIFY2(growth < 64 * 1024, qPrintable(QStringLiteral("grew by %1 KiB").arg(growth)));
}

void TestRelayLocalProxy::endsATunnelFloodedBeforeReady_data() {
    QTest::addColumn<int>("spares");

    QTest::addRow("a connection's own tunnel") << 0;
    QTest::addRow("spares") << 2;
}

// A relay that sends without end but never says ready has nothing to give: its tunnel ends
// after a bound, rather than read the flood until its time is up, and spares lost that way
// are asked for again only after a pause.
void TestRelayLocalProxy::endsATunnelFloodedBeforeReady() {
    QFETCH(int, spares);

    HostileRelay relay;
    relay.mode = HostileRelay::Mode::FloodBeforeReady;
    // Far longer than the test waits: only the flood may end the tunnels.
    RelayTunnelSettings settings = spares > 0 ? spareSettings(60s) : testSettings();
    settings.readyTimeout = 60s;
    RelayLocalProxy proxy{hostileTunnel(relay), settings};
    proxy.start(0);

    if (spares == 0) {
        LocalClient client(proxy.serverPort());
        QVERIFY(client.waitConnected());
        client.socket.write("GET / HTTP/1.1\r\n\r\n");
        QVERIFY(spinUntil([&] { return client.disconnected; }));
        QVERIFY(client.received.isEmpty());
        QVERIFY(spinUntil([&] { return proxy.connectionCount() == 0; }));
        QVERIFY(spinUntil([&] { return relay.openConnections() == 0; }));
        QCOMPARE(relay.connectionCount(), 1);
    } else {
        // Both spares end, and then the next two, after a pause that grows.
        QVERIFY(spinUntil([&] { return relay.connectionCount() >= 2 * spares + 2; }));
        QVERIFY(spinUntil([&] { return relay.openConnections() == 0; }));
        QVERIFY(relay.connectionCount() <= 4 * spares);
        proxy.stop();
    }
}

// The read gate and the guard reach into QtWebSockets' private objects. When an update of Qt
// moves them, this must fail loudly: tunnels would stall and close after 5 s again, and ping
// floods would go unseen.
void TestRelayLocalProxy::tunnelsRunOffTheOwnersThread_data() {
    QTest::addColumn<int>("workerThreads");
    QTest::addColumn<int>("connections");
    QTest::addRow("one worker") << 1 << 2;
    QTest::addRow("as many as the cores allow") << 0 << 6;
}

// Bulk transfers go on while the thread that owns the proxy (the app's main thread) is busy,
// and stop() called there ends every tunnel before it returns.
void TestRelayLocalProxy::tunnelsRunOffTheOwnersThread() {
    QFETCH(int, workerThreads);
    QFETCH(int, connections);

    Fixture f;
    OwnerThread owner;
    RelayTunnelSettings settings = testSettings();
    settings.workerThreads = workerThreads;
    quint16 port = 0;
    owner.run([&] { port = f.start(QStringLiteral("device-credential"), settings); });
    QVERIFY(f.proxy->workerCount() >= 1 && f.proxy->workerCount() <= 4);
    std::vector<std::unique_ptr<LocalClient>> clients;
    for (int i = 0; i < connections; ++i)
        clients.push_back(std::make_unique<LocalClient>(port));
    QVERIFY(f.waitReady(connections));

    QSemaphore busy;
    QMetaObject::invokeMethod(
        &owner.context, [&] { busy.acquire(); }, Qt::QueuedConnection);
    const QByteArray payload = randomBytes(4 << 20, 21);
    for (const auto& client : clients)
        client->socket.write(payload);
    const bool echoed = spinUntil(
        [&] {
            return std::all_of(clients.begin(), clients.end(), [&](const auto& client) {
                return client->received.size() >= payload.size();
            });
        },
        20s);
    busy.release();
    QVERIFY(echoed);
    for (const auto& client : clients)
        QCOMPARE(client->received, payload);

    int left = -1;
    owner.run([&] {
        f.proxy->stop();
        left = f.proxy->connectionCount();
        f.proxy.reset();
    });
    QCOMPARE(left, 0);
    QVERIFY(f.waitTunnelsEnded());
    for (const auto& tunnel : f.relay.tunnels())
        QCOMPARE(tunnel.clientCloseCode, 1001);
}

void TestRelayLocalProxy::findsQtWebSocketsInternals() {
    QWebSocketServer server(QStringLiteral("test"), QWebSocketServer::NonSecureMode);
    QVERIFY(server.listen(QHostAddress::LocalHost, 0));
    QWebSocket socket;
    QVERIFY2(webSocketFrameReader(socket), "QtWebSockets no longer has a QWebSocketDataProcessor");
    QVERIFY2(!webSocketIdleTimers(socket).isEmpty(),
             "the frame reader of QtWebSockets no longer has its incomplete-frame timer");
    QVERIFY2(WebSocketGuard(&socket, {}).watchesPings(),
             "the frame reader of QtWebSockets no longer emits pingReceived(QByteArray) and "
             "errorEncountered(QWebSocketProtocol::CloseCode, QString)");

    socket.open(server.serverUrl());
    QVERIFY(spinUntil([&] { return socket.state() == QAbstractSocket::ConnectedState; }));
    QVERIFY2(webSocketTransport(socket), "a QWebSocket no longer owns its TCP socket");
}

void TestRelayLocalProxy::ownFramesReachAWebSocketServer_data() {
    QTest::addColumn<qint64>("size");
    QTest::addColumn<qint64>("piece");

    // Sizes around the word the mask is applied in, and around each form of the length.
    QTest::addRow("empty") << qint64(0) << qint64(0);
    QTest::addRow("seven bytes, all past the last word") << qint64(7) << qint64(0);
    QTest::addRow("one word") << qint64(8) << qint64(0);
    QTest::addRow("a word and five") << qint64(13) << qint64(0);
    QTest::addRow("longest 7-bit length") << qint64(125) << qint64(0);
    QTest::addRow("shortest 16-bit length, a byte per read") << qint64(126) << qint64(1);
    QTest::addRow("longest 16-bit length") << qint64(65535) << qint64(0);
    QTest::addRow("shortest 64-bit length, split at odd points") << qint64(65536) << qint64(999);
    QTest::addRow("1 MiB and 3 bytes") << qint64((1 << 20) + 3) << qint64(0);
}

// The tunnel writes its data frames itself, onto the transport of a QWebSocket that keeps the
// handshake, the answers to pings and the close. A server that checks every frame reads them,
// whole or split across many reads, in order with the WebSocket's own frames.
void TestRelayLocalProxy::ownFramesReachAWebSocketServer() {
    QFETCH(qint64, size);
    QFETCH(qint64, piece);

    QWebSocketServer server(QStringLiteral("test"), QWebSocketServer::NonSecureMode);
    QVERIFY(server.listen(QHostAddress::LocalHost, 0));
    QWebSocket client;
    client.open(server.serverUrl());
    QVERIFY(spinUntil([&] { return server.hasPendingConnections(); }));
    std::unique_ptr<QWebSocket> peer(server.nextPendingConnection());
    QVERIFY(spinUntil([&] { return client.state() == QAbstractSocket::ConnectedState; }));
    QAbstractSocket* transport = webSocketTransport(client);
    QVERIFY(transport);

    QList<QByteArray> received;
    int pongs = 0;
    std::optional<int> closeCode;
    connect(peer.get(), &QWebSocket::binaryMessageReceived,
            [&](const QByteArray& message) { received.append(message); });
    connect(peer.get(), &QWebSocket::pong, [&] { ++pongs; });
    connect(peer.get(), &QWebSocket::disconnected, [&] { closeCode = peer->closeCode(); });

    const QList<QByteArray> payloads{randomBytes(size, 1), randomBytes(size, 2)};
    for (const QByteArray& payload : payloads) {
        const qsizetype sent = received.size() + 1;
        ClientFrame built(size, WebSocketOpCode::Binary);
        std::copy(payload.begin(), payload.end(), built.payload());
        built.mask();
        const QByteArray& frame = built.bytes();
        const qint64 step = piece > 0 ? piece : frame.size();
        for (qint64 at = 0; at < frame.size(); at += step) {
            transport->write(frame.constData() + at, std::min(step, frame.size() - at));
            transport->flush();
            // The server reads what has arrived before the next piece is sent.
            QCoreApplication::processEvents();
        }
        QVERIFY(spinUntil([&] { return received.size() == sent; }));
        QCOMPARE(received.last(), payload);
        // The client's answer to a ping goes between the frames written here.
        peer->ping("between");
        QVERIFY(spinUntil([&] { return pongs == sent; }));
    }
    QCOMPARE(pongs, 2);

    client.close(QWebSocketProtocol::CloseCodeGoingAway);
    QVERIFY(spinUntil([&] { return closeCode.has_value(); }));
    QCOMPARE(*closeCode, int(QWebSocketProtocol::CloseCodeGoingAway));
    QCOMPARE(received.size(), payloads.size());
}

void TestRelayLocalProxy::uploadsThroughTheRelayService_data() {
    QTest::addColumn<bool>("tls");
    QTest::addRow("plain") << false;
    QTest::addRow("TLS, pinned") << true;
}

// The relay service reads every frame the tunnel writes: megabytes written in pieces of odd
// sizes come back whole, and the client's end closes the tunnel normally after its last byte.
void TestRelayLocalProxy::uploadsThroughTheRelayService() {
    QFETCH(bool, tls);

    EchoServer echo;
    QMap<QString, QString> config{{u"hostCommand"_qs, u"/bin/true"_qs},
                                  {u"previewPorts"_qs, QString::number(echo.port())}};
    QTemporaryDir folder;
    TestCertificate certificate;
    if (tls) {
        certificate = TestCertificate::make(folder.path(), u"relay"_qs);
        QVERIFY(certificate.isValid());
        config.insert(u"tlsCertificate"_qs, certificate.certificatePath);
        config.insert(u"tlsKey"_qs, certificate.keyPath);
    }
    RelayServiceProcess relay(config);
    QVERIFY2(relay.start(), qPrintable(relay.log()));
    // The relay's certificate is trusted as a real one would be.
    std::optional<decltype(trustAsTheSystemWould(QSslCertificate()))> trust;
    if (tls)
        trust.emplace(trustAsTheSystemWould(certificate.certificate()));
    const RelayServiceProcess::Device device = relay.joinAs(u"Ann"_qs);
    QVERIFY2(!device.credential.isEmpty(), qPrintable(relay.log()));

    const RelayTransport transport(relay.url(), device.credential, 60s, {},
                                   tls ? certificate.opensslPin() : QString());
    const QNetworkRequest request =
        transport.request(u"/v1/tunnel"_qs, {{u"port"_qs, QString::number(echo.port())}});
    RelayTunnelSettings settings = testSettings();
    settings.maxIncomingMessageSize = 2 * 1024 * 1024;
    RelayLocalProxy proxy(request, settings);
    proxy.start(0);

    LocalClient client(proxy.serverPort());
    QVERIFY(client.waitConnected());
    const QByteArray payload = randomBytes(6 << 20, 27);
    for (qsizetype at = 0, step = 1; at < payload.size(); at += step, step = step * 7 % 100003)
        client.socket.write(payload.mid(at, step));
    QVERIFY2(spinUntil([&] { return client.received.size() >= payload.size(); }, 30s),
             qPrintable(relay.log()));
    QVERIFY(client.received == payload);

    client.socket.disconnectFromHost();
    const QString closed = u"(%1 bytes to the preview, %1 to the device)"_qs.arg(payload.size());
    QVERIFY2(spinUntil([&] { return relay.log().contains(closed); }), qPrintable(relay.log()));
    QVERIFY2(relay.log().contains(u": closed by device"_qs), qPrintable(relay.log()));
}

// Two tunnels wait, ready, before anyone connects; each connection takes one and a fresh one
// takes its place; a connection that finds none opens its own; stop() ends the spares too.
void TestRelayLocalProxy::connectionsTakeSparesReadyAhead() {
    Fixture f;
    const quint16 port = f.start(QStringLiteral("device-credential"), spareSettings());
    QVERIFY(spinUntil([&] { return f.proxy->readySpareCount() == 2; }));
    QCOMPARE(f.relay.tunnels().size(), 2);

    LocalClient first(port);
    QVERIFY(first.waitConnected());
    first.socket.write("first");
    QVERIFY(spinUntil([&] { return first.received == "first"; }));
    // It rode on one of the spares, and a new spare came up beside the other.
    const auto tunnels = f.relay.tunnels();
    QVERIFY(tunnels.at(0).bytesFromClient == 5 || tunnels.at(1).bytesFromClient == 5);
    QVERIFY(f.waitReady(3));
    QCOMPARE(f.proxy->connectionCount(), 1);
    QVERIFY(spinUntil([&] { return f.proxy->readySpareCount() == 2; }));

    // More connections at once than spares: every one of them is carried.
    std::vector<std::unique_ptr<LocalClient>> clients;
    for (int i = 0; i < 4; ++i)
        clients.push_back(std::make_unique<LocalClient>(port));
    for (int i = 0; i < 4; ++i) {
        QVERIFY(clients[size_t(i)]->waitConnected());
        clients[size_t(i)]->socket.write(QByteArray::number(i));
    }
    QVERIFY(spinUntil([&] {
        for (int i = 0; i < 4; ++i)
            if (clients[size_t(i)]->received != QByteArray::number(i))
                return false;
        return true;
    }));
    QVERIFY(spinUntil([&] { return f.proxy->connectionCount() == 5; }));
    // Two spares wait again beside the five connections.
    QVERIFY(spinUntil([&] { return openTunnels(f.relay.tunnels()) == 7; }));

    f.proxy->stop();
    QVERIFY(f.waitTunnelsEnded());
    for (const auto& tunnel : f.relay.tunnels())
        QCOMPARE(tunnel.clientCloseCode, 1001);
    QVERIFY(spinUntil([&] { return first.disconnected; }));
}

void TestRelayLocalProxy::replacementSparesOpenOnAnotherWorker_data() {
    QTest::addColumn<int>("workerThreads");
    QTest::addColumn<std::vector<int>>("afterFirst");
    QTest::addColumn<std::vector<int>>("afterSecond");

    // Alone, a worker replaces its own spares.
    QTest::addRow("one worker") << 1 << std::vector<int>{2} << std::vector<int>{2};
    // The worker that takes the connection hands its share to the other; the second
    // connection goes to that one, which hands one back.
    QTest::addRow("two workers") << 2 << std::vector<int>{0, 2} << std::vector<int>{1, 1};
    QTest::addRow("three workers") << 3 << std::vector<int>{0, 1, 1} << std::vector<int>{0, 0, 2};
}

// The spare that replaces a taken one is set up by a worker other than the one carrying the
// new connection, so that the connection's first bytes do not wait behind it.
void TestRelayLocalProxy::replacementSparesOpenOnAnotherWorker() {
    QFETCH(int, workerThreads);
    QFETCH(std::vector<int>, afterFirst);
    QFETCH(std::vector<int>, afterSecond);

    Fixture f;
    RelayTunnelSettings settings = spareSettings();
    settings.workerThreads = workerThreads;
    const quint16 port = f.start(QStringLiteral("device-credential"), settings);
    QVERIFY(spinUntil([&] { return f.proxy->readySpareCount() == 2; }));
    const auto sorted = [&] {
        std::vector<int> targets = f.proxy->spareTargets();
        std::sort(targets.begin(), targets.end());
        return targets;
    };

    LocalClient first(port);
    QVERIFY(first.waitConnected());
    first.socket.write("first");
    QVERIFY(spinUntil([&] { return first.received == "first"; }));
    QCOMPARE(sorted(), afterFirst);
    // Two spares again, the one taken replaced, and the connection on a spare.
    QVERIFY(spinUntil([&] { return f.proxy->readySpareCount() == 2; }));
    QCOMPARE(f.relay.tunnels().size(), 3);

    LocalClient second(port);
    QVERIFY(second.waitConnected());
    second.socket.write("second");
    QVERIFY(spinUntil([&] { return second.received == "second"; }));
    QCOMPARE(sorted(), afterSecond);
    QVERIFY(spinUntil([&] { return f.proxy->readySpareCount() == 2; }));
    QCOMPARE(f.relay.tunnels().size(), 4);
    QCOMPARE(f.proxy->connectionCount(), 2);
    f.proxy->stop();
    QVERIFY(f.waitTunnelsEnded());
}

// A connection goes to the least busy worker even when only a busier one has a spare ready:
// streams that start together must not pile onto one thread for the sake of a spare.
void TestRelayLocalProxy::connectionsGoToTheLeastBusyWorker() {
    Fixture f;
    RelayTunnelSettings settings = spareSettings();
    settings.workerThreads = 2;
    settings.spareTunnels = 1;
    const quint16 port = f.start(QStringLiteral("device-credential"), settings);
    QVERIFY(spinUntil([&] { return f.proxy->readySpareCount() == 1; }));

    // The first connection takes the first worker's spare, whose replacement the second worker
    // opens; the second connection takes that one, and the first worker opens the next.
    LocalClient first(port);
    QVERIFY(first.waitConnected());
    first.socket.write("first");
    QVERIFY(spinUntil([&] { return first.received == "first"; }));
    QVERIFY(spinUntil([&] { return f.proxy->readySpareCount() == 1; }));
    {
        LocalClient second(port);
        QVERIFY(second.waitConnected());
        second.socket.write("second");
        QVERIFY(spinUntil([&] { return second.received == "second"; }));
    }
    QVERIFY(spinUntil([&] { return f.proxy->connectionCount() == 1; }));
    QVERIFY(spinUntil([&] { return f.proxy->readySpareCount() == 1; }));
    QCOMPARE(f.proxy->spareTargets(), (std::vector<int>{1, 0}));

    // Now the first worker carries a connection and has the spare; the second is idle.
    const qsizetype before = f.relay.tunnels().size();
    LocalClient third(port);
    QVERIFY(third.waitConnected());
    third.socket.write("third");
    QVERIFY(spinUntil([&] { return third.received == "third"; }));
    const auto tunnels = f.relay.tunnels();
    QCOMPARE(tunnels.size(), before + 1);
    QCOMPARE(tunnels.last().bytesFromClient, 5);
    QCOMPARE(f.proxy->readySpareCount(), 1);
    f.proxy->stop();
    QVERIFY(f.waitTunnelsEnded());
}

// A spare that nobody took within its idle age goes, closed normally, and a fresh one takes
// its place.
void TestRelayLocalProxy::agedSparesAreReplaced() {
    Fixture f;
    const quint16 port = f.start(QStringLiteral("device-credential"), spareSettings(150ms));
    QVERIFY(spinUntil([&] {
        const auto tunnels = f.relay.tunnels();
        return tunnels.size() >= 6 && tunnels.at(0).disconnected && tunnels.at(1).disconnected;
    }));
    QCOMPARE(f.relay.tunnels().at(0).clientCloseCode, 1000);
    QCOMPARE(f.relay.tunnels().at(0).bytesFromClient, 0);
    QVERIFY(openTunnels(f.relay.tunnels()) <= 3);

    // Whatever spare is there now still carries a connection.
    LocalClient client(port);
    QVERIFY(client.waitConnected());
    client.socket.write("late");
    QVERIFY(spinUntil([&] { return client.received == "late"; }));
    f.proxy->stop();
    QVERIFY(f.waitTunnelsEnded());
}

// A relay that turns spares away is not asked again at once: the pauses grow. A connection
// still gets a tunnel of its own meanwhile.
void TestRelayLocalProxy::refusedSparesAreAskedForLessAndLess() {
    Fixture f;
    f.relay.tunnel.refuseStatus = 503;
    QElapsedTimer clock;
    clock.start();
    f.start(QStringLiteral("device-credential"), spareSettings());
    // Two spares, then two after 100 ms, two after 200 ms more, two after 400 ms more (timers
    // may fire a little early).
    QVERIFY(spinUntil([&] { return f.relay.tunnels().size() >= 8; }, 10s));
    QVERIFY2(clock.elapsed() >= 600, qPrintable(QString::number(clock.elapsed())));
    QVERIFY(f.relay.tunnels().size() <= 10);

    f.relay.tunnel.refuseStatus = 0;
    LocalClient client(f.proxy->serverPort());
    QVERIFY(client.waitConnected());
    client.socket.write("own");
    QVERIFY(spinUntil([&] { return client.received == "own"; }));
    f.proxy->stop();
}

// A relay that connects to the preview before it says ready, as the protocol has it, gets no
// spares: each would hold a connection of the preview's, and a preview that serves one
// connection at a time would then serve nobody else. The spares opened before the proxy knew
// go at once, and every page loads.
void TestRelayLocalProxy::previewServingOneConnectionAtATimeLoadsEveryPage() {
    TestRelay relay;
    SerialHttpServer preview;
    QUrl url = relay.url();
    url.setScheme(QStringLiteral("ws"));
    url.setPath(QStringLiteral("/v1/tunnel"));
    url.setQuery(QStringLiteral("port=%1").arg(preview.port()));
    RelayLocalProxy proxy{QNetworkRequest(url)};
    proxy.start(0);
    const int spares = RelayTunnelSettings{}.spareTunnels;
    for (int page = 1; page <= 5; ++page) {
        // Two pages right after the start, the others once the spares have come and gone.
        if (page == 3)
            QVERIFY(spinUntil(
                [&] { return relay.tunnels().size() > 2 && openTunnels(relay.tunnels()) == 0; }));
        QElapsedTimer clock;
        clock.start();
        PlainClient client(proxy.serverPort(), "GET / HTTP/1.1\r\nHost: preview\r\n\r\n");
        QVERIFY2(spinUntil([&] { return client.poll() != PlainClient::Outcome::Open; }),
                 qPrintable(QStringLiteral("page %1 did not load").arg(page)));
        QCOMPARE(client.poll(), PlainClient::Outcome::Ended);
        QVERIFY(client.received().startsWith("HTTP/1.1 200 OK"));
        qInfo("page %d: %lld ms", page, qint64(clock.elapsed()));
    }
    QCOMPARE(proxy.readySpareCount(), 0);
    // The spares opened at the start (those of a worker that knew already went unopened), and
    // one tunnel for each page; no spare came after.
    QVERIFY(relay.tunnels().size() <= spares + 5);
    QVERIFY(spinUntil([&] { return openTunnels(relay.tunnels()) == 0; }));
    proxy.stop();
}

void TestRelayLocalProxy::relayThatNeverReadsResetsTheConnection_data() {
    QTest::addColumn<QByteArray>("readyMessage");
    QTest::addColumn<int>("spares");
    QTest::addRow("own tunnel") << QByteArray(R"({"type":"ready"})") << 0;
    QTest::addRow("spare of a relay that connects late")
        << QByteArray(R"({"type":"ready","connect":"late"})") << 1;
}

// A relay that says it is ready and then reads nothing would hold a browser's request for as
// long as the browser waits: once it has shown no sign of reading for a while after the
// request went out, the tunnel ends and the browser's connection is reset.
void TestRelayLocalProxy::relayThatNeverReadsResetsTheConnection() {
    QFETCH(QByteArray, readyMessage);
    QFETCH(int, spares);
    HostileRelay relay;
    relay.mode = HostileRelay::Mode::ReadyThenMute;
    relay.readyMessage = readyMessage;
    RelayTunnelSettings settings = testSettings();
    settings.spareTunnels = spares;
    settings.takeTimeout = 300ms;
    RelayLocalProxy proxy(hostileTunnel(relay), settings);
    proxy.start(0);
    QVERIFY(spinUntil([&] { return proxy.readySpareCount() == spares; }));

    PlainClient client(proxy.serverPort(), "GET / HTTP/1.1\r\nHost: preview\r\n\r\n");
    QVERIFY(spinUntil([&] { return client.poll() != PlainClient::Outcome::Open; }, 5s));
    QCOMPARE(client.poll(), PlainClient::Outcome::Reset);
    QCOMPARE(client.received(), QByteArray());
    QVERIFY(spinUntil([&] { return proxy.connectionCount() == 0; }));
    proxy.stop();
}

QTEST_GUILESS_MAIN(TestRelayLocalProxy)
#include "tst_relaylocalproxy.moc"
