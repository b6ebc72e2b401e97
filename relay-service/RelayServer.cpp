#include "relay-service/RelayServer.h"

#include "relay-service/AsyncWait.h"
#include "relay-service/RelayControl.h"
#include "relay-service/ServerContext.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <atomic>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

namespace {
constexpr std::size_t kMaxHeader = 8 * 1024;
constexpr std::size_t kMaxBody = 16 * 1024;

std::string_view pathOf(std::string_view target) {
    return target.substr(0, target.find('?'));
}

/// The credential of "Authorization: Bearer CREDENTIAL", or an empty string.
std::string bearerCredential(const HttpRequest& request) {
    const std::string_view header = request[http::field::authorization];
    if (header.size() < 7 || !beast::iequals(header.substr(0, 7), "bearer "))
        return {};
    std::string_view credential = header.substr(7);
    while (!credential.empty() && credential.front() == ' ')
        credential.remove_prefix(1);
    while (!credential.empty() && credential.back() == ' ')
        credential.remove_suffix(1);
    if (credential.size() > 512)
        return {};
    return std::string(credential);
}

/// The device behind the request's credential, or nullopt (refused, and logged).
template <class Stream>
asio::awaitable<std::optional<RelayStore::Identity>>
authenticateUpgrade(Stream& stream, const HttpRequest& request, ServerContext& context,
                    const std::string& what, const std::string& peer) {
    const std::string credential = bearerCredential(request);
    std::optional<RelayStore::Identity> identity;
    if (!credential.empty())
        identity = context.store.authenticate(credential, ServerContext::now());
    if (!identity) {
        context.log.refusal(what + " from " + peer + ": refused 401 (" +
                            (credential.empty() ? "no credential" : "unknown or revoked device") +
                            ")");
        co_await refuse(stream, request, http::status::unauthorized,
                        "A valid device credential is needed.", "Bearer");
        co_return std::nullopt;
    }
    if (!identity->lastSeenProblem.empty())
        context.log.line("device " + std::to_string(identity->deviceId) +
                         ": last seen not recorded (" + identity->lastSeenProblem + ")");
    co_return identity;
}

/// A connection's place among those that wait for a credential. The flag tells an eviction
/// posted from another thread whether the connection still waits.
struct WaitingPlace {
    std::optional<ConnectionLimits::Ticket> ticket;
    std::shared_ptr<bool> waiting = std::make_shared<bool>(true);

