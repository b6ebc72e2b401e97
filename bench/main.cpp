// Side-by-side benchmark of the ways to reach a preview: direct loopback, socat, ssh -L, the
// app's SSH route and its relay route. Run through scripts/bench; `vek-bench --help` lists
// the options.

#include "bench/BenchPeers.h"
#include "bench/Child.h"
#include "bench/Print.h"
#include "bench/ProcessTree.h"
#include "bench/RelayPeer.h"
#include "bench/Soak.h"
#include "bench/TeamScale.h"
#include "bench/WideArea.h"
#include "bench/Workload.h"
#include "tests/support/LoopbackSshd.h"
#include "tests/support/TestFiles.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {
// Settings of one benchmark run, which main() fills from the command line. The paths start out
// empty, and main() gives defaults to those still empty after parsing, so an explicit option wins.
struct Options {
    // Bytes of one throughput figure, split over its streams. A route is measured with four such
    // figures, so the default of 1 GiB moves 4 GiB through each route.
    uint64_t size = 1ull << 30;
    int rounds = 2000;
    int fresh = 200;
    int gets = 100;
    int polls = 20;
    int idleSeconds = 60;
    // Set by --turns. measureRoutes() lowers it when one of the sample counts is smaller.
    int blocks = 10;
    QString cli;
    QString relayService;
    QString trayApp;
    QString statusReply;
};

// Reads a byte count with an optional binary suffix in either case: "64M" becomes 64 * 2^20 =
// 67,108,864. Text that is not a whole number, such as "1.5G", comes out of toULongLong() as 0,
// which main() then refuses as too small.
uint64_t parseSize(const QString& text) {
    const QString lower = text.trimmed().toLower();
    uint64_t factor = 1;
    QString digits = lower;
    if (lower.endsWith(u'k') || lower.endsWith(u'm') || lower.endsWith(u'g')) {
        factor = lower.endsWith(u'k') ? 1ull << 10 : lower.endsWith(u'm') ? 1ull << 20 : 1ull << 30;
        digits.chop(1);
    }
    return digits.toULongLong() * factor;
}

/// The figures of one route.
struct Figures {
    // The key that find() looks up, so it has to match the literals used in runBenchmark().
    std::string name;
    // NAN stands for "not measured" in all the figures. It carries through the divisions of the
    // ratios and targets, and cell() prints it as a dash.
    double up1 = NAN, down1 = NAN, up4 = NAN, down4 = NAN;
    double persistentP50 = NAN, persistentP99 = NAN, freshP50 = NAN, freshP99 = NAN;
    double splitP50 = NAN, splitP99 = NAN;
    double localRss = NAN, localCpu = NAN, farRss = NAN, farCpu = NAN;
    /// CPU of the forwarder (here and on the far side) per byte carried by the four
    /// throughput figures, in nanoseconds.
    double localNsPerByte = NAN, farNsPerByte = NAN;
    // Empty as long as the route works; Route::usable() tests just that.
    std::string failure;
};

// Polls until an echo comes back through the port. That proves the whole path to the workload
// server and not just that the forwarder listens. The deadline is checked between attempts, so a
// slow last attempt can run past it by about its own 2 s timeout.
bool waitUntilAnswers(uint16_t port, int seconds) {
    const QDeadlineTimer deadline(seconds * 1000);
    while (!deadline.hasExpired()) {
        if (workload::answers(port, 2000))
            return true;
        // A refused connection can fail at once, so the pause keeps the loop from spinning while
        // the forwarder starts.
        QThread::msleep(50);
    }
    return false;
}

/// One route under measurement: its forwarder, kept running from start to end of the run so
/// that the latency figures of all routes can be taken in turns, and what it has cost so far.
struct Route {
    Figures figures;
    uint16_t port = 0;
    // Root processes of the forwarder on this side and on the far side. Both stay empty for the
    // direct route, and an empty list leaves the matching cost figures at NAN.
    std::vector<pid_t> local, far;
    // Owns the forwarder's child process for as long as the route is measured; runBenchmark() lets
    // go of it with routes.clear().
    std::vector<std::unique_ptr<Child>> forwarders;
    // Latency samples in microseconds, gathered over all turns. The quantiles are taken over the
    // whole pool at the end, not per turn.
    std::vector<double> persistent, fresh, split;
    double localRssMiB = 0, farRssMiB = 0, localCpu = 0, farCpu = 0;

