/*
 * Pushes patterned bytes through two HostClient previews at once, one over ssh and one through a
 * relay, and compares what the echo service returns with what was sent. runSoak starts the far
 * ends, then calls soakRound twice: a small round whose aftermath gives the baseline, and the full
 * load, after which descriptor count and resident memory are held against that baseline. In a
 * round each route gets a pump thread, while the calling thread keeps the Qt event loop turning.
 * The threads share the constant Pattern and an atomic counter, and each writes a failure slot of
 * its own.
 */
#include "bench/Soak.h"

#include "bench/Child.h"
#include "bench/FixedRelayRoute.h"
#include "bench/RelayPeer.h"
#include "hostclient/HostClient.h"
#include "tests/support/CoroTest.h"
#include "tests/support/LoopbackSshd.h"
#include "tests/support/TestFiles.h"

#include <QCoreApplication>
#include <QDir>
#include <QTemporaryDir>
#include <QThread>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <random>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {
using Clock = std::chrono::steady_clock;

/// The bytes every connection sends: a long random pattern, entered at an offset of its own.
/// Its length is prime, so a chunk that went missing, twice or out of order shows.
class Pattern {
public:
    Pattern() {
        // The fixed seed gives the same bytes on every run, so a reported position can be compared
        // between runs.
        std::mt19937_64 random(20261218);
        for (auto& byte : m_bytes)
            byte = char(random());
    }
    /// Copies `size` bytes of stream `id` from position `at` to `out`.
    void fill(int id, uint64_t at, char* out, size_t size) const {
        // Neighbouring streams start 7919 bytes apart, wrapped to the pattern: stream 200 starts
        // at 1583800 - 1000003 = 583797. Bytes that crossed over from another connection therefore
        // do not match. matches() must use the same formula as fill().
        uint64_t position = (at + uint64_t(id) * 7919) % kLength;
        while (size > 0) {
            // A copy stops at the end of the pattern and goes on from its start: 10 bytes from
            // position 1000000 are 3 bytes there, then 7 from position 0.
            const size_t run = std::min<size_t>(size, kLength - position);
            std::memcpy(out, m_bytes.data() + position, run);
            out += run;
            size -= run;
            position = 0;
        }
    }
    bool matches(int id, uint64_t at, const char* in, size_t size) const {
        uint64_t position = (at + uint64_t(id) * 7919) % kLength;
        while (size > 0) {
            const size_t run = std::min<size_t>(size, kLength - position);
            if (std::memcmp(in, m_bytes.data() + position, run) != 0)
                return false;
            in += run;
            size -= run;
            position = 0;
        }
        return true;
    }

private:
    static constexpr size_t kLength = 1000003;
    std::vector<char> m_bytes = std::vector<char>(kLength);
};