    void release() {
        *waiting = false;
        if (ticket)
            ticket->release();
    }
    WaitingPlace() = default;
    WaitingPlace(const WaitingPlace&) = delete;
    WaitingPlace& operator=(const WaitingPlace&) = delete;
    ~WaitingPlace() { *waiting = false; }
};

/// Serves one connection: HTTP requests until it closes, or one WebSocket upgrade. Until a
/// device has shown its credential the connection holds its `place`.
template <class Stream>
asio::awaitable<void> serveHttp(Stream stream, ServerContext& context, std::string peer,
                                WaitingPlace& place) {
    beast::flat_buffer buffer;
    for (;;) {
        http::request_parser<http::string_body> parser;
        parser.header_limit(kMaxHeader);
        parser.body_limit(kMaxBody);
        beast::get_lowest_layer(stream).expires_after(context.config.headerTimeout);
        boost::system::error_code ec;
        co_await http::async_read(stream, buffer, parser,
                                  asio::redirect_error(asio::use_awaitable, ec));
        if (ec)
            co_return; // closed, timed out, or not HTTP: nothing to answer
        HttpRequest request = parser.release();
        const std::string_view path = pathOf(request.target());

        if (path == "/v1/invitations/redeem") {
            if (!co_await serveRedeem(stream, request, context, peer))
                co_return;
            continue;
        }
        const bool rpc = path == "/v1/rpc";
        if (!rpc && path != "/v1/tunnel") {
            context.log.refusal("request from " + peer + ": refused 404 (" +
                                std::string(path.substr(0, 80)) + ")");
            co_await refuse(stream, request, http::status::not_found, "Not found.");
            co_return;
        }
        if (!beast::websocket::is_upgrade(request)) {
            context.log.refusal(std::string(path) + " from " + peer +
                                ": refused 426 (not a WebSocket upgrade)");
            co_await refuse(stream, request, http::status::upgrade_required,
                            "This path takes a WebSocket.");
            co_return;
        }
        const auto identity =
            co_await authenticateUpgrade(stream, request, context, rpc ? "rpc" : "tunnel", peer);
        if (!identity)
            co_return;
        if (context.stopping) {
            co_await refuse(stream, request, http::status::service_unavailable,
                            "The relay is shutting down.");
            co_return;
        }
        place.release(); // from here on the device's own limits apply
        DeviceRequest device{*identity, peer};
        if (rpc)
            co_await serveRpc(std::move(stream), std::move(request), context, std::move(device));
        else
            co_await serveTunnel(std::move(stream), std::move(request), context, std::move(device));
        co_return;
    }
}

/// Ends a waiting connection from another thread: on its own executor, and only while it
/// still waits, so that its descriptor is still the one it was given.
ConnectionLimits::Evict evictor(tcp::socket& socket, std::shared_ptr<bool> waiting) {
    return [executor = socket.get_executor(), fd = socket.native_handle(), waiting] {
        asio::post(executor, [fd, waiting] {
            if (*waiting)
                ::shutdown(fd, SHUT_RDWR);
        });
    };
}

asio::awaitable<void> serveConnection(tcp::socket socket, ServerContext& context,
                                      asio::ssl::context* tls) {
    boost::system::error_code ec;
    socket.set_option(tcp::no_delay(true), ec);
    const auto remote = socket.remote_endpoint(ec);
    const std::string peer = ec ? std::string("?") : remote.address().to_string();
    // Declared before the streams, so that it ends after them: an eviction posted meanwhile
    // finds the flag still set only while the descriptor is this connection's.
    WaitingPlace place;
    place.ticket = context.connections.admit(peer, !context.config.trustsProxy(peer),
                                             evictor(socket, place.waiting), context.waitingRoom());

    if (!tls) {
        co_await serveHttp(PlainStream(std::move(socket)), context, peer, place);
        co_return;
    }
    TlsStream stream(PlainStream(std::move(socket)), *tls);
    beast::get_lowest_layer(stream).expires_after(context.config.headerTimeout);
    co_await stream.async_handshake(asio::ssl::stream_base::server,
                                    asio::redirect_error(asio::use_awaitable, ec));
    if (ec)
        co_return;
    co_await serveHttp(std::move(stream), context, peer, place);
}

/// Connections open on each event loop.
using LoopLoads = std::vector<std::atomic<int>>;

/// Gives back, when it goes, the place a connection was counted in on its event loop.
struct LoopPlace {
    std::atomic<int>& open;
    ~LoopPlace() { --open; }
};

/// Serves one connection; a failure of the state (a full disk, say) ends only it, in the log.
/// `open` counts it on its event loop until it ends.
asio::awaitable<void> serveGuarded(tcp::socket socket, ServerContext& context,
                                   asio::ssl::context* tls, std::atomic<int>& open) {
    const LoopPlace place{open};
    try {
        co_await serveConnection(std::move(socket), context, tls);
    } catch (const std::exception& error) {
        context.log.line(std::string("request failed: ") + error.what());
    }
}

/// Deals each accepted connection to the event loop that serves the fewest (the first of
/// those), so that each connection's events stay on one thread and tunnels that stream at once
/// spread over the threads. Dealt in turn, two busy tunnels would share a thread whenever idle
/// ones (a device's spare tunnels) had taken the turns between them.
asio::awaitable<void> acceptLoop(tcp::acceptor& acceptor, ServerContext& context,
                                 asio::ssl::context* tls,
                                 const std::vector<std::unique_ptr<asio::io_context>>& loops,
                                 LoopLoads& loads) {
    for (;;) {
        std::size_t next = 0;
        for (std::size_t i = 1; i < loops.size(); ++i)
            if (loads[i] < loads[next])
                next = i;
        boost::system::error_code ec;
        tcp::socket socket = co_await acceptor.async_accept(
            *loops[next], asio::redirect_error(asio::use_awaitable, ec));
        if (ec == asio::error::operation_aborted || !acceptor.is_open())
            co_return;
        if (ec) {
            // Out of descriptors and the like: wait a moment rather than spin.
            co_await sleepFor(std::chrono::milliseconds(50));
            continue;
        }
        const auto executor = socket.get_executor();
        // Counted here rather than when it starts, so that a burst of connections spreads too.
        ++loads[next];
        asio::co_spawn(executor, serveGuarded(std::move(socket), context, tls, loads[next]),
                       asio::detached);
    }
}

/// Ends the sessions of revoked devices. `revoke` runs as a process of its own, so this
/// looks a few times a second whether the file changed, and only then at the devices.
asio::awaitable<void> watchRevocations(ServerContext& context) {
    std::optional<std::int64_t> seen;
    while (!context.stopping) {
        co_await sleepFor(std::chrono::milliseconds(250));
        try {
            // Revocations the disk did not take are written as soon as it does.
            if (context.store.heldRevocations() > 0 &&
                context.store.saveHeldRevocations(ServerContext::now()) == 0)
                context.log.line("the revocations held in memory are saved");
            const std::int64_t version = context.store.dataVersion();
            if (version == seen)
                continue;
            seen = version;
            for (const std::int64_t device : context.sessions.devices())
                if (context.store.isRevoked(device))
                    context.sessions.endDevice(device, SessionRegistry::EndReason::Revoked);
        } catch (const std::exception& error) {
            seen.reset();
            context.log.line(std::string("cannot read the device list: ") + error.what());
        }
    }
}

/// Gives the memory of a flood back to the system once it is over: when the connections that
/// wait for a credential, with the tunnels, fall back to a fraction of their peak since the
/// last time, at most every few seconds. The allocator keeps what was freed for reuse
/// otherwise, and a flood would leave it all behind.
asio::awaitable<void> giveMemoryBack(ServerContext& context) {
    constexpr std::size_t kFlood = 64;
    constexpr auto kAtMostEvery = std::chrono::seconds(5);
    std::size_t peak = 0;
    auto lastTrim = std::chrono::steady_clock::now() - kAtMostEvery;
    while (!context.stopping && co_await sleepFor(std::chrono::seconds(1))) {
        const std::size_t tunnels = context.sessions.size(SessionRegistry::Kind::Tunnel);
        const std::size_t waiting = context.connections.size() + tunnels;
        peak = std::max(peak, context.connections.takePeak() + tunnels);
        const auto now = std::chrono::steady_clock::now();
        if (peak - waiting >= kFlood && waiting <= peak / 4 && now - lastTrim >= kAtMostEvery) {
            ::malloc_trim(0);
            lastTrim = now;
            peak = waiting;
        }
    }
}

/// Raises the soft limit of open files to the hard one; returns the limit in force.
std::size_t descriptorLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 1024;
    if (limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 1 << 20);
        setrlimit(RLIMIT_NOFILE, &limit);
        getrlimit(RLIMIT_NOFILE, &limit);
    }
    return static_cast<std::size_t>(std::min<rlim_t>(limit.rlim_cur, 1 << 20));
}

