/*
 * Measures what a growing number of polling devices costs a relay while tunnels stream through it.
 * runTeamScale prepares a demo host tool behind a logging wrapper, configures and starts the
 * relay, and starts a proxy process for the tunnels; measureTeams then adds pollers size by size
 * and calls measure for each. The pollers are coroutines on the main thread that share one
 * PollFigures without locks and advance while an event loop runs, so waiting is done with runFor.
 * The tunnels run on threads of Streams and report through atomics. Most figures are differences
 * between counters read before and after a window.
 */
#include "bench/TeamScale.h"

#include "bench/Child.h"
#include "bench/Print.h"
#include "bench/ProcessTree.h"
#include "bench/RelayPeer.h"
#include "bench/Workload.h"
#include "relayclient/RelayTransport.h"
#include "tests/support/TestFiles.h"

#include <QCoreApplication>
#include <QCoroTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTimer>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <netinet/in.h>
#include <random>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct TeamOptions {
    QString hostTool;
    QString relayService;
    // Totals, not increments: 5, 50, 200 adds 5 devices, then 45, then 150. Pollers are not taken
    // away again, so a size below the one before is measured with the devices already there.
    std::vector<int> devices{5, 50, 200};
    int seconds = 20;
    int tunnels = 20;
    double tunnelMBps = 5; // per tunnel; 0 streams as fast as it goes
};

/// Lets the event loop run for `duration`.
void runFor(std::chrono::milliseconds duration) {
    // A local loop rather than a sleep: the pollers' timers and replies are handled in here, and a
    // blocked thread would hold them up and spoil their latencies.
    QEventLoop loop;
    QTimer::singleShot(duration, &loop, &QEventLoop::quit);
    loop.exec();
}

/// What the pollers share: their latencies since the last reset, and when to stop.
struct PollFigures {
    // Holds successful polls; failed ones are counted apart and do not enter the quantiles.
    std::vector<double> latenciesMs;
    int failures = 0;
    QString lastFailure;
    bool stop = false;
    // Coroutines that have not finished. They keep a raw pointer to this struct, so measureTeams
    // waits for this to reach 0 before it returns.
    int running = 0;
};

// Built outside the coroutine: gcc 12 cannot initialise a string literal inside one.
QStringList statusCommand() {
    return {QStringLiteral("status")};
}

/// One device: `status` every 2 s from a phase of its own, as the app polls; a poll that
/// would start while the last one is still under way waits for the next turn.
QCoro::Task<> pollEvery2s(QUrl url, QString token, std::chrono::milliseconds phase,
                          PollFigures* figures) {
    // A QCoro task starts running when it is called, so the device is counted before the caller
    // has the task in hand.
    ++figures->running;
    auto next = Clock::now() + phase;
    while (!figures->stop) {
        const auto now = Clock::now();
        if (next > now)
            co_await QCoro::sleepFor(
                std::chrono::duration_cast<std::chrono::milliseconds>(next - now));
        // stop may have been set during the sleep; without this second look one more poll would go
        // out.
        if (figures->stop)
            break;
        // The clock starts before the transport is built, so a latency covers building it, the
        // request and the reply.
        QElapsedTimer timer;
        timer.start();
        try {
            RelayTransport transport(url, token);
            co_await transport.remote(statusCommand());
            figures->latenciesMs.push_back(double(timer.nsecsElapsed()) / 1e6);
        } catch (const std::exception& error) {
            ++figures->failures;
            figures->lastFailure = QString::fromUtf8(error.what());
        }
        // The timer may wake a little early: the next turn is always a later one.
        do
            next += 2s;
        while (next <= Clock::now());
    }
    --figures->running;
}