    /// Runs `work` with the forwarder's processes watched, adding what they use to the route's
    /// cost; a failure of the workload marks the route as failed.
    template <typename Work> void watched(Work&& work) {
        // Both watches start before the work and finish after the catch block, so the cost of work
        // that fails part way is still counted.
        ProcessTreeWatch localWatch(local);
        ProcessTreeWatch farWatch(far);
        try {
            work();
        } catch (const std::exception& error) {
            // The exception ends here, so the other routes are still measured. Figures assigned
            // before the throw keep their values and the later ones stay NAN.
            figures.failure = error.what();
            print(std::string(" failed: ") + error.what() + "\n");
        }
        localWatch.finish();
        farWatch.finish();
        // Memory is kept as the highest peak and CPU as a sum. Two turns with peaks of 12 and 15
        // MiB and 0.2 and 0.3 CPU seconds give 15 MiB and 0.5 s.
        localRssMiB = std::max(localRssMiB, localWatch.peakRssMiB());
        farRssMiB = std::max(farRssMiB, farWatch.peakRssMiB());
        localCpu += localWatch.cpuSeconds();
        farCpu += farWatch.cpuSeconds();
    }
    bool usable() const { return figures.failure.empty(); }
};

/// Throughput, one route after another, and then the latency figures in `blocks` turns across
/// all routes, so that a machine shared with other work loads each route alike: the ratios
/// between routes come from the same moments.
void measureRoutes(std::vector<std::unique_ptr<Route>>& routes, const Options& options) {
    // Throughput runs one route at a time, so the routes do not compete with each other for the
    // machine.
    for (auto& route : routes) {
        Figures& f = route->figures;
        print(format("  %-10s", f.name.c_str()));
        // Taken before the transfers so that the per-byte figure counts their CPU alone;
        // route->localCpu goes on growing during the latency turns.
        const double localBefore = route->localCpu, farBefore = route->farCpu;
        route->watched([&] {
            f.up1 = workload::throughput(route->port, options.size, 1, true);
            f.down1 = workload::throughput(route->port, options.size, 1, false);
            f.up4 = workload::throughput(route->port, options.size, 4, true);
            f.down4 = workload::throughput(route->port, options.size, 4, false);
            print(" throughput\n");
        });
        // Four figures of options.size bytes each; the 4-stream ones split the same total and do
        // not multiply it. With 1 GiB that is about 4.29e9 bytes, so 2 s of forwarder CPU makes
        // about 0.47 ns per byte.
        const double carried = 4.0 * double(options.size);
        if (!route->local.empty())
            f.localNsPerByte = (route->localCpu - localBefore) * 1e9 / carried;
        if (!route->far.empty())
            f.farNsPerByte = (route->farCpu - farBefore) * 1e9 / carried;
    }
    // No more turns than the smallest sample count, so that each turn takes at least one sample of
    // each kind. With 10 turns asked for and 4 GETs, there are 4 turns.
    const int blocks = std::max(1, std::min({options.blocks, options.rounds, options.fresh,
                                             options.gets}));
    print(format("  latency in %d turns across the routes:", blocks));
    for (int block = 0; block < blocks; ++block) {
        // Splits a total over the turns without losing the remainder: the first total % blocks
        // turns take one more. 25 samples in 10 turns are 3 in each of the first five and 2 in
        // each of the other five, 25 in all.
        const auto share = [&](int total) { return total / blocks + (block < total % blocks); };
        for (auto& route : routes) {
            // A route that failed, in the throughput part or in an earlier turn, gets no further
            // load. The samples it already has are kept.
            if (!route->usable())
                continue;
            // The CPU used here is added to the same totals as that of the transfers, so the
            // table's CPU column covers both parts.
            route->watched([&] {
                const auto add = [](std::vector<double>& to, const std::vector<double>& more) {
                    to.insert(to.end(), more.begin(), more.end());
                };
                // Samples are appended once a call has returned, so a call that throws adds
                // nothing of its own, while the kinds finished before it in the turn stay.
                add(route->persistent, workload::persistentRoundTrips(route->port,
                                                                      share(options.rounds)));
                add(route->fresh, workload::freshRoundTrips(route->port, share(options.fresh)));
                add(route->split, workload::splitWriteGets(route->port, share(options.gets)));
            });
        }
        print(format(" %d", block + 1));
    }
    print("\n");
    for (auto& route : routes) {
        Figures& f = route->figures;
        // A route that failed before its first latency samples keeps NAN here and shows dashes.
        if (!route->persistent.empty()) {
            f.persistentP50 = workload::quantile(route->persistent, 0.5);
            f.persistentP99 = workload::quantile(route->persistent, 0.99);
            f.freshP50 = workload::quantile(route->fresh, 0.5);
            f.freshP99 = workload::quantile(route->fresh, 0.99);
            f.splitP50 = workload::quantile(route->split, 0.5);
            f.splitP99 = workload::quantile(route->split, 0.99);
        }
        // Without a forwarder process to watch the totals are a plain 0, which would read as a
        // measured cost; leaving NAN prints a dash instead.
        if (!route->local.empty()) {
            f.localRss = route->localRssMiB;
            f.localCpu = route->localCpu;
        }
        if (!route->far.empty()) {
            f.farRss = route->farRssMiB;
            f.farCpu = route->farCpu;
        }
    }
}