std::optional<asio::ssl::context> tlsContext(const RelayConfig& config) {
    if (!config.usesTls())
        return std::nullopt;
    std::optional<asio::ssl::context> tls(std::in_place, asio::ssl::context::tls_server);
    tls->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                     asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                     asio::ssl::context::no_tlsv1_1);
    // A connection that waits (a stalled handshake, an idle tunnel) keeps no read and write
    // buffers of its own meanwhile.
    SSL_CTX_set_mode(tls->native_handle(), SSL_MODE_RELEASE_BUFFERS);
    try {
        tls->use_certificate_chain_file(config.tlsCertificate);
        tls->use_private_key_file(config.tlsKey, asio::ssl::context::pem);
    } catch (const boost::system::system_error& error) {
        throw std::runtime_error("Cannot load the TLS certificate or key: " +
                                 std::string(error.what()));
    }
    return tls;
}

void listen(tcp::acceptor& acceptor, const RelayConfig& config) {
    const tcp::endpoint endpoint(asio::ip::make_address(config.listenAddress), config.listenPort);
    try {
        acceptor.open(endpoint.protocol());
        acceptor.set_option(tcp::acceptor::reuse_address(true));
        acceptor.bind(endpoint);
        acceptor.listen(asio::socket_base::max_listen_connections);
    } catch (const boost::system::system_error& error) {
        throw std::runtime_error("Cannot listen on " + config.listenAddress + ":" +
                                 std::to_string(config.listenPort) + ": " + error.code().message());
    }
}
} // namespace

bool ServerContext::isOwnPort(long port) const {
    if (port != ownPort)
        return false;
    boost::system::error_code ec;
    const auto preview = asio::ip::make_address(config.previewHost, ec);
    const auto listening = asio::ip::make_address(config.listenAddress, ec);
    return preview.is_loopback() || preview.is_unspecified() || listening.is_unspecified() ||
           preview == listening;
}

template <class Stream>
asio::awaitable<void> refuse(Stream& stream, const HttpRequest& request, http::status status,
                             std::string text, std::string wwwAuthenticate) {
    http::response<http::string_body> response{status, request.version()};
    response.set(http::field::server, "tessik-vek-relay");
    response.set(http::field::content_type, "text/plain; charset=utf-8");
    if (!wwwAuthenticate.empty())
        response.set(http::field::www_authenticate, wwwAuthenticate);
    response.keep_alive(false);
    response.body() = std::move(text) + "\n";
    response.prepare_payload();
    beast::get_lowest_layer(stream).expires_after(kWriteTimeout);
    boost::system::error_code ec;
    co_await http::async_write(stream, response, asio::redirect_error(asio::use_awaitable, ec));
    beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_send, ec);
}