// Returns a connected blocking descriptor that the caller must close, or -1.
int connectTo(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

/// Tunnels that stream, half of them up and half down, each held to `bytesPerSecond` (0:
/// as fast as it goes), until stopped.
class Streams {
public:
    // Even numbers go up and odd ones down: 20 tunnels are 10 and 10, 3 are two up and one down.
    // Each has a thread of its own, since its reads and writes block.
    Streams(uint16_t port, int count, double bytesPerSecond) {
        for (int i = 0; i < count; ++i)
            m_threads.emplace_back(
                [this, port, i, bytesPerSecond] { stream(port, i % 2 == 0, bytesPerSecond); });
    }
    // A thread sees the flag between calls, not inside one, so the join needs the proxy and the
    // target to be still moving bytes or gone. runTeamScale keeps both alive until measureTeams
    // has returned.
    ~Streams() {
        m_stop = true;
        for (auto& thread : m_threads)
            thread.join();
    }
    uint64_t bytes() const { return m_bytes; }
    int broken() const { return m_broken; }

private:
    void stream(uint16_t port, bool upload, double bytesPerSecond) {
        std::vector<char> buffer(64 * 1024, 'x');
        while (!m_stop) {
            const int fd = connectTo(port);
            const std::string head = upload ? "U 1125899906842624\n" : "D 1125899906842624\n";
            if (fd < 0 || ::write(fd, head.data(), head.size()) != ssize_t(head.size())) {
                ++m_broken;
                if (fd >= 0)
                    ::close(fd);
                // Keeps a tunnel that cannot connect from spinning; it tries again about ten times
                // a second.
                std::this_thread::sleep_for(100ms);
                continue;
            }
            // Start and count begin anew with each connection, so a tunnel that reconnects does
            // not race to make up for the time it was down.
            const auto start = Clock::now();
            uint64_t moved = 0;
            while (!m_stop) {
                const ssize_t n = upload ? ::write(fd, buffer.data(), buffer.size())
                                         : ::read(fd, buffer.data(), buffer.size());
                if (n <= 0) {
                    ++m_broken;
                    break;
                }
                // Counts both directions together. An upload counts once the local socket has
                // taken the bytes, which can be before they reach the target.
                moved += uint64_t(n);
                m_bytes += uint64_t(n);
                // The deadline is reckoned from the start of the connection, not from the last
                // chunk, so late wake-ups do not add up. At 5 MB/s the first 65536 bytes are due
                // after 13.1 ms, and 1000000 bytes after 200 ms. A tunnel that is behind does not
                // sleep at all.
                if (bytesPerSecond > 0)
                    std::this_thread::sleep_until(
                        start + std::chrono::duration_cast<Clock::duration>(
                                    std::chrono::duration<double>(double(moved) / bytesPerSecond)));
            }
            ::close(fd);
        }
    }

    std::atomic<bool> m_stop{false};
    std::atomic<uint64_t> m_bytes{0};
    // Counts breaks, not tunnels: one tunnel that keeps failing to connect adds one for each try.
    std::atomic<int> m_broken{0};
    std::vector<std::thread> m_threads;
};

/// The resident memory of `pid` itself, in MiB.
double ownRssMiB(pid_t pid) {
    // Reads the one process and leaves out its children. A process that has gone gives 0, which
    // cannot raise the maximum kept by measure().
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    static const QRegularExpression rss(QStringLiteral("VmRSS:\\s+(\\d+) kB"));
    const auto match = rss.match(QString::fromLatin1(status.readAll()));
    return match.hasMatch() ? match.captured(1).toDouble() / 1024.0 : 0;
}

/// Lines of the host-tool run log that name `status` (the wrapper writes one per run).
int statusRuns(const QString& log) {
    // Counts from the beginning of the log, so callers take the difference of two readings. It
    // relies on the wrapper ending each logged command with a newline.
    QFile file(log);
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    return int(file.readAll().count("status\n"));
}

/// A host tool with a demo repository, run through a wrapper that logs each run's command.
struct HostTool {
    QString wrapper;
    QString runLog;
    QString config;
    QString failure;
};

// An empty failure means success. The fixed prefix keeps the text from being empty even when the
// tool could not be started and wrote nothing.
HostTool demoHostTool(const QString& hostTool, const QDir& scratch) {
    HostTool tool;
    tool.runLog = scratch.filePath(QStringLiteral("host-runs.log"));
    tool.config = scratch.filePath(QStringLiteral("demo/host.conf"));
    tool.wrapper = scratch.filePath(QStringLiteral("host-tool"));
    QProcess init;
    init.start(hostTool, {QStringLiteral("init"), QStringLiteral("--demo"),
                          scratch.filePath(QStringLiteral("demo"))});
    if (!init.waitForFinished(60000) || init.exitCode() != 0) {
        tool.failure = QStringLiteral("host tool init --demo: ") +
                       QString::fromUtf8(init.readAllStandardError());
        return tool;
    }
    // Single quotes keep the shell from interpreting a path; a quote inside is closed, escaped and
    // reopened, so it's becomes 'it'\''s'.
    const auto quoted = [](QString text) {
        return u'\'' + text.replace(u'\'', QStringLiteral("'\\''")) + u'\'';
    };
    QFile wrapper(tool.wrapper);
    wrapper.open(QIODevice::WriteOnly);
    // Appending lets overlapping runs add to the same log. exec replaces the shell with the tool,
    // so no extra process stays around during a run. The three paths are filled in by a single
    // arg() call, so a path that itself contains %2 is not substituted again.
    wrapper.write(QStringLiteral("#!/bin/sh\nprintf '%s\\n' \"$1\" >> %1\n"
                                 "TESSIK_VEK_HOST_CONFIG=%2 exec %3 \"$@\"\n")
                      .arg(quoted(tool.runLog), quoted(tool.config), quoted(hostTool))
                      .toUtf8());
    wrapper.close();
    wrapper.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return tool;
}

/// Median wall time in ms of `status` run straight, without the relay: the reference.
double directStatusMs(const QString& hostTool, const QString& config) {
    // Runs the tool itself, not the wrapper, so the logging shell is not timed and the run log
    // does not grow. Starting the process is part of the time. With 11 samples the median is
    // hardly moved by a slow first run.
    std::vector<double> samples;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("TESSIK_VEK_HOST_CONFIG"), config);
    for (int i = 0; i < 11; ++i) {
        QProcess run;
        run.setProcessEnvironment(environment);
        QElapsedTimer timer;
        timer.start();
        run.start(hostTool, {QStringLiteral("status")});
        run.waitForFinished(30000);
        samples.push_back(double(timer.nsecsElapsed()) / 1e6);
    }
    return workload::quantile(samples, 0.5);
}