// Formats one figure for a table. The pattern must take exactly one double.
std::string cell(double value, const char* pattern = "%.0f") {
    return std::isnan(value) ? std::string("-") : format(pattern, value);
}

// Prints a Markdown table with one row per route. A failure message follows the closing bar of its
// row, so partial figures stay visible beside the reason.
void printTable(const std::vector<Figures>& all) {
    print("\n| route | MB/s up / down | 4 streams up / down | persistent p50 / p99 µs | "
          "fresh p50 / p99 µs | split-write GET p50 / p99 µs | forwarder RSS MiB / CPU s | "
          "far side RSS MiB / CPU s |\n|---|---|---|---|---|---|---|---|\n");
    for (const Figures& f : all) {
        print(format("| %s | %s / %s | %s / %s | %s / %s | %s / %s | %s / %s | %s / %s | %s / %s |",
                     f.name.c_str(), cell(f.up1).c_str(), cell(f.down1).c_str(),
                     cell(f.up4).c_str(), cell(f.down4).c_str(), cell(f.persistentP50).c_str(),
                     cell(f.persistentP99).c_str(), cell(f.freshP50).c_str(),
                     cell(f.freshP99).c_str(), cell(f.splitP50).c_str(), cell(f.splitP99).c_str(),
                     cell(f.localRss, "%.1f").c_str(), cell(f.localCpu, "%.2f").c_str(),
                     cell(f.farRss, "%.1f").c_str(), cell(f.farCpu, "%.2f").c_str()));
        print(f.failure.empty() ? "\n" : " failed: " + f.failure + "\n");
    }
}

// Leaves out routes without a forwarder on this side, such as the direct one. A missing far side
// alone is shown as a dash.
void printCpuPerByte(const std::vector<Figures>& all) {
    print("\nCPU per byte carried by the throughput figures, ns (forwarder / far side)\n\n");
    for (const Figures& f : all)
        if (!std::isnan(f.localNsPerByte))
            print(format("- %s: %s / %s\n", f.name.c_str(), cell(f.localNsPerByte, "%.2f").c_str(),
                         cell(f.farNsPerByte, "%.2f").c_str()));
}

// Divides each route's figures by those of the reference: 800 MB/s against 400 prints 2.00, and 50
// µs against 100 prints 0.50. A figure missing on either side makes the ratio NAN and so a dash.
void printRatios(const std::vector<Figures>& all, const Figures& reference) {
    print(format("\nRatios against %s (throughput: higher is better; latency: lower is better)\n\n",
                 reference.name.c_str()));
    print("| route | up | down | 4 up | 4 down | persistent p50 | fresh p50 | split-write p50 |\n"
          "|---|---|---|---|---|---|---|---|\n");
    for (const Figures& f : all) {
        // Compares addresses, so the reference has to be an element of `all` itself; a copy would
        // get a row of its own.
        if (&f == &reference)
            continue;
        print(format("| %s | %s | %s | %s | %s | %s | %s | %s |\n", f.name.c_str(),
                     cell(f.up1 / reference.up1, "%.2f").c_str(),
                     cell(f.down1 / reference.down1, "%.2f").c_str(),
                     cell(f.up4 / reference.up4, "%.2f").c_str(),
                     cell(f.down4 / reference.down4, "%.2f").c_str(),
                     cell(f.persistentP50 / reference.persistentP50, "%.2f").c_str(),
                     cell(f.freshP50 / reference.freshP50, "%.2f").c_str(),
                     cell(f.splitP50 / reference.splitP50, "%.2f").c_str()));
    }
}

