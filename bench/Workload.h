#pragma once

#include <cstdint>
#include <memory>
#include <vector>

/// The far end of every route: a TCP server (on loopback unless told otherwise) that speaks a
/// tiny protocol chosen by the first line of each connection, and HTTP/1.1 for connections that
/// start with "GET ".
///
///   "U <n>\n"  the client uploads n bytes; the server answers one byte once it has them all.
///   "D <n>\n"  the server sends n bytes.
///   "E\n"      the server echoes everything that follows.
///   "GET ..."  keep-alive HTTP: each request is answered with the head and the body in two
///              separate writes (as many web servers do), 1,000 bytes of body, or N bytes for
///              a target of "/N".
///
/// Sockets have TCP_NODELAY set, so any delay measured comes from what sits in between.
class WorkloadServer {
public:
    /// Listens on `listenAddress` (IPv4, dotted; "0.0.0.0" for every address), any free port.
    explicit WorkloadServer(const char* listenAddress = "127.0.0.1");
    ~WorkloadServer();
    WorkloadServer(const WorkloadServer&) = delete;
    WorkloadServer& operator=(const WorkloadServer&) = delete;

    uint16_t port() const { return m_port; }

private:
    void acceptLoop();

    int m_listener = -1;
    uint16_t m_port = 0;
    struct Threads;
    std::unique_ptr<Threads> m_threads;
};

/// Client side of the workload; every function blocks, throws std::runtime_error on failure
/// and returns seconds (or microseconds for latencies).
namespace workload {
/// Aggregate throughput in MB/s (10^6 bytes) of `total` bytes split over `streams`
/// concurrent connections, uploading or downloading.
double throughput(uint16_t port, uint64_t total, int streams, bool upload);
/// Round trips of 100 bytes on one kept-alive connection, in microseconds each.
std::vector<double> persistentRoundTrips(uint16_t port, int count);
/// Connect, one 100-byte round trip and close, in microseconds each.
std::vector<double> freshRoundTrips(uint16_t port, int count);
/// GET requests on one kept-alive connection to a server that writes head and body
/// separately, in microseconds each.
std::vector<double> splitWriteGets(uint16_t port, int count);
/// Whether a connection to `port` is accepted and echoes a few bytes within `timeoutMs`.
bool answers(uint16_t port, int timeoutMs);

/// The `q` quantile (0..1) of `samples`.
double quantile(std::vector<double> samples, double q);
} // namespace workload