/// Sets the relay up with its own `init` in `folder`, then opens it to this benchmark's load:
/// a free loopback port, every preview port, and enough redemptions for the whole team.
QString relayConfig(const QString& service, const QString& wrapper, const QDir& folder,
                    QString* failure) {
    const QString config = folder.filePath(QStringLiteral("relay.conf"));
    QProcess init;
    init.start(service, {QStringLiteral("--config"), config, QStringLiteral("init"),
                         QStringLiteral("--public-url"), QStringLiteral("http://127.0.0.1"),
                         QStringLiteral("--host-command"), wrapper});
    if (!init.waitForFinished(30000) || init.exitCode() != 0) {
        *failure = QStringLiteral("relay init: ") + QString::fromUtf8(init.readAllStandardError());
        return {};
    }
    const QStringList overrides{
        QStringLiteral("listen=127.0.0.1:0"), QStringLiteral("previewPorts=1024-65535"),
        QStringLiteral("redeemAttempts=100000"), QStringLiteral("redeemPerSecond=100000"),
        QStringLiteral("maxConnectionsPerAddress=100000")};
    QFile file(config);
    file.open(QIODevice::ReadOnly);
    QStringList lines = QString::fromUtf8(file.readAll()).split(u'\n');
    file.close();
    // The key is compared together with its equals sign: "listen=" removes the old listen line but
    // would leave a longer key that begins with the same word. Each overridden key then stands in
    // the configuration once.
    for (const QString& line : overrides)
        lines.removeIf(
            [&](const QString& old) { return old.startsWith(line.section(u'=', 0, 0) + u'='); });
    // Directly below the section header, so that the settings belong to that section. Without a
    // header indexOf gives -1 and they go to the top.
    lines.insert(lines.indexOf(QStringLiteral("[General]")) + 1, overrides.join(u'\n'));
    file.open(QIODevice::WriteOnly | QIODevice::Truncate);
    file.write(lines.join(u'\n').toUtf8());
    return config;
}