/// One line per target: the figure, the bound, and whether it holds.
struct Target {
    std::string what;
    double value;
    double bound;
    // True when the bound is a minimum, as for throughput, and false when it is a maximum, as for
    // latency, memory and CPU.
    bool atLeast;
};

void printTargets(const std::vector<Target>& targets) {
    print("\nTargets\n\n| target | measured | bound | |\n|---|---|---|---|\n");
    for (const Target& t : targets) {
        // Comparisons with NAN are false, so without this separate test a figure that was not
        // measured would be reported as missed.
        const bool known = !std::isnan(t.value);
        const bool met = known && (t.atLeast ? t.value >= t.bound : t.value <= t.bound);
        // The miss is relative to the bound: 1.04 measured against at least 1.30 is "missed by
        // 20%". The string made by the inner format() lives until the end of the whole statement,
        // so its c_str() is still valid when the outer call reads it.
        print(format("| %s | %s | %s %.2f | %s |\n", t.what.c_str(), cell(t.value, "%.2f").c_str(),
                     t.atLeast ? "≥" : "≤", t.bound,
                     !known ? "not measured"
                     : met
                         ? "met"
                         : format("missed by %.0f%%", 100.0 * std::abs(t.value - t.bound) / t.bound)
                               .c_str()));
    }
}

// Returns a pointer into `all`, valid while that vector is not changed, or null when the route
// never started and so has no entry.
const Figures* find(const std::vector<Figures>& all, const std::string& name) {
    for (const Figures& f : all)
        if (f.name == name)
            return &f;
    return nullptr;
}

// Builds a private environment below `scratch`. Each caller passes a directory of its own, so the
// settings of the SSH route and of the idle app do not overwrite each other. `moreSettings` lands
// in the [General] section and must be complete key=value lines.
QProcessEnvironment cliEnvironment(const QString& scratch, uint16_t localPort,
                                   const QString& moreSettings = {}) {
    // The command line reads its local port from its settings, and opens the preview with the
    // desktop's opener: here a stand-in that does nothing.
    QDir().mkpath(scratch + QStringLiteral("/config/tessik-vek"));
    QDir().mkpath(scratch + QStringLiteral("/bin"));
    QFile settings(scratch + QStringLiteral("/config/tessik-vek/tessik-vek.conf"));
    settings.open(QIODevice::WriteOnly | QIODevice::Truncate);
    settings.write(
        (QStringLiteral("[General]\nlocalPort=%1\n").arg(localPort) + moreSettings).toUtf8());
    settings.close();
    // A script with nothing but its interpreter line exits successfully, so the caller sees an
    // opener that worked.
    writeExecutable(scratch + QStringLiteral("/bin/xdg-open"), QStringLiteral("#!/bin/sh\n"));
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), scratch + QStringLiteral("/config"));
    environment.insert(QStringLiteral("PATH"), scratch + QStringLiteral("/bin:") +
                                                   environment.value(QStringLiteral("PATH")));
    // The child is then no longer pointed at the desktop session that the benchmark was started
    // from.
    environment.remove(QStringLiteral("DISPLAY"));
    environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
    return environment;
}

// Reads the pid file in the server's directory, so the server must have started. Its child
// processes are the sessions that the SSH routes are charged with.
pid_t sshdPid(const LoopbackSshd& sshd) {
    QFile file(sshd.filePath(QStringLiteral("sshd.pid")));
    file.open(QIODevice::ReadOnly);
    return pid_t(file.readAll().trimmed().toLong());
}

/// One status poll's mean wall and CPU time, in milliseconds, from a `poll` child.
std::string pollCost(const QStringList& arguments, std::vector<pid_t> far) {
    // Read before the child starts, so the far side's cost of setting up the connection is part of
    // the figure.
    const double farStart = ProcessTreeWatch::cpuSecondsOf(far);
    // Starts this same program again in its "poll" mode, which keeps the CPU of the polls apart
    // from that of the benchmark process.
    Child poll(QCoreApplication::applicationFilePath(),
               QStringList{QStringLiteral("poll")} + arguments);
    const auto line = poll.line(300);
    if (!line)
        return "failed";
    // The reply holds the wall time and the CPU time separated by one space. value() gives an
    // empty field, not an access out of range, when one is absent.
    const QList<QByteArray> fields = line->split(' ');
    // The last argument must be the number of polls. The far side's CPU is spread over one more
    // than that: with 20 polls, 0.42 s is divided by 21 and gives 20 ms.
    const int count = arguments.last().toInt() + 1;
    const double farMs = (ProcessTreeWatch::cpuSecondsOf(far) - farStart) * 1e3 / count;
    return format("%s ms wall, %s ms CPU here, %.1f ms CPU on the far side",
                  fields.value(0).constData(), fields.value(1).constData(), farMs);
}

