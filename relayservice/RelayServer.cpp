/*
 * Listens for connections, answers invitation redemptions itself and passes authenticated
 * WebSocket upgrades on to the command and tunnel handlers. Each accepted socket gets a coroutine
 * on its own strand, which does the TLS handshake if there is one and then reads HTTP requests.
 * All connections share one `ServerContext` with the store, the log, the limiter and the open
 * sessions. A second coroutine watches for revoked devices. On a signal the server stops
 * accepting, ends the tunnels and waits a limited time for commands under way before it stops the
 * event loop.
 */
#include "RelayServer.h"

#include "AsyncWait.h"
#include "ServerContext.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/json.hpp>

#include <thread>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace json = boost::json;
using asio::ip::tcp;

namespace {
// Set afresh before each handshake, request read and response, so it limits one step and not the
// life of a connection.
constexpr auto kRequestTimeout = std::chrono::seconds(30);
constexpr std::size_t kMaxHeader = 8 * 1024;
constexpr std::size_t kMaxBody = 16 * 1024;

std::string_view pathOf(std::string_view target) {
    // Without a `?` the search gives `npos` and the whole target is kept; `/v1/rpc?x=1` gives
    // `/v1/rpc`.
    return target.substr(0, target.find('?'));
}

/// The credential of "Authorization: Bearer CREDENTIAL", or an empty string.
std::string bearerCredential(const HttpRequest& request) {
    const std::string_view header = request[http::field::authorization];
    // The scheme's name is compared without regard to case, as HTTP asks; 7 is the length of
    // `bearer ` with its blank.
    if (header.size() < 7 || !beast::iequals(header.substr(0, 7), "bearer "))
        return {};
    std::string_view credential = header.substr(7);
    while (!credential.empty() && credential.front() == ' ')
        credential.remove_prefix(1);
    while (!credential.empty() && credential.back() == ' ')
        credential.remove_suffix(1);
    // An overlong value counts as no credential at all, so it never reaches the store.
    if (credential.size() > 512)
        return {};
    return std::string(credential);
}

/// The address an attempt comes from. Behind a reverse proxy on loopback, that is the last
/// address the proxy added to X-Forwarded-For.
std::string clientAddress(const std::string& peer, const HttpRequest& request) {
    boost::system::error_code ec;
    const auto address = asio::ip::make_address(peer, ec);
    const std::string_view forwarded = request["X-Forwarded-For"];
    // The header is believed only when the peer is on loopback. Any other client could write what
    // it likes there and so pick the address its attempts are counted under.
    if (ec || !address.is_loopback() || forwarded.empty())
        return peer;
    // With no comma `rfind` gives `npos`, and adding 1 wraps to 0, so the whole header is taken;
    // `a, b` yields `b`. The cut to 64 characters below bounds the key kept in the limiter.
    std::string_view last = forwarded.substr(forwarded.rfind(',') + 1);
    while (!last.empty() && last.front() == ' ')
        last.remove_prefix(1);
    return last.empty() ? peer : std::string(last.substr(0, 64));
}

/// The address devices are to use: publicURL, or else the scheme and Host of this request.
std::string relayUrl(const RelayConfig& config, const HttpRequest& request) {
    if (!config.publicURL.empty())
        return config.publicURL;
    const std::string_view host = request[http::field::host];
    // The Host header comes from the client and ends up in the reply, so only characters of host
    // names, ports and bracketed IPv6 addresses pass. For anything else the empty result makes
    // `redeem` refuse.
    for (const char c : host)
        if (!std::isalnum(static_cast<unsigned char>(c)) &&
            std::string_view(".-:[]").find(c) == std::string_view::npos)
            return {};
    return (config.usesTls() ? "https://" : "http://") + std::string(host);
}

template <class Stream>
asio::awaitable<void> sendJson(Stream& stream, const HttpRequest& request, http::status status,
                               const json::value& body, bool keepAlive) {
    http::response<http::string_body> response{status, request.version()};
    response.set(http::field::server, "tessik-vek-relay");
    response.set(http::field::content_type, "application/json");
    response.set(http::field::cache_control, "no-store");
    response.keep_alive(keepAlive);
    response.body() = json::serialize(body);
    // Must follow the body and the version, because it works out the length header from them.
    response.prepare_payload();
    beast::get_lowest_layer(stream).expires_after(kRequestTimeout);
    boost::system::error_code ec;
    co_await http::async_write(stream, response, asio::redirect_error(asio::use_awaitable, ec));
}

json::value errorBody(std::string_view message) {
    json::object body;
    body["error"] = message;
    return body;
}

/// POST /v1/invitations/redeem. Returns whether the connection may serve another request.
template <class Stream>
asio::awaitable<bool> redeem(Stream& stream, const HttpRequest& request, ServerContext& context,
                             const std::string& peer) {
    const std::string from = "redeem from " + clientAddress(peer, request);
    const bool keepAlive = request.keep_alive();
    if (request.method() != http::verb::post) {
        co_await sendJson(stream, request, http::status::method_not_allowed, errorBody("Use POST."),
                          keepAlive);
        co_return keepAlive;
    }
    // Comes before the body is looked at, so unreadable requests use up attempts as well as wrong
    // codes.
    if (const auto wait =
            context.limiter.attempt(clientAddress(peer, request), std::chrono::steady_clock::now());
        wait.count() > 0) {
        context.log.line(from + ": refused 429 (too many attempts)");
        http::response<http::string_body> response{http::status::too_many_requests,
                                                   request.version()};
        // The limiter returns at least one second when it refuses, so a client is never told to
        // retry after 0. This answer is built here, not by `sendJson`, because it needs this extra
        // header.
        response.set(http::field::retry_after, std::to_string(wait.count()));
        response.set(http::field::content_type, "application/json");
        response.body() = json::serialize(errorBody("Too many attempts; try again later."));
        response.keep_alive(false);
        response.prepare_payload();
        boost::system::error_code ec;
        co_await http::async_write(stream, response, asio::redirect_error(asio::use_awaitable, ec));
        co_return false;
    }

    boost::system::error_code ec;
    const json::value body = json::parse(request.body(), ec);
    // Each step yields null if the one before failed, so the single test below covers bad JSON, a
    // value that is no object and a missing code. `device_name` may be absent, but if present it
    // must be a string.
    const json::object* fields = !ec && body.is_object() ? &body.as_object() : nullptr;
    const json::value* code = fields ? fields->if_contains("code") : nullptr;
    const json::value* name = fields ? fields->if_contains("device_name") : nullptr;
    if (!code || !code->is_string() || (name && !name->is_string())) {
        context.log.line(from + ": refused 400 (unreadable request)");
        co_await sendJson(stream, request, http::status::bad_request,
                          errorBody("Send {\"code\": \"...\", \"device_name\": \"...\"}."),
                          keepAlive);
        co_return keepAlive;
    }
    const std::string url = relayUrl(context.config, request);
    const std::string deviceName = name ? std::string(name->as_string()) : std::string("Mac");
    std::optional<RelayStore::Redemption> redemption;
    // Without a usable address the code is not handed to the store, and the request gets the same
    // refusal as a wrong code.
    if (!url.empty())
        redemption =
            context.store.redeem(std::string(code->as_string()), deviceName, ServerContext::now());
    if (!redemption) {
        context.log.line(from + ": refused 403 (invalid, used or expired code)");
        co_await sendJson(stream, request, http::status::forbidden,
                          errorBody("That invitation is invalid or has expired."), keepAlive);
        co_return keepAlive;
    }
    // The log names the device and the member but leaves out the code and the new credential,
    // which goes out only in the reply.
    context.log.line(from + ": ok, device " + std::to_string(redemption->deviceId) + " (" +
                     deviceName + ") for " + redemption->displayName);
    json::object device;
    device["id"] = redemption->deviceId;
    device["credential"] = redemption->credential;
    json::object member;
    member["display_name"] = redemption->displayName;
    json::object reply;
    reply["device"] = std::move(device);
    reply["member"] = std::move(member);
    reply["relay_url"] = url;
    co_await sendJson(stream, request, http::status::ok, reply, keepAlive);
    co_return keepAlive;
}

/// Serves one connection: HTTP requests until it closes, or one WebSocket upgrade.
template <class Stream>
asio::awaitable<void> serveHttp(Stream stream, ServerContext& context, std::string peer) {
    // Lives outside the loop because a read may already take in the start of the next request on
    // the same connection.
    beast::flat_buffer buffer;
    for (;;) {
        // A parser handles one message, so each round needs a new one. Going over either limit
        // sets `ec`, which ends the connection without an answer.
        http::request_parser<http::string_body> parser;
        parser.header_limit(kMaxHeader);
        parser.body_limit(kMaxBody);
        beast::get_lowest_layer(stream).expires_after(kRequestTimeout);
        boost::system::error_code ec;
        co_await http::async_read(stream, buffer, parser,
                                  asio::redirect_error(asio::use_awaitable, ec));
        if (ec)
            co_return; // closed, timed out, or not HTTP: nothing to answer
        HttpRequest request = parser.release();
        // Points into `request`, so it must not be used once the request has been moved into a
        // handler below.
        const std::string_view path = pathOf(request.target());

        if (path == "/v1/invitations/redeem") {
            if (!co_await redeem(stream, request, context, peer))
                co_return;
            // Only redemption keeps the connection for another request; every other path through
            // the loop ends it.
            continue;
        }
        const bool rpc = path == "/v1/rpc";
        const bool tunnel = path == "/v1/tunnel";
        if (!rpc && !tunnel) {
            context.log.line("request from " + peer + ": refused 404 (" +
                             std::string(path.substr(0, 80)) + ")");
            co_await refuse(stream, request, http::status::not_found, "Not found.");
            co_return;
        }
        if (!beast::websocket::is_upgrade(request)) {
            context.log.line(std::string(path) + " from " + peer +
                             ": refused 426 (not a WebSocket upgrade)");
            co_await refuse(stream, request, http::status::upgrade_required,
                            "This path takes a WebSocket.");
            co_return;
        }
        const std::string credential = bearerCredential(request);
        std::optional<RelayStore::Identity> identity;
        // An empty credential skips the store, and both cases then meet in the same 401; just the
        // log tells them apart.
        if (!credential.empty())
            identity = context.store.authenticate(credential, ServerContext::now());
        if (!identity) {
            context.log.line(
                std::string(rpc ? "rpc" : "tunnel") + " from " + peer + ": refused 401 (" +
                (credential.empty() ? "no credential" : "unknown or revoked device") + ")");
            co_await refuse(stream, request, http::status::unauthorized,
                            "A valid device credential is needed.", "Bearer");
            co_return;
        }
        // A connection accepted before the shutdown can still send its upgrade, and closing the
        // acceptor does not stop it, so new commands and tunnels are turned away here.
        if (context.stopping) {
            co_await refuse(stream, request, http::status::service_unavailable,
                            "The relay is shutting down.");
            co_return;
        }
        // The handler gets its own copy of the identity and the peer. The stream and the request
        // are moved along with it, which is why this coroutine returns right afterwards.
        DeviceRequest device{*identity, peer};
        if (rpc)
            co_await serveRpc(std::move(stream), std::move(request), context, std::move(device));
        else
            co_await serveTunnel(std::move(stream), std::move(request), context, std::move(device));
        co_return;
    }
}

asio::awaitable<void> serveConnection(tcp::socket socket, ServerContext& context,
                                      asio::ssl::context* tls);

/// Serves one connection; a failure of the state (a full disk, say) ends only it, in the log.
asio::awaitable<void> serveGuarded(tcp::socket socket, ServerContext& context,
                                   asio::ssl::context* tls) {
    // The coroutine is spawned detached, so an exception that left it would be reported nowhere.
    try {
        co_await serveConnection(std::move(socket), context, tls);
    } catch (const std::exception& error) {
        context.log.line(std::string("request failed: ") + error.what());
    }
}

asio::awaitable<void> serveConnection(tcp::socket socket, ServerContext& context,
                                      asio::ssl::context* tls) {
    boost::system::error_code ec;
    socket.set_option(tcp::no_delay(true), ec);
    const auto remote = socket.remote_endpoint(ec);
    // The peer may be gone already. `?` then stands for its address; it does not parse as one, so
    // `clientAddress` returns it as it is and such peers share one entry in the limiter.
    const std::string peer = ec ? std::string("?") : remote.address().to_string();
    if (!tls) {
        co_await serveHttp(PlainStream(std::move(socket)), context, peer);
        co_return;
    }
    TlsStream stream(PlainStream(std::move(socket)), *tls);
    // Set before the handshake, so that a client that connects and stays silent does not hold the
    // socket for good.
    beast::get_lowest_layer(stream).expires_after(kRequestTimeout);
    co_await stream.async_handshake(asio::ssl::stream_base::server,
                                    asio::redirect_error(asio::use_awaitable, ec));
    if (ec)
        co_return;
    co_await serveHttp(std::move(stream), context, peer);
}

asio::awaitable<void> acceptLoop(tcp::acceptor& acceptor, ServerContext& context,
                                 asio::ssl::context* tls, asio::io_context& io) {
    for (;;) {
        boost::system::error_code ec;
        // The new socket gets a strand of its own: with several threads running the loop, the
        // handlers of one connection still never run at the same time.
        tcp::socket socket = co_await acceptor.async_accept(
            asio::make_strand(io), asio::redirect_error(asio::use_awaitable, ec));
        // The signal handler closes the acceptor, which aborts the pending accept; that is the way
        // this loop ends.
        if (ec == asio::error::operation_aborted || !acceptor.is_open())
            co_return;
        if (ec) {
            // Out of descriptors and the like: wait a moment rather than spin.
            co_await sleepFor(std::chrono::milliseconds(50));
            continue;
        }
        // Read in a statement of its own, because the order in which a call's arguments are
        // evaluated is not fixed and the socket might be moved from first.
        const auto executor = socket.get_executor();
        asio::co_spawn(executor, serveGuarded(std::move(socket), context, tls), asio::detached);
    }
}

/// Ends the tunnels of revoked devices, looking again a few times a second, because `revoke`
/// runs as a process of its own.
asio::awaitable<void> watchRevocations(ServerContext& context) {
    while (!context.stopping) {
        co_await sleepFor(std::chrono::milliseconds(250));
        // Only devices with a session are looked up, so an idle relay asks the store nothing.
        for (const std::int64_t device : context.sessions.devices()) {
            bool revoked = false;
            try {
                revoked = context.store.isRevoked(device);
            } catch (const std::exception& error) {
                // `revoked` stays false if the store cannot be read: the session goes on, the
                // other devices are still checked, and this one is asked about again in the next
                // round.
                context.log.line(std::string("cannot read the device list: ") + error.what());
            }
            if (revoked)
                context.sessions.endDevice(device, SessionRegistry::EndReason::Revoked);
        }
    }
}
} // namespace

