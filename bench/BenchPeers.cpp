#include "BenchPeers.h"

#include "FixedRelayRoute.h"
#include "HostClient.h"
#include "RelayLocalProxy.h"
#include "RelayTransport.h"
#include "TestRelay.h"
#include "Workload.h"

#include <QApplication>
#include <QCoreApplication>
#include <QFile>
#include <QJsonDocument>
#include <QMenu>
#include <QPixmap>
#include <QSocketNotifier>
#include <QSystemTrayIcon>
#include <QTimer>

#include <chrono>
#include <cstdio>
#include <sys/resource.h>
#include <unistd.h>

namespace {
/// Quits the application once standard input reaches its end (the parent closed it).
void quitWhenInputEnds(QCoreApplication& app) {
    auto* notifier = new QSocketNotifier(STDIN_FILENO, QSocketNotifier::Read, &app);
    QObject::connect(notifier, &QSocketNotifier::activated, &app, [notifier] {
        char buffer[256];
        if (::read(STDIN_FILENO, buffer, sizeof buffer) <= 0) {
            notifier->setEnabled(false);
            QCoreApplication::quit();
        }
    });
}

void say(const QByteArray& line) {
    std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

double cpuMillisecondsSoFar() {
    double total = 0;
    for (const int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
        rusage usage{};
        ::getrusage(who, &usage);
        total += double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
                 double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
    }
    return total;
}

QCoro::Task<> pollRepeatedly(HostClient* client, int count) {
    using Clock = std::chrono::steady_clock;
    try {
        // The first poll pays for one-time set-up (DNS, keys, libraries); it is not counted.
        co_await client->status();
        const double cpuStart = cpuMillisecondsSoFar();
        const auto start = Clock::now();
        for (int i = 0; i < count; ++i)
            co_await client->status();
        const double wall =
            std::chrono::duration<double, std::milli>(Clock::now() - start).count() / count;
        const double cpu = (cpuMillisecondsSoFar() - cpuStart) / count;
        say(QByteArray::number(wall, 'f', 3) + ' ' + QByteArray::number(cpu, 'f', 3));
        QCoreApplication::exit(0);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "poll failed: %s\n", error.what());
        QCoreApplication::exit(1);
    }
}
} // namespace

int runRelay(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList arguments = app.arguments().mid(2);
    TestRelay relay;
    // Production-like bounds: the kernel sizes its own buffers, a megabyte may wait per side.
    relay.tunnel.socketBufferSize = 0;
    relay.tunnel.maxPendingBytes = 1024 * 1024;
    if (!arguments.isEmpty())
        relay.rpc.hostReply = QJsonDocument::fromJson(arguments.first().toUtf8()).object();
    quitWhenInputEnds(app);
    say(QByteArray::number(relay.port()));
    return app.exec();
}

int runTarget(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    WorkloadServer target;
    quitWhenInputEnds(app);
    say(QByteArray::number(target.port()));
    return app.exec();
}

int runProxy(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList arguments = app.arguments().mid(2);
    if (arguments.size() != 4 && arguments.size() != 5) {
        std::fputs("usage: vek-bench proxy URL TOKEN REMOTE_PORT LOCAL_PORT [SPARES]\n", stderr);
        return 2;
    }
    const RelayTransport transport(QUrl(arguments[0]), arguments[1]);
    RelayTunnelSettings settings;
    if (arguments.size() == 5)
        settings.spareTunnels = arguments[4].toInt();
    RelayLocalProxy proxy(
        transport.request(QStringLiteral("/v1/tunnel"), {{QStringLiteral("port"), arguments[2]}}),
        settings);
    try {
        proxy.start(arguments[3].toLongLong());
    } catch (const std::exception& error) {
        std::fprintf(stderr, "proxy: %s\n", error.what());
        return 1;
    }
    quitWhenInputEnds(app);
    say("listening");
    const int status = app.exec();
    proxy.stop();
    return status;
}

int runPoll(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList arguments = app.arguments().mid(2);
    VekConfiguration configuration;
    std::shared_ptr<RelayRoute> relayRoute;
    int count = 0;
    if (arguments.size() == 5 && arguments[0] == QLatin1String("ssh")) {
        configuration.host = arguments[1];
        configuration.sshPath = arguments[2];
        configuration.hostCommand = arguments[3];
        count = arguments[4].toInt();
    } else if (arguments.size() == 4 && arguments[0] == QLatin1String("relay")) {
        relayRoute =
            std::make_shared<FixedRelayRoute>(RelayEndpoint{QUrl(arguments[1]), arguments[2]});
        count = arguments[3].toInt();
    }
    if (count < 1) {
        std::fputs("usage: vek-bench poll ssh DESTINATION SSH_PATH HOST_COMMAND COUNT\n"
                   "       vek-bench poll relay URL TOKEN COUNT\n",
                   stderr);
        return 2;
    }
    HostClient client(configuration, relayRoute, [](const QUrl&) {});
    QCoro::Task<> task;
    QTimer::singleShot(0, &app, [&] { task = pollRepeatedly(&client, count); });
    return app.exec();
}

int runBareTray(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    QPixmap pixmap(22, 22);
    pixmap.fill(Qt::darkGray);
    QSystemTrayIcon tray{QIcon(pixmap)};
    QMenu menu;
    menu.addAction(QStringLiteral("Quit"), &app, &QCoreApplication::quit);
    tray.setContextMenu(&menu);
    tray.show();
    quitWhenInputEnds(app);
    say("running");
    return app.exec();
}