/// RSS and CPU of a process left idle for `seconds` (after a few seconds to settle). The CPU
/// share is the process's own; what its children (ssh) used is given apart.
std::string idleCost(const QString& program, const QStringList& arguments, int seconds,
                     const QProcessEnvironment& environment, double* rssMiB, double* cpuShare) {
    Child child(program, arguments, environment);
    // The watch is created after this pause, so CPU used by starting up does not count as idle
    // cost.
    QThread::sleep(3);
    // The two results are left untouched here, so the caller's NAN survives and the targets show
    // as not measured.
    if (!child.running())
        return "did not start";
    ProcessTreeWatch watch({child.pid()});
    QThread::sleep(unsigned(seconds));
    // `seconds` is a divisor below, so it must be above zero; runBenchmark() skips the idle part
    // otherwise.
    watch.finish();
    *rssMiB = watch.peakRssMiB();
    *cpuShare = watch.ownCpuSeconds() / seconds;
    // The share is a fraction of one core: 0.6 s of CPU in 60 s is 0.01 and prints as 1.00%. The
    // children's part is the CPU of the whole tree less the process's own.
    return format("%.1f MiB peak RSS, %.2f%% of a core (%.2f%% more in its children)", *rssMiB,
                  *cpuShare * 100, (watch.cpuSeconds() - watch.ownCpuSeconds()) / seconds * 100);
}

// The average over the last minute, or NAN when the system gives none. Printed before and after
// the run, it shows whether other work was loading the machine.
double loadAverage() {
    double load = NAN;
    return ::getloadavg(&load, 1) == 1 ? load : NAN;
}

// Counts a file that cannot be opened as 0 lines, which fits a poll log that no poll has created
// yet.
int lineCount(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? int(file.readAll().count('\n')) : 0;
}