template <class Stream>
asio::awaitable<void> refuse(Stream& stream, const HttpRequest& request, http::status status,
                             std::string text, std::string wwwAuthenticate) {
    http::response<http::string_body> response{status, request.version()};
    response.set(http::field::server, "tessik-vek-relay");
    response.set(http::field::content_type, "text/plain; charset=utf-8");
    if (!wwwAuthenticate.empty())
        response.set(http::field::www_authenticate, wwwAuthenticate);
    // A refusal ends the connection: the header announces it, and closing the sending side below
    // lets the client see the end after the whole answer.
    response.keep_alive(false);
    response.body() = std::move(text) + "\n";
    response.prepare_payload();
    beast::get_lowest_layer(stream).expires_after(kRequestTimeout);
    boost::system::error_code ec;
    co_await http::async_write(stream, response, asio::redirect_error(asio::use_awaitable, ec));
    beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_send, ec);
}

template asio::awaitable<void> refuse<PlainStream>(PlainStream&, const HttpRequest&, http::status,
                                                   std::string, std::string);
template asio::awaitable<void> refuse<TlsStream>(TlsStream&, const HttpRequest&, http::status,
                                                 std::string, std::string);

RelayServer::RelayServer(const RelayConfig& config, RelayStore& store, RelayLog& log)
    : m_config(config)
    , m_store(store)
    , m_log(log) {}

