/*
 * Compares several ways of reaching a web page across a link of adjustable delay, and prints one
 * table per round-trip time and a closing list of verdicts. The near process starts the far one
 * through `ip netns exec` and learns from its first output line where the servers are. For each
 * round-trip time it sets the delay, pings to learn the real figure, builds a new set of routes,
 * measures them and prints them. The delay comes first because the forwarders' own set-up has to
 * cross the delayed link too. A route that fails is skipped from then on, while the others still
 * get their figures.
 */
#include "bench/WideArea.h"

#include "bench/Child.h"
#include "bench/PageLoad.h"
#include "bench/Print.h"
#include "bench/RelayPeer.h"
#include "bench/Workload.h"
#include "tests/support/LoopbackSshd.h"
#include "tests/support/TestFiles.h"

#include <QCoreApplication>
#include <QLocalSocket>
#include <QProcess>
#include <QRegularExpression>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QThread>

#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

namespace {
struct WanOptions {
    QString farNetns;
    QString farAddress;
    QString wire;
    QString relayService;
    std::vector<int> rtts{30, 80};
    int loads = 10;
    int gets = 20;
};

// Reads the arguments as pairs of name and value, so an odd count or an unknown name is refused.
// Text that toInt() cannot read becomes 0, which the final check refuses for --loads and --gets.
bool parse(const QStringList& arguments, WanOptions& options) {
    if (arguments.size() % 2 != 0)
        return false;
    for (qsizetype i = 0; i + 1 < arguments.size(); i += 2) {
        const QString& name = arguments[i];
        const QString& value = arguments[i + 1];
        if (name == QLatin1String("--far-netns"))
            options.farNetns = value;
        else if (name == QLatin1String("--far-address"))
            options.farAddress = value;
        else if (name == QLatin1String("--wire"))
            options.wire = value;
        else if (name == QLatin1String("--relay-service"))
            options.relayService = value;
        else if (name == QLatin1String("--loads"))
            options.loads = value.toInt();
        else if (name == QLatin1String("--gets"))
            options.gets = value.toInt();
        else if (name == QLatin1String("--rtts")) {
            options.rtts.clear();
            for (const QString& rtt : value.split(u','))
                options.rtts.push_back(rtt.toInt());
        } else
            return false;
    }
    return !options.farNetns.isEmpty() && !options.farAddress.isEmpty() &&
           !options.wire.isEmpty() && !options.relayService.isEmpty() && options.loads > 0 &&
           options.gets > 0 && !options.rtts.empty();
}

/// What the far side answers with once it is up.
struct FarSide {
    quint16 pagePort = 0;
    QString sshPath;
    QString destination;
    QString relayUrl;
    QString token;
};

// Takes apart the line that runWideAreaFar() prints. The order of the fields must match its
// printf, and a path with a space in it would give six fields and be refused.
std::optional<FarSide> readFarSide(const QByteArray& line) {
    const QList<QByteArray> fields = line.split(' ');
    if (fields.size() != 5)
        return std::nullopt;
    return FarSide{quint16(fields[0].toUInt()), QString::fromUtf8(fields[1]),
                   QString::fromUtf8(fields[2]), QString::fromUtf8(fields[3]),
                   QString::fromUtf8(fields[4])};
}

/// Sets the wire's delay each way through its management socket.
bool setOneWayDelay(const QString& wire, int milliseconds) {
    QLocalSocket socket;
    socket.connectToServer(wire);
    if (!socket.waitForConnected(2000))
        return false;
    socket.write(QByteArray("delay ") + QByteArray::number(milliseconds) + '\n');
    QByteArray answer;
    // The reply may come in pieces, so they are gathered until the word appears or two seconds
    // pass with nothing new.
    while (!answer.contains("Success") && socket.waitForReadyRead(2000))
        answer += socket.readAll();
    return answer.contains("1000 Success");
}

/// Minimum, mean and maximum of ten pings, in milliseconds, after one that finds the far side's
/// hardware address.
std::optional<std::vector<double>> ping(const QString& address) {
    QString summary;
    for (const char* count : {"1", "10"}) {
        QProcess ping;
        ping.start(QStringLiteral("ping"),
                   {QStringLiteral("-q"), QStringLiteral("-c"), QString::fromLatin1(count),
                    QStringLiteral("-i"), QStringLiteral("0.2"), address});
        if (!ping.waitForFinished(20000) || ping.exitCode() != 0)
            return std::nullopt;
        summary = QString::fromLatin1(ping.readAllStandardOutput());
    }
    // From a summary such as `rtt min/avg/max/mdev = 30.1/30.4/31.0/0.2 ms` this captures 30.1,
    // 30.4 and 31.0.
    static const QRegularExpression rtt(QStringLiteral("= ([0-9.]+)/([0-9.]+)/([0-9.]+)/"));
    const auto match = rtt.match(summary);
    if (!match.hasMatch())
        return std::nullopt;
    return std::vector<double>{match.captured(1).toDouble(), match.captured(2).toDouble(),
                               match.captured(3).toDouble()};
}

// Each second stands for ten tries with a pause of 100 ms after a failed one, so 30 gives up to
// 300 tries. The time the tries themselves take comes on top.
bool answersWithin(quint16 port, int seconds) {
    for (int i = 0; i < seconds * 10; ++i) {
        if (workload::answers(port, 2000))
            return true;
        QThread::msleep(100);
    }
    return false;
}

/// One way to the preview: where a browser connects, what forwards it, and its figures.
struct Route {
    std::string name;
    std::string address;
    quint16 port = 0;
    /// Starts the forwarder anew, as opening the preview does; "" once it listens.
    std::function<std::string(Route&)> start;
    std::unique_ptr<Child> forwarder;
    std::vector<double> cold, warm, fresh;
    // Empty while the route works. Once it is set, measureRoutes() skips the route and
    // printRoutes() adds the text to its row.
    std::string failure;
};

Route makeRoute(const char* name, const std::string& address, quint16 port) {
    Route route;
    route.name = name;
    route.address = address;
    route.port = port;
    return route;
}

// Returns the routes in table order. A forwarder that does not start still gets its route, with
// the failure set, so that its row appears. The Route objects move as the vector grows, so `start`
// must take the route as an argument and capture copies of everything else.
std::vector<Route> startRoutes(const FarSide& far, const WanOptions& options) {
    std::vector<Route> routes;
    routes.push_back(makeRoute("direct", options.farAddress.toStdString(), far.pagePort));
    // A forwarder on this side's loopback; `saysSo` when it prints a line once it listens.
    // `anew`: started again before each cold load, as the app starts its proxy when it opens
    // a preview, and waits for the first GET that answers.
    const auto forwarded = [&](const char* name, const QString& program,
                               const QStringList& arguments, quint16 port, bool saysSo, bool anew) {
        routes.push_back(makeRoute(name, "127.0.0.1", port));
        Route& entry = routes.back();
        entry.start = [program, arguments, port, saysSo](Route& entry) -> std::string {
            // The old child must be destroyed before the new one is created for the same port.
            // Assigning alone would create the new one first.
            entry.forwarder.reset();
            entry.forwarder = std::make_unique<Child>(program, arguments);
            // A program that announces itself first gets 30 seconds for its line; then an echo
            // must come back through the port. The far page server sends that echo, so it shows
            // that the whole path works and not just that something listens.
            if ((saysSo && !entry.forwarder->line(30)) || !answersWithin(port, 30))
                return "did not start";
            return {};
        };
        entry.failure = entry.start(entry);
        // An empty `start` is how measureRoutes() tells a route that stays up from one to restart
        // before each cold load.
        if (!anew)
            entry.start = nullptr;
    };
    const quint16 sshPort = freeLoopbackPort();
    forwarded("ssh -L", far.sshPath,
              {QStringLiteral("-N"), QStringLiteral("-o"), QStringLiteral("BatchMode=yes"),
               QStringLiteral("-o"), QStringLiteral("ExitOnForwardFailure=yes"),
               QStringLiteral("-L"),
               QStringLiteral("%1:127.0.0.1:%2").arg(sshPort).arg(far.pagePort), far.destination},
              sshPort, false, false);
    // The app's local proxy as the app runs it, with its spare tunnels, and without them.
    for (const bool spares : {true, false}) {
        const quint16 port = freeLoopbackPort();
        QStringList arguments{QStringLiteral("proxy"), far.relayUrl, far.token,
                              QString::number(far.pagePort), QString::number(port)};
        if (!spares)
            arguments << QStringLiteral("0");
        forwarded(spares ? "app relay" : "relay, no spares",
                  QCoreApplication::applicationFilePath(), arguments, port, true, true);
    }
    return routes;
}

// Fills the sample lists in passes: a warm-up, cold and warm loads, then fresh GETs. Each round
// visits the routes in turn instead of finishing one first, so a slow drift of the machine or the
// link touches them alike.
void measureRoutes(std::vector<Route>& routes, const WanOptions& options) {
    const pageload::Page page = pageload::previewPage();
    // Runs a step on each route that still works. An exception marks that route as failed and lets
    // the round go on; samples already taken are kept.
    const auto each = [&](const auto& step) {
        for (Route& route : routes) {
            if (!route.failure.empty())
                continue;
            try {
                step(route);
            } catch (const std::exception& error) {
                route.failure = error.what();
            }
        }
    };
    // The first load of the routes that stay up pays for one-time set-up (the ssh channel's
    // first use, ARP): `ssh -L` is measured warm, as the app's shared SSH connection is.
    each([&](Route& route) {
        if (route.start)
            return;
        pageload::Connections connections(route.address, route.port);
        pageload::load(connections, page);
    });
    QThread::sleep(1);
    // Each cold load right after the preview was opened, as a browser loads it then: the
    // app's proxy started anew, the first GET that answers (the app's wait for the preview),
    // and at once all six connections.
    for (int i = 0; i < options.loads; ++i) {
        each([&](Route& route) {
            if (route.start) {
                route.failure = route.start(route);
                if (!route.failure.empty())
                    return;
            }
            pageload::Connections connections(route.address, route.port);
            route.cold.push_back(pageload::load(connections, page, 6, true));
            QThread::msleep(100);
            route.warm.push_back(pageload::load(connections, page));
            connections.close();
        });
        print(".");
    }
    // Time for the proxy to open its spares again after the last visit.
    QThread::msleep(500);
    print("\n");
    // Spaced out, so that each fresh GET finds the proxy's spares opened again.
    for (int i = 0; i < options.gets; ++i) {
        each([&](Route& route) {
            route.fresh.push_back(pageload::freshGet(route.address, route.port));
        });
        QThread::msleep(500);
    }
}

std::string cell(double value, const char* pattern = "%.1f") {
    return std::isnan(value) ? std::string("-") : format(pattern, value);
}

std::string pair(const std::vector<double>& samples) {
    return cell(workload::quantile(samples, 0.5)) + " / " + cell(workload::quantile(samples, 0.9));
}

double median(const std::vector<double>& samples) {
    return workload::quantile(samples, 0.5);
}

/// The figures of one round-trip time, and the relay route's cold load against `ssh -L`.
double printRoutes(const std::vector<Route>& routes, double rtt) {
    // Stays null when `ssh -L` failed; the ratios then print as dashes and the returned value
    // stays NaN.
    const Route* ssh = nullptr;
    for (const Route& route : routes)
        if (route.name == "ssh -L" && route.failure.empty())
            ssh = &route;
    print("\n| route | cold load p50 / p90 ms | warm load p50 / p90 ms | fresh GET p50 / p90 ms | "
          "fresh GET in round trips | cold vs ssh -L | warm vs ssh -L | fresh GET vs ssh -L |\n"
          "|---|---|---|---|---|---|---|---|\n");
    double relayCold = NAN;
    for (const Route& route : routes) {
        // The pointer to member lets one function serve all three sample lists. Medians of 150 and
        // 200 ms give 0.75, and a value below 1 means faster than `ssh -L`.
        const auto ratio = [&](const std::vector<double> Route::*figure) {
            return ssh ? cell(median(route.*figure) / median(ssh->*figure), "%.2f") : "-";
        };
        // A failed route keeps its row, with the figures from before the failure and then the
        // reason. A median GET of 62 ms over a measured round trip of 31 ms shows as 2.0 round
        // trips.
        print(format("| %s | %s | %s | %s | %s | %s | %s | %s |", route.name.c_str(),
                     pair(route.cold).c_str(), pair(route.warm).c_str(), pair(route.fresh).c_str(),
                     cell(median(route.fresh) / rtt).c_str(), ratio(&Route::cold).c_str(),
                     ratio(&Route::warm).c_str(), ratio(&Route::fresh).c_str()));
        print(route.failure.empty() ? "\n" : " failed: " + route.failure + "\n");
        if (route.name == "app relay" && ssh)
            relayCold = median(route.cold) / median(ssh->cold);
    }
    return relayCold;
}

// Returns 1 when the far side does not start, the delay cannot be set or the pings fail, and 0
// once the tables are printed, whether or not the bound is met. `farSide` has to outlive the
// routes, which lead to its servers.
int measureAll(const WanOptions& options) {
    QTemporaryDir scratch;
    Child farSide(QStringLiteral("ip"),
                  {QStringLiteral("netns"), QStringLiteral("exec"), options.farNetns,
                   QCoreApplication::applicationFilePath(), QStringLiteral("wan-far"),
                   options.farAddress, options.relayService});
    const auto line = farSide.line(120);
    const std::optional<FarSide> far = line ? readFarSide(*line) : std::nullopt;
    if (!far) {
        print("the far side did not start\n");
        return 1;
    }
    const pageload::Page page = pageload::previewPage();
    size_t bytes = page.pageBytes;
    for (const size_t asset : page.assetBytes)
        bytes += asset;
    print(format("Machine: %s, %s, %d cores\n", QSysInfo::prettyProductName().toUtf8().constData(),
                 QSysInfo::kernelVersion().toUtf8().constData(), QThread::idealThreadCount()));
    print(format("A page of %zu bytes and %zu assets, %zu bytes in all, over 6 connections; %d "
                 "cold loads (all 6 connections opened at once; the app's proxy started anew "
                 "before each, and the load right after its first answer; ssh -L kept up and "
                 "warmed) and warm loads and %d fresh GETs of 1000 bytes, 500 ms apart, per "
                 "route\n",
                 page.pageBytes, page.assetBytes.size(), bytes, options.loads, options.gets));
    std::vector<std::string> verdicts;
    for (const int rtt : options.rtts) {
        if (!setOneWayDelay(options.wire, rtt / 2)) {
            print("the wire's delay could not be set\n");
            return 1;
        }
        const auto measured = ping(options.farAddress);
        if (!measured) {
            print("the far side does not answer pings\n");
            return 1;
        }
        print(format("\nRound-trip time %d ms (the wire delays %d ms each way); ping min / avg / "
                     "max %.2f / %.2f / %.2f ms\n",
                     rtt, rtt / 2, (*measured)[0], (*measured)[1], (*measured)[2]));
        // Declared inside the loop, so the forwarders of one round-trip time are destroyed before
        // the delay changes for the next.
        std::vector<Route> routes = startRoutes(*far, options);
        measureRoutes(routes, options);
        const double ratio = printRoutes(routes, (*measured)[1]);
        // NaN has to be tested first: comparing it with 1.0 gives false, which would read as
        // "missed".
        verdicts.push_back(format("- relay route's cold page load against ssh -L at %d ms: %s "
                                  "(bound 1.00): %s\n",
                                  rtt, cell(ratio, "%.2f").c_str(),
                                  std::isnan(ratio) ? "not measured"
                                  : ratio <= 1.0    ? "met"
                                                    : "missed"));
    }
    print("\nTargets\n\n");
    for (const std::string& verdict : verdicts)
        print(verdict);
    return 0;
}
} // namespace