/// Sends `size` bytes on each of `count` connections to the echo service behind `port`, all
/// at once, and checks every byte that comes back. Returns an empty string or the failure.
std::string pumpEchoes(uint16_t port, int count, uint64_t size, const Pattern& pattern) {
    // sent and received are also the stream positions handed to Pattern, so they must move by
    // exactly what the socket took or gave. An fd of -1 marks a flow that is done.
    struct Flow {
        int fd = -1;
        uint64_t sent = 0;
        uint64_t received = 0;
    };
    std::vector<Flow> flows(static_cast<size_t>(count));
    for (Flow& flow : flows) {
        flow.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Connect and the two-byte head run while the socket still blocks, so neither needs a
        // retry here. The head is not counted in sent or received; the pattern starts after it.
        if (::connect(flow.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::send(flow.fd, "E\n", 2, MSG_NOSIGNAL) != 2)
            return std::string("connect: ") + std::strerror(errno);
        ::fcntl(flow.fd, F_SETFL, O_NONBLOCK);
    }
    std::string failure;
    // One buffer serves both directions of all flows: each chunk is sent or checked before the
    // next use overwrites it.
    std::vector<char> buffer(256 * 1024);
    std::vector<pollfd> waits;
    // The clock is shared: progress on one flow also postpones the timeout for the others.
    auto lastProgress = Clock::now();
    for (;;) {
        waits.clear();
        // Finished flows drop out of waits, so a slot number is not a flow number. Once flow 0 is
        // done, waits[0] belongs to flow 1, and index[0] says so.
        std::vector<int> index;
        for (int i = 0; i < count; ++i) {
            const Flow& flow = flows[size_t(i)];
            if (flow.fd < 0)
                continue;
            // Reading is asked for from the start, because echoes left unread would fill the
            // buffers on the way and stall the sending. Writing is asked for just until all is
            // sent; an idle writable socket would make poll() return at once, over and over.
            short events = POLLIN;
            if (flow.sent < size)
                events |= POLLOUT;
            waits.push_back({flow.fd, events, 0});
            index.push_back(i);
        }
        if (waits.empty())
            break;
        if (Clock::now() - lastProgress > std::chrono::seconds(60)) {
            failure = "no progress for 60 s";
            break;
        }
        if (::poll(waits.data(), waits.size(), 1000) < 0 && errno != EINTR)
            return std::string("poll: ") + std::strerror(errno);
        for (size_t w = 0; w < waits.size() && failure.empty(); ++w) {
            const int id = index[w];
            Flow& flow = flows[size_t(id)];
            if (waits[w].revents & POLLOUT) {
                const size_t chunk = size_t(std::min<uint64_t>(size - flow.sent, 64 * 1024));
                pattern.fill(id, flow.sent, buffer.data(), chunk);
                const ssize_t n = ::send(flow.fd, buffer.data(), chunk, MSG_NOSIGNAL);
                // A short send moves the position by what was taken, and the rest of the chunk is
                // generated again next time. A send that takes nothing is no failure here; a lost
                // connection is reported by the receiving branch.
                if (n > 0) {
                    flow.sent += uint64_t(n);
                    lastProgress = Clock::now();
                }
            }
            // poll() reports POLLHUP and POLLERR unasked. Reading then yields the data still
            // queued, the end of the stream or the error.
            if (waits[w].revents & (POLLIN | POLLHUP | POLLERR)) {
                const ssize_t n = ::recv(flow.fd, buffer.data(), buffer.size(), 0);
                if (n > 0) {
                    // The length is checked as well as the content, since the pattern repeats
                    // without end and surplus bytes could match it.
                    if (flow.received + uint64_t(n) > size ||
                        !pattern.matches(id, flow.received, buffer.data(), size_t(n)))
                        failure = "connection " + std::to_string(id) + ": wrong bytes at " +
                                  std::to_string(flow.received);
                    flow.received += uint64_t(n);
                    lastProgress = Clock::now();
                } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                    failure = "connection " + std::to_string(id) + " ended after " +
                              std::to_string(flow.received) + " bytes";
                }
                // Setting fd to -1 takes the flow out of the next poll and keeps the cleanup below
                // from closing the number a second time.
                if (flow.received == size) {
                    ::close(flow.fd);
                    flow.fd = -1;
                }
            }
        }
        if (!failure.empty())
            break;
    }
    for (Flow& flow : flows)
        if (flow.fd >= 0)
            ::close(flow.fd);
    return failure;
}

int descriptorCount() {
    int count = 0;
    for (const auto& entry :
         QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::NoDotAndDotDot | QDir::AllEntries))
        if (!entry.isEmpty())
            ++count;
    return count;
}

// Trimming first hands free heap pages back to the kernel, so memory the program has already freed
// weighs less in the figure. The result is 0 when the VmRSS line cannot be read.
long rssKiB() {
    ::malloc_trim(0);
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return 0;
}

/// One route of the soak: its own host client and the local port it opens previews on.
struct Route {
    const char* name;
    std::unique_ptr<HostClient> client;
    // Must be the local port the client was configured with, as the pump connects here.
    uint16_t localPort = 0;
};