/// The figures of one team size, over `seconds`.
struct Phase {
    int devices = 0;
    double pollsPerSecond = 0, p50 = 0, p99 = 0, hostRunsPerSecond = 0;
    // CPU figures are percentages of one core, so several busy cores can exceed 100.
    double relayCore = 0, hostCore = 0, relayRss = 0, tunnelMBps = 0;
    int failures = 0;
};

Phase measure(int devices, int seconds, pid_t relay, PollFigures& polls, const Streams& streams,
              const QString& runLog) {
    Phase phase;
    phase.devices = devices;
    // Drops what was recorded while the team was growing or settling; lastFailure is kept, as it
    // is printed at the very end.
    polls.latenciesMs.clear();
    polls.failures = 0;
    const int runsBefore = statusRuns(runLog);
    // The second reading less the first, the relay's own, is put down to the host tool below. Both
    // are taken again at the end in the same way.
    const double ownBefore = ProcessTreeWatch::ownCpuSecondsOf({relay});
    const double allBefore = ProcessTreeWatch::cpuSecondsOf({relay});
    const uint64_t bytesBefore = streams.bytes();
    const auto start = Clock::now();
    // Half-second steps, 40 for a window of 20 s. The pollers advance during them, and the highest
    // memory reading is kept rather than the last.
    for (int i = 0; i < seconds * 2; ++i) {
        runFor(500ms);
        phase.relayRss = std::max(phase.relayRss, ownRssMiB(relay));
    }
    // The steps can overrun, so rates are divided by the time that really passed and not by the
    // seconds asked for.
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    const double own = ProcessTreeWatch::ownCpuSecondsOf({relay}) - ownBefore;
    const double all = ProcessTreeWatch::cpuSecondsOf({relay}) - allBefore;
    phase.pollsPerSecond = double(polls.latenciesMs.size()) / elapsed;
    // Without a successful poll, as in the phase with no devices, there is nothing to take a
    // quantile of; printPhases shows a dash then.
    if (!polls.latenciesMs.empty()) {
        phase.p50 = workload::quantile(polls.latenciesMs, 0.5);
        phase.p99 = workload::quantile(polls.latenciesMs, 0.99);
    }
    phase.failures = polls.failures;
    phase.hostRunsPerSecond = double(statusRuns(runLog) - runsBefore) / elapsed;
    // 3 CPU seconds in a window of 20 s are 15 percent of a core.
    phase.relayCore = 100 * own / elapsed;
    phase.hostCore = 100 * (all - own) / elapsed;
    // Decimal megabytes, like the rate option: 20 tunnels held to 5 MB/s come to about 100 at
    // most.
    phase.tunnelMBps = double(streams.bytes() - bytesBefore) / 1e6 / elapsed;
    return phase;
}

// The column for one run per poll is devices / 2, as each device polls every 2 s: 200 devices
// would need 100 runs a second. A measured rate below that shows that polls were answered without
// a run each.
void printPhases(const std::vector<Phase>& phases, double directMs) {
    print("\n| devices | polls/s | RPC p50 / p99 ms | status run straight, ms | host-tool runs/s "
          "| one run per poll, /s | relay % of a core | host tool % of a core | relay RSS MiB "
          "| tunnels MB/s | failed polls |\n|---|---|---|---|---|---|---|---|---|---|---|\n");
    for (const Phase& p : phases) {
        const std::string latency =
            p.pollsPerSecond > 0 ? format("%.2f / %.2f", p.p50, p.p99) : std::string("-");
        print(format("| %d | %.1f | %s | %.2f | %.2f | %.1f | %.1f | %.1f | %.1f | %.0f | %d |\n",
                     p.devices, p.pollsPerSecond, latency.c_str(), directMs, p.hostRunsPerSecond,
                     p.devices / 2.0, p.relayCore, p.hostCore, p.relayRss, p.tunnelMBps,
                     p.failures));
    }
}

