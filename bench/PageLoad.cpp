/*
 * Times HTTP loads over blocking sockets: the page comes over the first connection, then one
 * thread per connection takes assets from a shared counter. Open sockets stay in their slots
 * between loads, so the measured time includes connecting just where a slot is empty. The slots
 * need no lock because the vector is sized before the threads start and each thread uses its own
 * index.
 */
#include "bench/PageLoad.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <sys/time.h>
#include <thread>

namespace pageload {
namespace {
using Clock = std::chrono::steady_clock;

double millisSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::unique_ptr<workload::Socket> open(const std::string& address, uint16_t port) {
    auto socket =
        std::make_unique<workload::Socket>(workload::Socket::connectTo(port, address.c_str()));
    // A route that loses a reply fails the load rather than hanging it.
    const timeval timeout{20, 0};
    ::setsockopt(socket->fd(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    return socket;
}

// The whole body must be read, or its rest would be taken for the head of the next reply on this
// connection. The length expected is the one asked for.
void get(const workload::Socket& socket, size_t bytes, std::vector<char>& buffer) {
    socket.sendAll("GET /" + std::to_string(bytes) + " HTTP/1.1\r\nHost: preview\r\n\r\n");
    const std::string head = socket.readUntil("\r\n\r\n");
    if (head.rfind("HTTP/1.1 200", 0) != 0)
        throw std::runtime_error("no reply to a GET");
    buffer.resize(bytes);
    if (bytes > 0 && !socket.readExactly(buffer.data(), bytes))
        throw std::runtime_error("a reply without its body");
}
} // namespace

Page previewPage() {
    Page page{6000, {}};
    // Together 300000 + 80000 + 70000 = 450000 bytes in 20 assets, besides the page.
    page.assetBytes.insert(page.assetBytes.end(), 2, 150000);
    page.assetBytes.insert(page.assetBytes.end(), 4, 20000);
    page.assetBytes.insert(page.assetBytes.end(), 14, 5000);
    return page;
}

Connections::Connections(std::string address, uint16_t port)
    : m_address(std::move(address))
    , m_port(port) {}

Connections::~Connections() = default;

void Connections::close() {
    m_sockets.clear();
}

workload::Socket& Connections::at(size_t index) {
    // The slot must exist already; load() sees to that.
    if (!m_sockets[index])
        m_sockets[index] = open(m_address, m_port);
    return *m_sockets[index];
}

/// Runs `work(i)` for i in [0, width) on threads of their own, and throws the first failure
/// once all have ended.
template <class Work> void onThreads(int width, Work work) {
    // One entry per thread, so they can write without a lock. An exception that left a thread
    // would end the program, so its text is kept and the one with the lowest index is thrown after
    // the joins.
    std::vector<std::string> failures{size_t(width)};
    std::vector<std::thread> threads;
    for (int i = 0; i < width; ++i)
        threads.emplace_back([&work, &failures, i] {
            try {
                work(size_t(i));
            } catch (const std::exception& error) {
                failures[size_t(i)] = error.what();
            }
        });
    for (std::thread& thread : threads)
        thread.join();
    for (const std::string& failure : failures)
        if (!failure.empty())
            throw std::runtime_error(failure);
}

double load(Connections& connections, const Page& page, int width, bool allAtOnce) {
    // Grows but does not shrink, so a narrower load leaves the further connections open.
    connections.m_sockets.resize(std::max(connections.m_sockets.size(), size_t(width)));
    const auto start = Clock::now();
    if (allAtOnce)
        onThreads(width, [&connections](size_t i) { connections.at(i); });
    std::vector<char> buffer;
    get(connections.at(0), page.pageBytes, buffer);
    std::atomic<size_t> next{0};
    onThreads(width, [&](size_t i) {
        std::vector<char> body;
        // Taking a number and advancing the counter is one atomic step, so no asset is fetched
        // twice. With 20 assets and 6 threads, numbers 0 to 5 go first, the next free thread takes
        // 6, and a thread that draws 20 or more stops.
        for (size_t asset = next++; asset < page.assetBytes.size(); asset = next++)
            get(connections.at(i), page.assetBytes[asset], body);
    });
    return millisSince(start);
}

double freshGet(const std::string& address, uint16_t port, size_t bytes) {
    const auto start = Clock::now();
    std::vector<char> buffer;
    {
        // The inner scope closes the socket before the time is read.
        const auto socket = open(address, port);
        get(*socket, bytes, buffer);
    }
    return millisSince(start);
}

} // namespace pageload