void RelayServer::run() {
    // The context and TLS settings outlive the io_context, whose destruction ends the
    // connections still open.
    ServerContext context(m_config, m_store, m_log);
    // Stays empty for plain HTTP. The null pointer made from it further down is what tells
    // `serveConnection` to skip the handshake.
    std::optional<asio::ssl::context> tls;
    if (m_config.usesTls()) {
        tls.emplace(asio::ssl::context::tls_server);
        // With these versions switched off, TLS 1.2 is the oldest a client can use.
        tls->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                         asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                         asio::ssl::context::no_tlsv1_1);
        try {
            tls->use_certificate_chain_file(m_config.tlsCertificate);
            tls->use_private_key_file(m_config.tlsKey, asio::ssl::context::pem);
        } catch (const boost::system::system_error& error) {
            throw std::runtime_error("Cannot load the TLS certificate or key: " +
                                     std::string(error.what()));
        }
    }

    asio::io_context io(m_config.threads);
    tcp::acceptor acceptor(io);
    const tcp::endpoint endpoint(asio::ip::make_address(m_config.listenAddress),
                                 m_config.listenPort);
    try {
        acceptor.open(endpoint.protocol());
        // Has to be set before `bind`; it lets a restarted relay take the port while old
        // connections on it are still winding down.
        acceptor.set_option(tcp::acceptor::reuse_address(true));
        acceptor.bind(endpoint);
        acceptor.listen(asio::socket_base::max_listen_connections);
    } catch (const boost::system::system_error& error) {
        throw std::runtime_error("Cannot listen on " + m_config.listenAddress + ":" +
                                 std::to_string(m_config.listenPort) + ": " +
                                 error.code().message());
    }
    // Asked of the socket and not taken from the configuration, so the line shows the real port
    // even if port 0 let the system choose one.
    const auto bound = acceptor.local_endpoint();
    std::string host = bound.address().to_string();
    if (bound.address().is_v6())
        host = "[" + host + "]";
    m_log.line(std::string("listening on ") + (tls ? "https://" : "http://") + host + ":" +
               std::to_string(bound.port()));
    if (!tls && !bound.address().is_loopback())
        m_log.line("warning: plain HTTP on a public address carries credentials unencrypted; "
                   "set tlsCertificate and tlsKey, or listen on 127.0.0.1 behind a TLS proxy");

    asio::co_spawn(io, acceptLoop(acceptor, context, tls ? &*tls : nullptr, io), asio::detached);
    asio::co_spawn(asio::make_strand(io), watchRevocations(context), asio::detached);

    asio::signal_set signals(io, SIGTERM, SIGINT);
    asio::steady_timer drainTimer(io);
    const auto deadline = std::make_shared<std::chrono::steady_clock::time_point>();
    // Looks every 20 ms whether commands and sessions are down to zero, and stops the loop then or
    // once the deadline has passed. It captures itself and the other locals by reference, which
    // holds because `run` does not return before the loop has stopped.
    std::function<void()> waitForQuiet = [&] {
        if ((context.rpcInFlight == 0 && context.sessions.size() == 0) ||
            std::chrono::steady_clock::now() > *deadline) {
            io.stop();
            return;
        }
        drainTimer.expires_after(std::chrono::milliseconds(20));
        drainTimer.async_wait([&](const boost::system::error_code&) { waitForQuiet(); });
    };
    signals.async_wait([&](const boost::system::error_code& ec, int signal) {
        // Set when the wait is cancelled and no signal has arrived.
        if (ec)
            return;
        m_log.line(std::string("stopping on ") + (signal == SIGTERM ? "SIGTERM" : "SIGINT"));
        // Set first, so that upgrades from connections already open are refused while the sessions
        // are being ended; otherwise a new one could slip in behind `endAll`.
        context.stopping = true;
        boost::system::error_code ignored;
        acceptor.close(ignored);
        context.sessions.endAll(SessionRegistry::EndReason::ShuttingDown);
        // Commands under way may finish; the tunnels get a moment for their close.
        *deadline =
            std::chrono::steady_clock::now() + m_config.hostTimeout + std::chrono::seconds(1);
        waitForQuiet();
    });

    std::vector<std::thread> workers;
    // Counts from 1 because the calling thread runs the loop as well: `threads` = 4 starts three
    // more.
    for (int i = 1; i < m_config.threads; ++i)
        workers.emplace_back([&io] { io.run(); });
    io.run();
    // The workers use the context, the acceptor and the timer, all locals of this method, so they
    // have to end before it returns.
    for (std::thread& worker : workers)
        worker.join();
    m_log.line("stopped");
}