bool parse(const QStringList& arguments, TeamOptions& options) {
    if (arguments.size() < 2)
        return false;
    options.hostTool = arguments[0];
    options.relayService = arguments[1];
    for (qsizetype i = 2; i + 1 < arguments.size(); i += 2) {
        const QString& name = arguments[i];
        const QString& value = arguments[i + 1];
        if (name == QLatin1String("--devices")) {
            options.devices.clear();
            for (const QString& count : value.split(u','))
                options.devices.push_back(count.toInt());
        } else if (name == QLatin1String("--seconds"))
            options.seconds = value.toInt();
        else if (name == QLatin1String("--tunnels"))
            options.tunnels = value.toInt();
        else if (name == QLatin1String("--tunnel-rate"))
            options.tunnelMBps = value.toDouble();
        else
            return false;
    }
    // Two fixed arguments and then pairs make an even number; an odd one means that an option
    // lacks its value, which the loop above passes over.
    return arguments.size() % 2 == 0 && options.seconds > 0 && !options.devices.empty();
}

// Prints the verdicts and nothing more: a missed target does not change the exit status.
void printTargets(const Phase& largest) {
    const auto verdict = [](bool met) { return met ? "met" : "missed"; };
    print(format("\nTargets at %d devices: host-tool runs %.2f/s (bound 2/s): %s; RPC p50 %.2f ms "
                 "(bound 5 ms): %s\n",
                 largest.devices, largest.hostRunsPerSecond,
                 verdict(largest.hostRunsPerSecond <= 2), largest.p50, verdict(largest.p50 <= 5)));
}
/// The team sizes one after another, with the tunnels streaming throughout: each size adds
/// devices to those already polling.
void measureTeams(const TeamOptions& options, RelayPeer& relay, const QString& config,
                  quint16 proxyPort, const QString& runLog, double directMs) {
    Streams streams(proxyPort, options.tunnels, options.tunnelMBps * 1e6);
    PollFigures polls;
    std::vector<QCoro::Task<>> pollers;
    std::vector<Phase> phases;
    std::mt19937 random(18);
    runFor(4s);
    // With no devices yet, this row shows what the tunnels alone cost the relay.
    phases.push_back(measure(0, options.seconds, relay.pid(), polls, streams, runLog));
    for (const int devices : options.devices) {
        // The number of pollers also numbers the names, so each new device joins as a member of
        // its own. If a join fails, the size is measured with the devices that did join, and the
        // table shows that count.
        while (int(pollers.size()) < devices) {
            const QString token = relay.join(options.relayService, config,
                                             QStringLiteral("teammate%1").arg(pollers.size()));
            if (token.isEmpty()) {
                print("relay: " + relay.failure().toStdString() + "\n");
                break;
            }
            // Starting points spread over the 2 s between polls, so 200 devices make a steady 100
            // polls a second and not one burst. The generator's fixed seed makes the spread the
            // same on each run.
            pollers.push_back(pollEvery2s(QUrl(relay.url()), token,
                                          std::chrono::milliseconds(random() % 2000), &polls));
        }
        // The window holds a team that polls as it does all day: every device, the new ones
        // too, has had its first two polls (credential checked, connection set up) before it
        // opens, then 2 s more.
        const auto answered = [&] { return polls.latenciesMs.size() + size_t(polls.failures); };
        // Counted from here, as earlier sizes left answers behind: at 50 devices the loop waits
        // for 100 more. Failed polls count too, and the wait ends after 600 steps of 100 ms, so a
        // relay that refuses its devices cannot hold up the run.
        const size_t answeredBefore = answered();
        for (int i = 0; i < 600 && answered() < answeredBefore + 2 * pollers.size(); ++i)
            runFor(100ms);
        runFor(2s);
        phases.push_back(
            measure(int(pollers.size()), options.seconds, relay.pid(), polls, streams, runLog));
        print(format("  %d devices measured\n", int(pollers.size())));
    }
    // Pollers see the flag after their current sleep or request, so the loop must keep running for
    // them to finish. The wait is limited to 70 s.
    polls.stop = true;
    for (int i = 0; i < 700 && polls.running > 0; ++i)
        runFor(100ms);
    printPhases(phases, directMs);
    if (!polls.lastFailure.isEmpty())
        print("last failed poll: " + polls.lastFailure.toStdString() + "\n");
    if (streams.broken() > 0)
        print(format("tunnels that broke: %d\n", streams.broken()));
    // The last size given, which is the largest when the sizes ascend. The list is not empty, as
    // the row without devices is added first.
    printTargets(phases.back());
}

} // namespace