int runWideArea(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    WanOptions options;
    if (!parse(app.arguments().mid(2), options)) {
        std::fputs("usage: vek-bench wan --far-netns NAME --far-address ADDRESS --wire SOCKET "
                   "--relay-service PATH [--rtts 30,80] [--loads 10] [--gets 20]\n",
                   stderr);
        return 2;
    }
    return measureAll(options);
}

// Brings up the page server, sshd and relay in turn and prints the line only after all three,
// because the near side takes it as the sign that they can be used.
int runWideAreaFar(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList arguments = app.arguments().mid(2);
    if (arguments.size() != 2) {
        std::fputs("usage: vek-bench wan-far ADDRESS RELAY_SERVICE\n", stderr);
        return 2;
    }
    const QString& address = arguments[0];
    // Every address is needed: the direct route comes in on ADDRESS, while the ssh forward
    // connects to the loopback of this side.
    WorkloadServer page("0.0.0.0");
    LoopbackSshd sshd(address);
    QString error;
    if (!sshd.start(&error)) {
        std::fprintf(stderr, "sshd: %s\n", qPrintable(error));
        return 1;
    }
    QTemporaryDir scratch;
    // No host commands go through this relay: only tunnels.
    const RelayPeer relay(arguments[1], QStringLiteral("/bin/true"), scratch.path(), address);
    if (relay.url().isEmpty()) {
        std::fprintf(stderr, "relay: %s\n", qPrintable(relay.failure()));
        return 1;
    }
    std::printf("%u %s %s %s %s\n", unsigned(page.port()), qPrintable(sshd.sshPath()),
                qPrintable(sshd.destination()), qPrintable(relay.url()), qPrintable(relay.token()));
    // Output to a pipe is held in a buffer, so without the flush the near side would wait for a
    // line that never left this process.
    std::fflush(stdout);
    // Until the near side closes our input.
    char buffer[256];
    while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
    }
    return 0;
}
