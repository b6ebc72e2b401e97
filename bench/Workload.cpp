/*
 * Provides a small TCP server and the client measurements that run against it, directly or through
 * a forwarder. The first two bytes of a connection choose what the server does: `E` and a newline
 * echoes, `GE` starts HTTP, `U ` takes an upload of a stated size and `D ` sends a download. One
 * thread accepts, and each connection gets a detached thread of its own. The measuring functions
 * speak the same protocol and throw when a transfer breaks off, whereas answers() turns an
 * exception into false.
 */
#include "bench/Workload.h"

#include "bench/Socket.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace {
using workload::fail;
using workload::setNoDelay;
using workload::Socket;
using Clock = std::chrono::steady_clock;
constexpr size_t kChunk = 256 * 1024;
constexpr size_t kRoundTrip = 100;
// Both ends depend on this: the server sends it for a target that is not a number, and
// splitWriteGets() reads exactly this many bytes without looking at Content-Length.
constexpr size_t kBodySize = 1000;

double microsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

/// The body size a request asks for with a target of digits ("GET /4096 HTTP/1.1"), else
/// kBodySize.
size_t bodySizeFor(const std::string& head) {
    // With no space in the head, npos + 1 wraps to 0, which the final test catches. For "GET /4096
    // HTTP/1.1" the slash is at 4 and the digits end at 9, where the space confirms 4096. At most
    // eight digits are read; a ninth stands where the space should be, so the default applies.
    const size_t slash = head.find(' ') + 1;
    size_t size = 0;
    size_t i = slash + 1;
    for (; i < head.size() && i < slash + 9 && head[i] >= '0' && head[i] <= '9'; ++i)
        size = size * 10 + size_t(head[i] - '0');
    return slash > 0 && head[slash] == '/' && i > slash + 1 && head[i] == ' ' ? size : kBodySize;
}

void serveHttp(const Socket& client, std::string head) {
    std::string body;
    while (!head.empty()) {
        const size_t size = bodySizeFor(head);
        body.assign(size, 'b');
        // Head and body go out in separate sends. Joining them would take away the split write
        // that splitWriteGets() measures.
        client.sendAll("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                       std::to_string(size) + "\r\n\r\n");
        client.sendAll(body);
        head = client.readUntil("\r\n\r\n");
    }
}

void serve(int fd) {
    try {
        const Socket client(fd);
        setNoDelay(fd);
        char first[4];
        if (!client.readExactly(first, 2))
            return;
        if (first[0] == 'E' && first[1] == '\n') {
            std::vector<char> buffer(kChunk);
            for (;;) {
                const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
                if (n <= 0)
                    return;
                client.sendAll(buffer.data(), size_t(n));
            }
        }
        std::string line(first, 2);
        line += client.readUntil("\n");
        if (line.rfind("GE", 0) == 0) {
            serveHttp(client, line + client.readUntil("\r\n\r\n"));
            return;
        }
        // Skips the letter and the space: "U 4096" gives 4096. The recv() calls below read the
        // descriptor directly, so they depend on readUntil() taking nothing past the newline.
        const uint64_t size = std::stoull(line.substr(2));
        std::vector<char> buffer(kChunk, 'x');
        if (line[0] == 'U') {
            for (uint64_t left = size; left > 0;) {
                const ssize_t n = ::recv(fd, buffer.data(), std::min<uint64_t>(left, kChunk), 0);
                if (n <= 0)
                    return;
                left -= uint64_t(n);
            }
            // Sent only after the last byte has arrived, so the client's time covers delivery and
            // not just filling its own send buffer.
            client.sendAll("K", 1);
        } else if (line[0] == 'D') {
            for (uint64_t left = size; left > 0;) {
                const size_t n = size_t(std::min<uint64_t>(left, kChunk));
                client.sendAll(buffer.data(), n);
                left -= n;
            }
            // Let the client read to the end before the close.
            ::shutdown(fd, SHUT_WR);
            while (::recv(fd, buffer.data(), buffer.size(), 0) > 0) {
            }
        }
    } catch (const std::exception&) {
        // A forwarder that drops a connection ends only that connection.
    }
}
} // namespace

// Holds the accepting thread alone. Connection threads are detached, so the destructor does not
// wait for them.
struct WorkloadServer::Threads {
    std::thread acceptor;
};

WorkloadServer::WorkloadServer(const char* listenAddress)
    : m_threads(std::make_unique<Threads>()) {
    // The port is left at 0, so the kernel picks a free one and getsockname() reads it back. The
    // thread starts last, once the socket is listening and the port is known.
    m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    socklen_t length = sizeof address;
    if (m_listener < 0 || ::inet_pton(AF_INET, listenAddress, &address.sin_addr) != 1 || ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(m_listener, 512) != 0 ||
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        fail("workload server");
    m_port = ntohs(address.sin_port);
    m_threads->acceptor = std::thread([this] { acceptLoop(); });
}

// The shutdown wakes the thread blocked in accept4(), whose error ends acceptLoop(). Closing comes
// after the join, so the descriptor number cannot be reused while that thread still uses it.
WorkloadServer::~WorkloadServer() {
    ::shutdown(m_listener, SHUT_RDWR);
    m_threads->acceptor.join();
    ::close(m_listener);
}

void WorkloadServer::acceptLoop() {
    for (;;) {
        const int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            return;
        }
        std::thread(serve, fd).detach();
    }
}