// Exit status 2 for wrong arguments, 1 when a part of the setup fails, 0 once the figures are
// printed.
int runTeamScale(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    TeamOptions options;
    if (!parse(app.arguments().mid(2), options)) {
        std::fputs("usage: vek-bench team HOST_TOOL RELAY_SERVICE [--devices 5,50,200] "
                   "[--seconds 20] [--tunnels 20] [--tunnel-rate MBPS]\n",
                   stderr);
        return 2;
    }
    // Declared before the relay and the proxy, so it is destroyed after them and their files stay
    // in place while they run.
    QTemporaryDir scratchDir;
    const QDir scratch(scratchDir.path());
    const HostTool tool = demoHostTool(options.hostTool, scratch);
    if (!tool.failure.isEmpty()) {
        print(tool.failure.toStdString() + "\n");
        return 1;
    }
    const double directMs = directStatusMs(options.hostTool, tool.config);
    QString failure;
    scratch.mkpath(QStringLiteral("relay"));
    const QString config = relayConfig(options.relayService, tool.wrapper,
                                       QDir(scratch.filePath(QStringLiteral("relay"))), &failure);
    if (config.isEmpty()) {
        print(failure.toStdString() + "\n");
        return 1;
    }
    const auto relay =
        RelayPeer::serving(options.relayService, config, scratch.filePath(QStringLiteral("relay")));
    // The tunnels have a credential of their own, apart from the polling devices. A relay that did
    // not start skips the join, so both failures end in the one check below.
    const QString tunnelToken = relay->url().isEmpty() ? QString()
                                                       : relay->join(options.relayService, config,
                                                                     QStringLiteral("tunnels"));
    if (tunnelToken.isEmpty()) {
        print("relay: " + relay->failure().toStdString() + "\n");
        return 1;
    }
    WorkloadServer target;
    const quint16 proxyPort = freeLoopbackPort();
    // A separate process keeps the proxy's work off the event loop that times the polls.
    Child proxy(QCoreApplication::applicationFilePath(),
                {QStringLiteral("proxy"), relay->url(), tunnelToken, QString::number(target.port()),
                 QString::number(proxyPort)});
    // Both must hold before Streams connects: the process has printed its line, and the path
    // behind the proxy port answers.
    if (!proxy.line() || !workload::answers(proxyPort, 10000)) {
        print("the tunnels' proxy did not start\n");
        return 1;
    }
    print(format("%d tunnels streaming through the relay (%s MB/s each), every device polls "
                 "status every 2 s; %d s per team size, once every device has polled twice and 2 s "
                 "more.\n",
                 options.tunnels,
                 options.tunnelMBps > 0 ? format("%.1f", options.tunnelMBps).c_str() : "unpaced",
                 options.seconds));
    measureTeams(options, *relay, config, proxyPort, tool.runLog, directMs);
    return 0;
}