/// Opens the preview on both routes, pumps `count` echoes of `size` bytes through each at the
/// same time, then stops both. Returns an empty string or the failure.
std::string soakRound(std::vector<Route>& routes, uint16_t target, int count, uint64_t size,
                      const Pattern& pattern, long* peakRss) {
    for (Route& route : routes) {
        const auto opened = runCoro(route.client->open(target), std::chrono::seconds(60));
        if (!opened.succeeded())
            return std::string(route.name) + ": open failed: " + opened.failureText().toStdString();
    }
    // The size does not convert to a string, so the braces select the size constructor and give
    // one empty slot per route. Each thread writes its own slot, and they are read after the
    // joins, so no lock is needed.
    std::vector<std::string> failures{routes.size()};
    std::atomic<int> running{int(routes.size())};
    std::vector<std::thread> threads;
    for (size_t i = 0; i < routes.size(); ++i)
        threads.emplace_back([&, i] {
            failures[i] = pumpEchoes(routes[i].localPort, count, size, pattern);
            --running;
        });
    // The relay proxy lives on this thread's event loop.
    while (running > 0) {
        // This returns early when no events are pending, so memory is sampled between turns
        // throughout the load. Joining the threads right away would stop the loop and starve the
        // relay route.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        *peakRss = std::max(*peakRss, rssKiB());
    }
    for (auto& thread : threads)
        thread.join();
    // Both routes are stopped even after a failed pump; the failures are reported afterwards, the
    // first route's first.
    for (Route& route : routes)
        runCoro(route.client->stop(), std::chrono::seconds(30));
    for (size_t i = 0; i < routes.size(); ++i)
        if (!failures[i].empty())
            return std::string(routes[i].name) + ": " + failures[i];
    return {};
}

/// Lets the event loop run for `duration`, deleting what was handed to deleteLater() too.
void settle(std::chrono::milliseconds duration) {
    // The condition never holds, so the full duration passes. No exec() loop runs in this program,
    // and processEvents() alone does not deliver DeferredDelete, so those events are sent
    // explicitly.
    spinUntil([] { return false; }, duration);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

void say(const std::string& text) {
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
}
} // namespace