namespace workload {

// Returns millions of bytes per second over all streams, timed from before the first connect until
// the slowest stream ends. The division drops a remainder, and the result counts only what was
// sent: 100 bytes over 3 streams is 33 each, 99 in all. `streams` must be at least 1.
double throughput(uint16_t port, uint64_t total, int streams, bool upload) {
    const uint64_t each = total / uint64_t(streams);
    std::vector<std::thread> threads;
    std::vector<std::string> failures{size_t(streams)};
    const auto start = Clock::now();
    for (int i = 0; i < streams; ++i) {
        threads.emplace_back([&, i] {
            try {
                const Socket socket = Socket::connectTo(port);
                socket.sendAll(std::string(upload ? "U " : "D ") + std::to_string(each) + "\n");
                std::vector<char> buffer(kChunk, 'u');
                if (upload) {
                    for (uint64_t left = each; left > 0;) {
                        const size_t n = size_t(std::min<uint64_t>(left, kChunk));
                        socket.sendAll(buffer.data(), n);
                        left -= n;
                    }
                    char ack;
                    if (!socket.readExactly(&ack, 1))
                        throw std::runtime_error("no acknowledgement");
                } else {
                    for (uint64_t left = each; left > 0;) {
                        const ssize_t n =
                            ::recv(socket.fd(), buffer.data(), std::min<uint64_t>(left, kChunk), 0);
                        if (n <= 0)
                            throw std::runtime_error("download ended early");
                        left -= uint64_t(n);
                    }
                }
            } catch (const std::exception& error) {
                // An exception leaving a thread would end the process, so its text is kept and
                // thrown again after the joins. Each thread writes its own slot, so no lock is
                // needed.
                failures[size_t(i)] = error.what();
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    for (const auto& failure : failures)
        if (!failure.empty())
            throw std::runtime_error(failure);
    const double seconds = microsSince(start) / 1e6;
    return double(each * uint64_t(streams)) / 1e6 / seconds;
}

std::vector<double> persistentRoundTrips(uint16_t port, int count) {
    const Socket socket = Socket::connectTo(port);
    socket.sendAll("E\n");
    char out[kRoundTrip];
    char in[kRoundTrip];
    std::memset(out, 'p', sizeof out);
    std::vector<double> samples;
    // The first trips include the forwarder's own set-up.
    constexpr int kWarmUp = 10;
    for (int i = 0; i < count + kWarmUp; ++i) {
        const auto start = Clock::now();
        socket.sendAll(out, sizeof out);
        if (!socket.readExactly(in, sizeof in))
            throw std::runtime_error("echo ended");
        if (i >= kWarmUp)
            samples.push_back(microsSince(start));
    }
    return samples;
}

std::vector<double> freshRoundTrips(uint16_t port, int count) {
    std::string request = "E\n" + std::string(kRoundTrip, 'f');
    char in[kRoundTrip];
    std::vector<double> samples;
    for (int i = 0; i < count; ++i) {
        const auto start = Clock::now();
        {
            // The inner scope destroys the socket before the clock is read, so that cost is part
            // of the sample along with the connect.
            const Socket socket = Socket::connectTo(port);
            socket.sendAll(request);
            if (!socket.readExactly(in, sizeof in))
                throw std::runtime_error("echo ended");
        }
        samples.push_back(microsSince(start));
    }
    return samples;
}

std::vector<double> splitWriteGets(uint16_t port, int count) {
    const Socket socket = Socket::connectTo(port);
    const std::string request = "GET /asset HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    std::vector<char> body(kBodySize);
    std::vector<double> samples;
    for (int i = 0; i < count + 1; ++i) {
        const auto start = Clock::now();
        socket.sendAll(request);
        const std::string head = socket.readUntil("\r\n\r\n");
        if (head.rfind("HTTP/1.1 200", 0) != 0)
            throw std::runtime_error("bad reply head");
        if (!socket.readExactly(body.data(), body.size()))
            throw std::runtime_error("reply body missing");
        if (i > 0)
            samples.push_back(microsSince(start));
    }
    return samples;
}

// Asks for an echo because a forwarder may accept a connection before its far end is reachable.
// The timeout applies to each receive, not to the connect.
bool answers(uint16_t port, int timeoutMs) {
    try {
        const Socket socket = Socket::connectTo(port);
        timeval timeout{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
        ::setsockopt(socket.fd(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        socket.sendAll("E\nping");
        char in[4];
        return socket.readExactly(in, sizeof in) && std::memcmp(in, "ping", 4) == 0;
    } catch (const std::exception&) {
        return false;
    }
}

// Picks the nearest sample without interpolating. For ten samples and q = 0.9 the index is 8.1 +
// 0.5 cut to 8, the ninth smallest. An empty list gives NaN, and q is expected between 0 and 1.
double quantile(std::vector<double> samples, double q) {
    if (samples.empty())
        return NAN;
    std::sort(samples.begin(), samples.end());
    const size_t index = std::min(samples.size() - 1, size_t(q * double(samples.size() - 1) + 0.5));
    return samples[index];
}
} // namespace workload
