/*
 * Runs the benchmark's helper roles, in which each function builds its own Qt application, sets up
 * its server, proxy, poller or tray and enters the event loop. The relay, target, proxy and tray
 * roles watch standard input before they print their first line, so a parent can take that line as
 * the sign of readiness and close the pipe later to end them. The two polling roles end by
 * themselves once their polls are counted. Role arguments start at index 2, after the program name
 * and the role, and a wrong call returns 2.
 */
#include "bench/BenchPeers.h"

#include "bench/FixedRelayRoute.h"
#include "bench/Workload.h"
#include "core/SignalLatch.h"
#include "core/SshSharing.h"
#include "hostclient/HostClient.h"
#include "relayclient/RelayLocalProxy.h"
#include "relayclient/RelayTransport.h"
#include "session/StatusPoller.h"
#include "tests/support/LoopbackSshd.h"
#include "tests/support/TestFiles.h"
#include "tests/support/TestRelay.h"

#include <QApplication>
#include <QCoreApplication>
#include <QFile>
#include <QJsonDocument>
#include <QMenu>
#include <QPixmap>
#include <QSocketNotifier>
#include <QSystemTrayIcon>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <functional>

#include <chrono>
#include <cstdio>
#include <sys/resource.h>
#include <unistd.h>

namespace {
/// Quits the application once standard input reaches its end (the parent closed it).
void quitWhenInputEnds(QCoreApplication& app) {
    // The notifier belongs to the application and reports through its event loop. Input that
    // closes before exec() is still noticed, because a descriptor at its end stays readable.
    auto* notifier = new QSocketNotifier(STDIN_FILENO, QSocketNotifier::Read, &app);
    QObject::connect(notifier, &QSocketNotifier::activated, &app, [notifier] {
        char buffer[256];
        // Bytes that do arrive are thrown away; 0 (the end) and -1 (an error) both quit. The
        // notifier is switched off first, since it would otherwise go on firing for a descriptor
        // that stays readable.
        if (::read(STDIN_FILENO, buffer, sizeof buffer) <= 0) {
            notifier->setEnabled(false);
            QCoreApplication::quit();
        }
    });
}

// The flush matters because standard output into a pipe is buffered in blocks: without it a parent
// waiting for this line would not see it until much later.
void say(const QByteArray& line) {
    std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// Adds user and system time of this process and of its children. The system counts a child here
// once it has ended and been waited for, so one still running adds nothing yet. Example: 1 s
// 250000 us user and 500000 us system give 1000 + 750 = 1750 ms.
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

// Polls one at a time and prints the means as "WALL CPU". The count must be at least 1, as it is
// the divisor: 10 polls in 500 ms print a wall time of 50.000. The client must outlive the
// coroutine, which keeps just the pointer.
QCoro::Task<> pollRepeatedly(HostClient* client, int count) {
    using Clock = std::chrono::steady_clock;
    // Nothing awaits this task, so an exception that left it would go unnoticed and the event loop
    // would run on. Caught here, it becomes exit status 1.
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
/// The pauses between the answer of one poll and the start of the next, in milliseconds.
struct PollPauses {
    // The clock's zero value stands for "no answer yet", so the first started() records no pause
    // and n + 1 polls give n pauses.
    std::chrono::steady_clock::time_point lastAnswer;
    std::vector<double> pauses;

    void started() {
        if (lastAnswer != std::chrono::steady_clock::time_point{})
            pauses.push_back(std::chrono::duration<double, std::milli>(
                                 std::chrono::steady_clock::now() - lastAnswer)
                                 .count());
    }
    void answered() { lastAnswer = std::chrono::steady_clock::now(); }

    std::string summary(double interval) const {
        // Both limits still count as inside: at an interval of 2000 ms, pauses of 1980 and 2020
        // pass, while 2020.1 is outside.
        const auto outside = std::count_if(pauses.begin(), pauses.end(), [&](double pause) {
            return pause < interval - 20 || pause > interval + 20;
        });
        const auto figure = [](double value) {
            return QByteArray::number(value, 'f', 1).toStdString();
        };
        std::string text;
        for (const double pause : pauses)
            text += figure(pause) + ' ';
        return text + "| min " + figure(workload::quantile(pauses, 0)) + ", median " +
               figure(workload::quantile(pauses, 0.5)) + ", max " +
               figure(workload::quantile(pauses, 1)) + ", " + std::to_string(outside) + " of " +
               std::to_string(pauses.size()) + " outside +/- 20 ms";
    }
};

/// The pauses of a loop that sleeps on a latch's default (coarse) timer, as the poller did.
QCoro::Task<> coarseLoop(HostClient* client, std::chrono::milliseconds interval, int count,
                         PollPauses* pauses, std::function<void()> done) {
    // Runs count + 1 polls, because the pauses lie between them, and does not sleep after the last
    // one.
    for (int i = 0; i <= count; ++i) {
        pauses->started();
        co_await client->status();
        pauses->answered();
        if (i < count) {
            // A new latch for each round that no other code here can reach, so the sleep lasts
            // until its timeout.
            SignalLatch sleep;
            co_await sleep.wait(interval);
        }
    }
    done();
}
} // namespace

int runPollInterval(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList arguments = app.arguments().mid(2);
    const int count = arguments.value(0, QStringLiteral("10")).toInt();
    const std::chrono::milliseconds interval{arguments.value(1, QStringLiteral("2000")).toInt()};
    LoopbackSshd sshd;
    QString error;
    // Text that is not a number becomes 0 and is refused like a value that is too small. The sshd
    // is started last, after the numbers have passed.
    if (count < 2 || interval.count() < 1 || !sshd.start(&error)) {
        std::fprintf(stderr, "usage: vek-bench poll-interval [POLLS] [INTERVAL_MS] %s\n",
                     qPrintable(error));
        return 2;
    }
    QTemporaryDir scratch;
    VekConfiguration configuration;
    configuration.host = sshd.destination();
    configuration.sshPath = sshd.sshPath();
    configuration.hostCommand = sshd.filePath(QStringLiteral("tessik-vek-host"));
    configuration.sshControlDirectory = scratch.filePath(QStringLiteral("ssh"));
    writeExecutable(configuration.hostCommand,
                    QStringLiteral("#!/bin/sh\necho '{\"ok\":true,\"jobs\":[]}'\n"));
    // Both over the same shared connection, at the same time, so the machine's load is theirs
    // alike.
    HostClient client(configuration, nullptr, [](const QUrl&) {});
    PollPauses precise;
    PollPauses coarse;
    // Both loops call this after an answer; whichever finishes first leaves the application
    // running for the other.
    const auto quitWhenBothAreDone = [&] {
        if (precise.pauses.size() >= size_t(count) && coarse.pauses.size() >= size_t(count))
            QCoreApplication::quit();
    };
    StatusPoller poller(
        [&]() -> QCoro::Task<> {
            // The poller may call again while the coarse loop is still busy, and this keeps its
            // figures at exactly count pauses. With a count of 10, the eleventh poll records the
            // tenth pause and a twelfth call returns at once.
            if (precise.pauses.size() >= size_t(count))
                co_return;
            precise.started();
            co_await client.status();
            precise.answered();
            quitWhenBothAreDone();
        },
        interval);
    // Declared outside the lambda below, so that the task object outlives the callback that starts
    // it.
    QCoro::Task<> reference;
    QTimer::singleShot(0, &app, [&] {
        // Both loops start in the same callback, inside the running event loop, so they cover the
        // same stretch of time.
        poller.start(std::chrono::milliseconds{0});
        reference = coarseLoop(&client, interval, count, &coarse, quitWhenBothAreDone);
    });
    app.exec();
    // Stopped before the figures are read and before the locals its callback refers to go out of
    // scope.
    poller.stop();
    const double ms = double(interval.count());
    say(QByteArray("Pause after each answer, ") + QByteArray::number(count) + " polls, ms:");
    say(QByteArray("- the app's poller (precise timer): ") + precise.summary(ms).c_str());
    say(QByteArray("- a coarse timer, as before: ") + coarse.summary(ms).c_str());
    return 0;
}

int runRelay(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList arguments = app.arguments().mid(2);
    TestRelay relay;
    // Production-like bounds: the kernel sizes its own buffers, a megabyte may wait per side.
    relay.tunnel.socketBufferSize = 0;
    relay.tunnel.maxPendingBytes = 1024 * 1024;
    // Without an argument the relay keeps the reply it was built with. Text that is not a JSON
    // object turns into an empty object.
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
    // The parent learns the port from this line, so it is printed once the server exists and its
    // end signal is hooked up.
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
    // Without the fifth argument the settings keep their own number of spare tunnels.
    if (arguments.size() == 5)
        settings.spareTunnels = arguments[4].toInt();
    RelayLocalProxy proxy(
        transport.request(QStringLiteral("/v1/tunnel"), {{QStringLiteral("port"), arguments[2]}}),
        settings);
    // A failed start returns 1 before "listening" is printed, so a parent that reads that line
    // knows the local port is open.
    try {
        proxy.start(arguments[3].toLongLong());
    } catch (const std::exception& error) {
        std::fprintf(stderr, "proxy: %s\n", error.what());
        return 1;
    }
    quitWhenInputEnds(app);
    say("listening");
    const int status = app.exec();
    // The proxy is shut down while the application object still exists.
    proxy.stop();
    return status;
}

int runPoll(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList arguments = app.arguments().mid(2);
    VekConfiguration configuration;
    std::shared_ptr<RelayRoute> relayRoute;
    // Stays 0 unless the mode and the number of arguments match, so the one check below catches a
    // wrong mode, missing arguments and a count that is zero or not a number.
    int count = 0;
    if (arguments.size() == 5 && arguments[0] == QLatin1String("ssh")) {
        configuration.host = arguments[1];
        configuration.sshPath = arguments[2];
        configuration.hostCommand = arguments[3];
        // As the app runs it: over the shared connection (the run's own runtime folder).
        configuration.sshControlDirectory = SshSharing::defaultDirectory();
        count = arguments[4].toInt();
    } else if (arguments.size() == 4 && arguments[0] == QLatin1String("relay")) {
        // Over the relay the configuration keeps its defaults and the route carries address and
        // credential; over ssh the route stays null.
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
    // The polls start from a zero timer because QCoreApplication::exit() has no effect before
    // exec() runs. The task is held outside the lambda to outlive it.
    QTimer::singleShot(0, &app, [&] { task = pollRepeatedly(&client, count); });
    return app.exec();
}

int runBareTray(int argc, char** argv) {
    QApplication app(argc, argv);
    // The program has no main window, so closing a window must not end it.
    QApplication::setQuitOnLastWindowClosed(false);
    QPixmap pixmap(22, 22);
    pixmap.fill(Qt::darkGray);
    QSystemTrayIcon tray{QIcon(pixmap)};
    // The tray icon does not take ownership of its menu, so the menu has to live here until exec()
    // returns.
    QMenu menu;
    menu.addAction(QStringLiteral("Quit"), &app, &QCoreApplication::quit);
    tray.setContextMenu(&menu);
    tray.show();
    quitWhenInputEnds(app);
    say("running");
    return app.exec();
}