int runSoak(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    int count = 200;
    // In bytes, and per connection and route: 200 tunnels of 16 MiB make 3200 MiB each way on one
    // route, 6400 MiB on both.
    uint64_t size = 16ull << 20;
#ifdef VEK_RELAY_SERVICE_PATH
    QString relayService = QStringLiteral(VEK_RELAY_SERVICE_PATH);
#else
    QString relayService;
#endif
    // Skips the program name and the subcommand. The rest is read in pairs; unknown names and a
    // last name without a value are ignored. Text that is no number becomes 0 and ends in the
    // usage message.
    const QStringList arguments = app.arguments().mid(2);
    for (qsizetype i = 0; i + 1 < arguments.size(); i += 2) {
        if (arguments[i] == QLatin1String("--tunnels"))
            count = arguments[i + 1].toInt();
        else if (arguments[i] == QLatin1String("--size"))
            size = arguments[i + 1].toULongLong() << 20;
        else if (arguments[i] == QLatin1String("--relay-service"))
            relayService = arguments[i + 1];
    }
    if (count < 1 || size < 1) {
        std::fputs("usage: vek-bench soak [--tunnels N] [--size MiB]\n", stderr);
        return 2;
    }

    // The far ends run in processes of their own, so that this one holds only the app's side
    // and the clients.
    Child target(QCoreApplication::applicationFilePath(), {QStringLiteral("target")});
    // No line, or one that is no number, gives port 0, which is rejected together with a relay
    // that did not start.
    const uint16_t targetPort = uint16_t(target.line().value_or("0").toUInt());
    LoopbackSshd sshd;
    QString error;
    if (!sshd.start(&error)) {
        std::fprintf(stderr, "loopback sshd: %s\n", qPrintable(error));
        return 1;
    }
    const QString hostTool = sshd.filePath(QStringLiteral("tessik-vek-host"));
    writeExecutable(hostTool, QStringLiteral("#!/bin/sh\necho '{\"ok\":true}'\n"));
    QTemporaryDir scratch;
    const RelayPeer relay(relayService, hostTool, scratch.path());
    if (relay.url().isEmpty() || targetPort == 0) {
        std::fprintf(stderr, "the relay or the echo service did not start: %s\n",
                     qPrintable(relay.failure()));
        return 1;
    }
    say("relay route through the " + relay.kind().toStdString() + "\n");

    const auto noBrowser = [](const QUrl&) {};
    PreviewTimings timings;
    timings.attempts = 100;
    std::vector<Route> routes(2);
    VekConfiguration ssh;
    ssh.host = sshd.destination();
    ssh.sshPath = sshd.sshPath();
    ssh.hostCommand = hostTool;
    ssh.localPort = freeLoopbackPort();
    routes[0] = {"SSH route", std::make_unique<HostClient>(ssh, nullptr, noBrowser, timings),
                 quint16(ssh.localPort)};
    // Same settings as the ssh client but for the local port, as both listen at the same time; the
    // route object passed to HostClient makes the other difference.
    VekConfiguration viaRelay = ssh;
    viaRelay.localPort = freeLoopbackPort();
    const auto relayRoute =
        std::make_shared<FixedRelayRoute>(RelayEndpoint{QUrl(relay.url()), relay.token()});
    routes[1] = {"relay route",
                 std::make_unique<HostClient>(viaRelay, relayRoute, noBrowser, timings),
                 quint16(viaRelay.localPort)};

    const Pattern pattern;
    long peak = 0;
    // A small round first, so that what the libraries set up once is part of the baseline.
    if (const std::string failure = soakRound(routes, targetPort, 4, 1 << 20, pattern, &peak);
        !failure.empty()) {
        say("warm-up failed: " + failure + "\n");
        return 1;
    }
    // Gives the warm-up's connections time to go away before they could be counted into the
    // baseline.
    settle(std::chrono::seconds(2));
    const int baseDescriptors = descriptorCount();
    const long baseRss = rssKiB();
    say("baseline: " + std::to_string(baseDescriptors) + " descriptors, " +
        std::to_string(baseRss / 1024) + " MiB resident\n");

    const auto start = Clock::now();
    say(std::to_string(count) + " tunnels x " + std::to_string(size >> 20) +
        " MiB each way through both routes at once...\n");
    // Drops the warm-up's peak, so the reported one belongs to the full load.
    peak = baseRss;
    const std::string failure = soakRound(routes, targetPort, count, size, pattern, &peak);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!failure.empty()) {
        say("FAILED: " + failure + "\n");
        return 1;
    }
    say("every byte came back unchanged, in " + std::to_string(int(seconds)) + " s; peak " +
        std::to_string(peak / 1024) + " MiB resident\n");

    // Closing sockets and ending ssh take a moment after stop().
    int descriptors = 0;
    // Ends as soon as the count is back at the baseline; otherwise the last count taken within 15
    // s is the one judged below.
    spinUntil(
        [&] {
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            descriptors = descriptorCount();
            return descriptors <= baseDescriptors;
        },
        std::chrono::seconds(15));
    settle(std::chrono::seconds(1));
    const long rss = rssKiB();
    // The larger of 16 MiB and a tenth of the baseline: at 60 MiB the allowance is 16 MiB, at 200
    // MiB it is 20 MiB.
    const long allowanceKiB = std::max(16L * 1024, baseRss / 10);
    say("after stop(): " + std::to_string(descriptors) + " descriptors, " +
        std::to_string(rss / 1024) + " MiB resident\n");
    // Both checks run before the verdict, so one soak can report descriptors and memory together.
    bool passed = true;
    if (descriptors > baseDescriptors) {
        say("FAILED: " + std::to_string(descriptors - baseDescriptors) +
            " descriptors more than at the baseline\n");
        passed = false;
    }
    if (rss > baseRss + allowanceKiB) {
        say("FAILED: resident memory stayed " + std::to_string((rss - baseRss) / 1024) +
            " MiB above the baseline (allowed " + std::to_string(allowanceKiB / 1024) + ")\n");
        passed = false;
    }
    if (passed)
        say("soak passed\n");
    return passed ? 0 : 1;
}