// Starts all routes, measures them, lets them go, and then takes the poll and idle costs. Only a
// failing sshd ends the run early; a route that does not start is reported and left out of the
// tables.
int runBenchmark(const Options& options) {
    print(format("Machine: %s, %s, %d cores\n", QSysInfo::prettyProductName().toUtf8().constData(),
                 QSysInfo::kernelVersion().toUtf8().constData(), QThread::idealThreadCount()));
    print(format("Sizes: %llu MiB each way per figure, %d round trips, %d fresh connections, %d "
                 "GETs\n",
                 (unsigned long long)(options.size >> 20), options.rounds, options.fresh,
                 options.gets));
    print(format("Load average at the start: %.1f\n\n", loadAverage()));

    // Declared first and so destroyed last, after everything that connects to it.
    WorkloadServer target;
    QTemporaryDir scratch;
    LoopbackSshd sshd;
    QString error;
    if (!sshd.start(&error)) {
        std::fprintf(stderr, "loopback sshd: %s\n", qPrintable(error));
        return 1;
    }
    const pid_t sshdRoot = sshdPid(sshd);
    // The host tool that answers status polls over SSH.
    const QString hostTool = sshd.filePath(QStringLiteral("tessik-vek-host"));
    const QString pollLog = sshd.filePath(QStringLiteral("polls.log"));
    // Each call appends its first argument to the log as one line and prints the canned reply. The
    // log thus counts the polls, and their cost holds no real status work.
    writeExecutable(hostTool, QStringLiteral("#!/bin/sh\necho \"$1\" >> '%1'\ncat '%2'\n")
                                  .arg(pollLog, options.statusReply));

    // Every forwarder is started first and runs to the end; see measureRoutes().
    std::vector<std::unique_ptr<Route>> routes;
    // Routes are held by pointer, so the returned reference stays valid when the vector grows for
    // later routes.
    const auto route = [&](const std::string& name, uint16_t port) -> Route& {
        routes.push_back(std::make_unique<Route>());
        routes.back()->figures.name = name;
        routes.back()->port = port;
        return *routes.back();
    };
    // An SSH route's far side is the sshd sessions that came with it.
    const auto newSessions = [&](const std::vector<pid_t>& before) {
        std::vector<pid_t> added;
        for (const pid_t pid : ProcessTreeWatch::childrenOf(sshdRoot))
            if (std::find(before.begin(), before.end(), pid) == before.end())
                added.push_back(pid);
        return added;
    };
    print("Starting the routes\n");
    // Must stay the first route, since the ratios and targets below take all.front() as the direct
    // figures.
    route("direct", target.port());
    {
        const quint16 port = freeLoopbackPort();
        // With "fork", socat handles each connection in a child process, so its cost has to be
        // taken from the process tree and not from the one pid.
        auto socat = std::make_unique<Child>(
            QStringLiteral("socat"),
            QStringList{QStringLiteral("TCP-LISTEN:%1,bind=127.0.0.1,reuseaddr,fork").arg(port),
                        QStringLiteral("TCP:127.0.0.1:%1").arg(target.port())});
        // If the port never answers, the child is still owned by the local pointer and is dropped
        // at the end of this block without an entry in `routes`.
        if (waitUntilAnswers(port, 10)) {
            Route& r = route("socat", port);
            r.local = {socat->pid()};
            r.forwarders.push_back(std::move(socat));
        } else
            print("  socat      did not start\n");
    }
    {
        const quint16 port = freeLoopbackPort();
        const std::vector<pid_t> before = ProcessTreeWatch::childrenOf(sshdRoot);
        // -N runs no remote command and BatchMode rules out a password prompt that would hang the
        // run. ExitOnForwardFailure makes ssh quit when it cannot set up the forwarding, where it
        // would otherwise stay connected without it.
        auto ssh = std::make_unique<Child>(
            sshd.sshPath(),
            QStringList{QStringLiteral("-N"), QStringLiteral("-o"), QStringLiteral("BatchMode=yes"),
                        QStringLiteral("-o"), QStringLiteral("ExitOnForwardFailure=yes"),
                        QStringLiteral("-L"),
                        QStringLiteral("%1:127.0.0.1:%2").arg(port).arg(target.port()),
                        sshd.destination()});
        if (waitUntilAnswers(port, 20)) {
            Route& r = route("ssh -L", port);
            r.local = {ssh->pid()};
            r.far = newSessions(before);
            r.forwarders.push_back(std::move(ssh));
        } else
            print("  ssh -L     did not start\n");
    }
    {
        const quint16 port = freeLoopbackPort();
        const std::vector<pid_t> before = ProcessTreeWatch::childrenOf(sshdRoot);
        auto open = std::make_unique<Child>(
            options.cli,
            QStringList{QStringLiteral("--host"), sshd.destination(), QStringLiteral("--ssh"),
                        sshd.sshPath(), QStringLiteral("open"), QString::number(target.port())},
            cliEnvironment(scratch.filePath(QStringLiteral("ssh-route")), port));
        // Waits for the command's first line of output before probing the port, so the short port
        // timeout does not have to cover opening the connection.
        if (open->line(60) && waitUntilAnswers(port, 10)) {
            Route& r = route("app SSH", port);
            r.local = {open->pid()};
            r.far = newSessions(before);
            r.forwarders.push_back(std::move(open));
        } else
            print("  app SSH    did not open\n");
    }
    QDir().mkpath(scratch.filePath(QStringLiteral("relay")));
    const RelayPeer relay(options.relayService, hostTool,
                          scratch.filePath(QStringLiteral("relay")));
    if (relay.url().isEmpty())
        print("  " + relay.kind().toStdString() + ": " + relay.failure().toStdString() + "\n");
    else
        print("  (relay route through the " + relay.kind().toStdString() + ")\n");
    const QString relayUrl = relay.url();
    const QString token = relay.token();
    {
        const quint16 port = freeLoopbackPort();
        auto proxy = std::make_unique<Child>(
            QCoreApplication::applicationFilePath(),
            QStringList{QStringLiteral("proxy"), relayUrl, token, QString::number(target.port()),
                        QString::number(port)});
        // An empty URL means there is no relay, and testing it first skips both waits.
        if (!relayUrl.isEmpty() && proxy->line() && waitUntilAnswers(port, 10)) {
            Route& r = route("app relay", port);
            r.local = {proxy->pid()};
            // The far side of this route is the relay's process, not an sshd session.
            r.far = {relay.pid()};
            r.forwarders.push_back(std::move(proxy));
        } else
            print("  app relay  did not start\n");
    }

    print("Measuring\n");
    measureRoutes(routes, options);
    // The figures are copied out so that the routes can be dropped before the poll and idle
    // measurements, which then do not share the machine with the forwarders.
    std::vector<Figures> all;
    for (const auto& r : routes)
        all.push_back(r->figures);
    routes.clear();
    print(format("Load average at the end: %.1f\n", loadAverage()));

    printTable(all);
    printCpuPerByte(all);
    if (const Figures* ssh = find(all, "ssh -L"))
        printRatios(all, *ssh);
    printRatios(all, all.front());

    print("\nCost of one status poll (mean of " + std::to_string(options.polls) + ")\n\n");
    // The far side is given as the sshd root process, since the sessions of these polls do not
    // exist yet when the first CPU reading is taken.
    print("- over SSH: " +
          pollCost({QStringLiteral("ssh"), sshd.destination(), sshd.sshPath(), hostTool,
                    QString::number(options.polls)},
                   {sshdRoot}) +
          "\n");
    print("- over the relay: " +
          pollCost({QStringLiteral("relay"), relayUrl, token, QString::number(options.polls)},
                   {relay.pid()}) +
          "\n");

    // Stay NAN with --idle 0 or when a program does not start, which turns the idle targets into
    // "not measured".
    double trayRss = NAN, trayCpu = NAN, appRss = NAN, appCpu = NAN;
    if (options.idleSeconds > 0) {
        print(format("\nIdle for %d s\n\n", options.idleSeconds));
        const QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        print("- bare Qt tray app: " +
              idleCost(QCoreApplication::applicationFilePath(), {QStringLiteral("tray")},
                       options.idleSeconds, environment, &trayRss, &trayCpu) +
              "\n");
        // Without a tray (offscreen) the app shows its panel as a window, which starts its
        // status polling, here over SSH.
        const QProcessEnvironment appEnvironment =
            cliEnvironment(scratch.filePath(QStringLiteral("idle-app")), freeLoopbackPort(),
                           QStringLiteral("host=%1\nsshPath=%2\nhostCommand=%3\n")
                               .arg(sshd.destination(), sshd.sshPath(), hostTool));
        // The log already holds the lines of the poll measurement above, so only the difference
        // belongs to the app. Polls made while the app settles are included.
        const int pollsBefore = lineCount(pollLog);
        // Kept in a variable so that the app has finished before the log is counted again; the
        // operands of + in a single expression have no fixed order.
        const std::string cost =
            idleCost(options.trayApp, {}, options.idleSeconds, appEnvironment, &appRss, &appCpu);
        print("- the app, polling over SSH: " + cost +
              format(", %d polls\n", lineCount(pollLog) - pollsBefore));
    }

    std::vector<Target> targets;
    const Figures* relayRoute = find(all, "app relay");
    const Figures* ssh = find(all, "ssh -L");
    const Figures& direct = all.front();
    // Most bounds are ratios to ssh -L, so the table is printed only when both routes were
    // started.
    if (relayRoute && ssh) {
        const Figures& r = *relayRoute;
        // Units are converted to match the labels: the split-write median goes from microseconds
        // to milliseconds, and the idle CPU from a fraction to a percentage, so 0.004 is checked
        // as 0.4 against 1.0.
        targets = {
            {"relay 1 stream up vs ssh -L", r.up1 / ssh->up1, 1.3, true},
            {"relay 1 stream down vs ssh -L", r.down1 / ssh->down1, 2.5, true},
            {"relay 1 stream up vs direct", r.up1 / direct.up1, 0.4, true},
            {"relay 1 stream down vs direct", r.down1 / direct.down1, 0.4, true},
            {"relay 4 streams up vs 1 stream", r.up4 / r.up1, 2.0, true},
            {"relay 4 streams down vs 1 stream", r.down4 / r.down1, 2.0, true},
            // Half of what the proxy cost when QtWebSockets framed its data: 0.69 of ssh -L.
            {"relay forwarder CPU per byte vs ssh -L", r.localNsPerByte / ssh->localNsPerByte,
             0.34, false},
            {"relay split-write GET p50, ms", r.splitP50 / 1000, 1.0, false},
            {"relay persistent p50 vs ssh -L", r.persistentP50 / ssh->persistentP50, 1.0, false},
            {"relay fresh-connection p50 vs ssh -L", r.freshP50 / ssh->freshP50, 1.1, false},
            {"idle app RSS vs bare tray app", appRss / trayRss, 1.2, false},
            {"idle app CPU, % of a core", appCpu * 100, 1.0, false},
        };
        printTargets(targets);
    }
    // Missed targets are only printed; they do not change the exit status.
    return 0;
}