template asio::awaitable<void> refuse<PlainStream>(PlainStream&, const HttpRequest&, http::status,
                                                   std::string, std::string);
template asio::awaitable<void> refuse<TlsStream>(TlsStream&, const HttpRequest&, http::status,
                                                 std::string, std::string);

ListeningSocket ListeningSocket::open(const RelayConfig& config) {
    asio::io_context scratch(1);
    tcp::acceptor acceptor(scratch);
    listen(acceptor, config);
    const bool v6 = acceptor.local_endpoint().address().is_v6();
    return ListeningSocket(acceptor.release(), v6);
}

ListeningSocket::ListeningSocket(int descriptor, bool v6)
    : m_descriptor(descriptor)
    , m_v6(v6) {}

ListeningSocket::ListeningSocket(ListeningSocket&& other) noexcept
    : m_descriptor(other.release())
    , m_v6(other.m_v6) {}

ListeningSocket::~ListeningSocket() {
    if (m_descriptor >= 0)
        ::close(m_descriptor);
}

int ListeningSocket::release() {
    return std::exchange(m_descriptor, -1);
}

RelayServer::RelayServer(const RelayConfig& config, RelayStore& store, RelayLog& log)
    : m_config(config)
    , m_store(store)
    , m_log(log) {}

void RelayServer::run(ListeningSocket socket) {
    // The context and TLS settings outlive the event loops, whose destruction ends the
    // connections still open.
    ServerContext context(m_config, m_store, m_log, descriptorLimit());
    std::optional<asio::ssl::context> tls = tlsContext(m_config);

    // The counts outlive the loops, whose destruction ends the connections that hold them.
    LoopLoads loads(std::size_t(m_config.threads));
    std::vector<std::unique_ptr<asio::io_context>> loops;
    for (int i = 0; i < m_config.threads; ++i)
        loops.push_back(std::make_unique<asio::io_context>(1));
    asio::io_context& first = *loops.front();
    const bool v6 = socket.isV6();
    tcp::acceptor acceptor(first, v6 ? tcp::v6() : tcp::v4(), socket.release());
    const auto bound = acceptor.local_endpoint();
    context.ownPort = bound.port();
    std::string host = bound.address().to_string();
    if (bound.address().is_v6())
        host = "[" + host + "]";
    m_log.line(std::string("listening on ") + (tls ? "https://" : "http://") + host + ":" +
               std::to_string(bound.port()));
    if (!tls && !bound.address().is_loopback())
        m_log.line("warning: plain HTTP on a public address carries credentials unencrypted; "
                   "set tlsCertificate and tlsKey, or listen on 127.0.0.1 behind a TLS proxy");

    asio::co_spawn(first, acceptLoop(acceptor, context, tls ? &*tls : nullptr, loops, loads),
                   asio::detached);
    asio::co_spawn(first, watchRevocations(context), asio::detached);
    asio::co_spawn(first, giveMemoryBack(context), asio::detached);
    const auto control = relay_control::serve(first, context, m_config.stateDirectory);

    asio::signal_set signals(first, SIGTERM, SIGINT);
    asio::steady_timer drainTimer(first);
    std::chrono::steady_clock::time_point deadline;
    std::function<void()> waitForQuiet = [&] {
        if ((context.rpcInFlight == 0 &&
             context.sessions.size(SessionRegistry::Kind::Tunnel) == 0) ||
            std::chrono::steady_clock::now() > deadline) {
            for (const auto& loop : loops)
                loop->stop();
            return;
        }
        drainTimer.expires_after(std::chrono::milliseconds(20));
        drainTimer.async_wait([&](const boost::system::error_code&) { waitForQuiet(); });
    };
    signals.async_wait([&](const boost::system::error_code& ec, int signal) {
        if (ec)
            return;
        m_log.line(std::string("stopping on ") + (signal == SIGTERM ? "SIGTERM" : "SIGINT"));
        context.stopping = true;
        boost::system::error_code ignored;
        acceptor.close(ignored);
        context.sessions.endAll(SessionRegistry::EndReason::ShuttingDown);
        // Commands under way may finish; the tunnels get a moment for their close.
        deadline =
            std::chrono::steady_clock::now() + m_config.hostTimeout + std::chrono::seconds(1);
        waitForQuiet();
    });

    std::vector<std::thread> workers;
    for (std::size_t i = 1; i < loops.size(); ++i)
        workers.emplace_back([&loop = *loops[i]] {
            const auto busy = asio::make_work_guard(loop);
            loop.run();
        });
    first.run();
    for (const auto& loop : loops)
        loop->stop();
    for (std::thread& worker : workers)
        worker.join();
    context.statusShare.abandon();
    context.hostTools.abandon();
    m_log.line("stopped");
}