void usage() {
    print("usage: vek-bench [--size N[K|M|G]] [--rounds N] [--fresh N] [--gets N] [--polls N]\n"
          "                 [--turns N] [--idle SECONDS] [--cli PATH] [--app PATH]\n"
          "                 [--relay-service PATH] [--status-reply FILE]\n"
          "Measures direct loopback, socat, ssh -L, the app's SSH route and its relay route.\n"
          "--size is the bytes of each throughput figure (default 1G); the round trips, fresh\n"
          "connections and GETs are taken in --turns turns across the routes (default 10);\n"
          "--idle 0 skips the idle measurement. The relay route goes through tessik-vek-relay\n"
          "(--relay-service) when it is built, else through the test relay.\n");
}
} // namespace

int main(int argc, char** argv) {
    // The modes are handled before the QCoreApplication below is created, because a process can
    // hold only one application object and each mode receives argc and argv untouched. The
    // benchmark starts itself in the proxy, poll and tray modes.
    const QString mode = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString();
    if (mode == QLatin1String("relay"))
        return runRelay(argc, argv);
    if (mode == QLatin1String("proxy"))
        return runProxy(argc, argv);
    if (mode == QLatin1String("poll"))
        return runPoll(argc, argv);
    if (mode == QLatin1String("poll-interval"))
        return runPollInterval(argc, argv);
    if (mode == QLatin1String("target"))
        return runTarget(argc, argv);
    if (mode == QLatin1String("soak"))
        return runSoak(argc, argv);
    if (mode == QLatin1String("team"))
        return runTeamScale(argc, argv);
    if (mode == QLatin1String("tray"))
        return runBareTray(argc, argv);
    if (mode == QLatin1String("wan"))
        return runWideArea(argc, argv);
    if (mode == QLatin1String("wan-far"))
        return runWideAreaFar(argc, argv);

    QCoreApplication app(argc, argv);
    Options options;
    const QStringList arguments = app.arguments().mid(1);
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        const QString& name = arguments[i];
        // value() gives an empty string past the end. A trailing "--rounds" therefore reads as 0
        // and is refused below, while a trailing path option falls back to its default.
        const QString value = arguments.value(i + 1);
        // Matches one option and steps over its value, so the loop does not take that value for an
        // option. The else-if chain stops at the first match, so the index moves at most once per
        // option.
        const auto takes = [&](const char* option) {
            if (name != QLatin1String(option))
                return false;
            ++i;
            return true;
        };
        if (takes("--size"))
            options.size = parseSize(value);
        else if (takes("--rounds"))
            options.rounds = value.toInt();
        else if (takes("--fresh"))
            options.fresh = value.toInt();
        else if (takes("--gets"))
            options.gets = value.toInt();
        else if (takes("--polls"))
            options.polls = value.toInt();
        else if (takes("--idle"))
            options.idleSeconds = value.toInt();
        else if (takes("--turns"))
            options.blocks = value.toInt();
        else if (takes("--cli"))
            options.cli = value;
        else if (takes("--app"))
            options.trayApp = value;
        else if (takes("--relay-service"))
            options.relayService = value;
        else if (takes("--status-reply"))
            options.statusReply = value;
        else {
            usage();
            // Asking for help is a success; an unknown option is a usage error and exits with 2.
            return name == QLatin1String("--help") ? 0 : 2;
        }
    }
    // Has to come before the tray app's default, which copies this path.
    if (options.cli.isEmpty())
        options.cli = QStringLiteral(VEK_CLI_PATH);
    // Without arguments the same program is the tray app.
    if (options.trayApp.isEmpty())
        options.trayApp = options.cli;
#ifdef VEK_RELAY_SERVICE_PATH
    // Compiled in only when the build defines the path. Otherwise the option stays empty and
    // RelayPeer is given an empty path.
    if (options.relayService.isEmpty())
        options.relayService = QStringLiteral(VEK_RELAY_SERVICE_PATH);
#endif
    if (options.statusReply.isEmpty())
        options.statusReply = QStringLiteral(VEK_TEST_DATA "/status-reply.json");
    // Four bytes is the least that gives each of the four streams one byte. Counts that were not
    // numbers have become 0 and are caught here too. The idle time is not checked, as zero or less
    // simply skips that part.
    if (options.size < 4 || options.rounds < 1 || options.fresh < 1 || options.gets < 1 ||
        options.polls < 1 || options.blocks < 1) {
        usage();
        return 2;
    }
    return runBenchmark(options);
}
