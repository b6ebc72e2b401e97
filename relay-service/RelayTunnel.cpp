#include "relay-service/AsyncWait.h"
#include "relay-service/ServerContext.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <array>
#include <charconv>
#include <optional>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using SteadyClock = std::chrono::steady_clock;

namespace {
constexpr std::size_t kChunk = 64 * 1024;
/// The largest message a tunnel accepts; the app sends at most 64 KiB at a time.
constexpr std::size_t kMaxMessage = 1024 * 1024;
constexpr auto kConnectTimeout = std::chrono::seconds(5);
constexpr auto kEndGrace = std::chrono::seconds(2);
/// How long the close may take when the tunnel is ended from outside, before it is cut.
constexpr auto kOutsideEndGrace = std::chrono::seconds(1);
constexpr std::string_view kReady = R"({"type":"ready"})";
/// The ready message of a tunnel that connects to the preview once the first bytes arrive.
constexpr std::string_view kReadyLate = R"({"type":"ready","connect":"late"})";
/// The close code of a tunnel whose late connect to the preview failed; the device resets its
/// local connection on it.
constexpr std::uint16_t kLateConnectFailed = 4502;

bool outOfDescriptors(const boost::system::error_code& ec) {
    return ec == asio::error::no_descriptors || ec == boost::system::errc::too_many_files_open ||
           ec == boost::system::errc::too_many_files_open_in_system;
}

/// What a tunnel asks for: the preview's port, and whether the relay is to connect to it only
/// once the device's first bytes arrive (a spare the device keeps ready ahead of time).
struct TunnelTarget {
    long port = 0;
    bool late = false;
};

/// "?port=N", optionally with "&connect=late", or nullopt when the query is anything else.
std::optional<TunnelTarget> tunnelTarget(std::string_view target) {
    const auto question = target.find('?');
    if (question == std::string_view::npos)
        return std::nullopt;
    std::string_view query = target.substr(question + 1);
    TunnelTarget result;
    if (const auto amp = query.find('&'); amp != std::string_view::npos) {
        if (query.substr(amp + 1) != "connect=late")
            return std::nullopt;
        result.late = true;
        query = query.substr(0, amp);
    }
    if (query.substr(0, 5) != "port=")
        return std::nullopt;
    const std::string_view digits = query.substr(5);
    const auto [end, ec] =
        std::from_chars(digits.data(), digits.data() + digits.size(), result.port);
    if (digits.empty() || digits.size() > 5 || ec != std::errc() ||
        end != digits.data() + digits.size() || digits.front() == '-' || digits.front() == '+')
        return std::nullopt;
    return result;
}

/// One tunnel: the device's WebSocket and the TCP connection to the preview, pumped both ways
/// through one buffer per direction. Each side is read only once the previous chunk has been
/// written to the other, so a slow reader holds the other side back.
template <class Stream>
class TunnelSession : public std::enable_shared_from_this<TunnelSession<Stream>> {
public:
    TunnelSession(Stream stream, ServerContext& context, std::int64_t device, std::string who)
        : m_ws(std::move(stream))
        , m_host(m_ws.get_executor())
        , m_context(context)
        , m_device(device)
        , m_who(std::move(who)) {}

    websocket::stream<Stream>& ws() { return m_ws; }
    tcp::socket& host() { return m_host; }
    /// Connects to `target` only once the device's first bytes have arrived.
    void connectLater(const tcp::endpoint& target) { m_lateTarget = target; }

    asio::awaitable<void> run(const HttpRequest& request);

    /// Ends the tunnel from outside, both ways at once: the preview connection closes, and the
    /// WebSocket closes, after the message being sent, with a code that says why.
    void end(SessionRegistry::EndReason reason) {
        if (m_ending)
            return;
        m_ending = true;
        m_endedBy = reason == SessionRegistry::EndReason::Revoked ? "revocation" : "shutdown";
        m_closeCode = reason == SessionRegistry::EndReason::Revoked
                          ? websocket::close_code::policy_error
                          : websocket::close_code::going_away;
        m_endBy = SteadyClock::now() + kOutsideEndGrace;
        boost::system::error_code ignored;
        m_host.close(ignored);
        // Waiting for the device's first bytes, nothing else would start the close.
        if (m_waitingForBytes)
            asio::co_spawn(m_ws.get_executor(), closeWhileWaiting(this->shared_from_this()),
                           asio::detached);
    }

private:
    asio::awaitable<void> hostToClient();
    asio::awaitable<void> clientToHost();
    asio::awaitable<void> watchdog();
    /// A late tunnel: waits for the device's first bytes, connects to the preview and hands
    /// them on. False when the tunnel ended instead (all said and logged).
    asio::awaitable<bool> connectOnFirstBytes();
    asio::awaitable<std::size_t> readFirstBytes(boost::system::error_code& ec);
    /// Writes the first `n` bytes of m_up to the preview, watched by the watchdog; false when
    /// the preview took them no more.
    asio::awaitable<bool> writeToHost(std::size_t n);
    static asio::awaitable<void> closeWhileWaiting(std::shared_ptr<TunnelSession> self) {
        boost::system::error_code ignored;
        co_await self->m_ws.async_close(self->m_closeCode,
                                        asio::redirect_error(asio::use_awaitable, ignored));
    }

    /// The device closed the WebSocket with a close frame. A device that lets its connection
    /// go right after its close frame makes the close fail once that frame has been read.
    bool closedByDevice(const boost::system::error_code& ec) const {
        return ec == websocket::error::closed || m_ws.reason().code != websocket::close_code::none;
    }

    void hardClose(const char* why) {
        if (m_endedBy.empty())
            m_endedBy = why;
        boost::system::error_code ignored;
        beast::get_lowest_layer(m_ws).socket().close(ignored);
        m_host.close(ignored);
    }

    websocket::stream<Stream> m_ws;
    tcp::socket m_host;
    ServerContext& m_context;
    const std::int64_t m_device;
    const std::string m_who;
    std::array<char, kChunk> m_down{}; // preview to device
    std::array<char, kChunk> m_up{};   // device to preview

    bool m_ending = false;
    bool m_wsWriting = false;
    bool m_hostWriting = false;
    SteadyClock::time_point m_wsWriteSince{};
    SteadyClock::time_point m_hostWriteSince{};
    std::optional<SteadyClock::time_point> m_endBy;   // then close everything
    std::optional<SteadyClock::time_point> m_drainBy; // then close the preview connection
    websocket::close_code m_closeCode = websocket::close_code::normal;
    std::string m_endedBy;
    std::optional<tcp::endpoint> m_lateTarget;
    bool m_waitingForBytes = false;
    std::uint64_t m_toDevice = 0;
    std::uint64_t m_toHost = 0;
};

template <class Stream>
asio::awaitable<void> TunnelSession<Stream>::run(const HttpRequest& request) {
    if (!co_await acceptWebSocket(m_ws, request, m_context, kMaxMessage, m_device, m_who))
        co_return;
    boost::system::error_code ec;
    m_ws.text(true);
    const std::string_view ready = m_lateTarget ? kReadyLate : kReady;
    co_await m_ws.async_write(asio::buffer(ready.data(), ready.size()),
                              asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
        hardClose("device");
        m_context.log.device(m_device, m_who + ": ended before relaying (" + ec.message() + ")");
        co_return;
    }
    if (m_ending) {
        // Revoked or shutting down while the ready message went out: say why.
        co_await m_ws.async_close(m_closeCode, asio::redirect_error(asio::use_awaitable, ec));
        m_context.log.device(m_device, m_who + ": ended before relaying (" + m_endedBy + ")");
        co_return;
    }
    m_ws.binary(true);
    if (m_lateTarget && !co_await connectOnFirstBytes())
        co_return;

    co_await ((hostToClient() && clientToHost()) || watchdog());

    boost::system::error_code ignored;
    m_host.close(ignored);
    m_context.log.device(m_device, m_who + ": closed by " +
                                       (m_endedBy.empty() ? "device" : m_endedBy) + " (" +
                                       std::to_string(m_toHost) + " bytes to the preview, " +
                                       std::to_string(m_toDevice) + " to the device)");
}

template <class Stream> asio::awaitable<bool> TunnelSession<Stream>::connectOnFirstBytes() {
    boost::system::error_code ec;
    m_waitingForBytes = true;
    // The watchdog cuts off a device that does not answer a close from outside.
    const auto first = co_await (readFirstBytes(ec) || watchdog());
    m_waitingForBytes = false;
    const std::size_t n = first.index() == 0 ? std::get<0>(first) : 0;
    if (n == 0) {
        if (!m_endedBy.empty())
            m_context.log.device(m_device, m_who + ": ended before relaying (" + m_endedBy + ")");
        else if (closedByDevice(ec))
            // The device's own spare, ended unused: it renews its spares as they age, and
            // ends them when the preview closes.
            m_context.log.device(m_device, m_who + ": spare closed unused by device (code " +
                                               std::to_string(m_ws.reason().code) + ")");
        else
            m_context.log.device(m_device, m_who + ": spare ended unused (" + ec.message() + ")");
        hardClose("device");
        co_return false;
    }

    const auto connected = co_await (
        m_host.async_connect(*m_lateTarget, asio::redirect_error(asio::use_awaitable, ec)) ||
        sleepFor(kConnectTimeout));
    if (m_ending || connected.index() == 1 || ec) {
        const bool failed = !m_ending;
        if (failed)
            m_context.log.device(m_device,
                                 m_who + ": late connect failed (preview does not answer)");
        m_endBy = SteadyClock::now() + kOutsideEndGrace;
        const websocket::close_reason reason = failed ? websocket::close_reason(kLateConnectFailed)
                                                      : websocket::close_reason(m_closeCode);
        co_await (m_ws.async_close(reason, asio::redirect_error(asio::use_awaitable, ec)) ||
                  sleepFor(kOutsideEndGrace));
        hardClose("device");
        if (!failed)
            m_context.log.device(m_device, m_who + ": ended before relaying (" + m_endedBy + ")");
        co_return false;
    }
    m_host.set_option(tcp::no_delay(true), ec);
    // A preview that took nothing ends the relaying as it would later on.
    co_await writeToHost(n);
    co_return true;
}

template <class Stream> asio::awaitable<bool> TunnelSession<Stream>::writeToHost(std::size_t n) {
    m_hostWriting = true;
    m_hostWriteSince = SteadyClock::now();
    boost::system::error_code ec;
    co_await asio::async_write(m_host, asio::buffer(m_up.data(), n),
                               asio::redirect_error(asio::use_awaitable, ec));
    m_hostWriting = false;
    if (ec)
        co_return false;
    m_toHost += n;
    co_return true;
}

template <class Stream>
asio::awaitable<std::size_t> TunnelSession<Stream>::readFirstBytes(boost::system::error_code& ec) {
    for (;;) {
        const std::size_t n = co_await m_ws.async_read_some(
            asio::buffer(m_up), asio::redirect_error(asio::use_awaitable, ec));
        if (ec || m_ending)
            co_return 0;
        if (n > 0)
            co_return n;
    }
}

template <class Stream> asio::awaitable<void> TunnelSession<Stream>::hostToClient() {
    boost::system::error_code ec;
    bool deviceGone = false;
    while (!m_ending) {
        const std::size_t n = co_await m_host.async_read_some(
            asio::buffer(m_down), asio::redirect_error(asio::use_awaitable, ec));
        if (ec || m_ending)
            break;
        m_wsWriting = true;
        m_wsWriteSince = SteadyClock::now();
        boost::system::error_code wec;
        co_await m_ws.async_write(asio::buffer(m_down.data(), n),
                                  asio::redirect_error(asio::use_awaitable, wec));
        m_wsWriting = false;
        if (wec) {
            deviceGone = true;
            break;
        }
        m_toDevice += n;
    }
    if (!deviceGone && m_ws.is_open()) {
        // Everything the preview sent has gone out; now the close, and the device's last
        // messages still reach the preview while it is under way.
        if (m_endedBy.empty())
            m_endedBy = ec == asio::error::eof ? "preview" : "preview (" + ec.message() + ")";
        if (!m_endBy)
            m_endBy = SteadyClock::now() + kEndGrace;
        boost::system::error_code cec;
        co_await m_ws.async_close(m_closeCode, asio::redirect_error(asio::use_awaitable, cec));
        co_return;
    }
    // The device is gone. Read the preview to its end, so that closing does not reset what
    // it has not yet read of ours.
    if (!m_drainBy)
        m_drainBy = SteadyClock::now() + kEndGrace;
    while (!ec)
        co_await m_host.async_read_some(asio::buffer(m_down),
                                        asio::redirect_error(asio::use_awaitable, ec));
}

template <class Stream> asio::awaitable<void> TunnelSession<Stream>::clientToHost() {
    boost::system::error_code ec;
    for (;;) {
        const std::size_t n = co_await m_ws.async_read_some(
            asio::buffer(m_up), asio::redirect_error(asio::use_awaitable, ec));
        if (ec)
            break;
        if (n == 0 || m_ending)
            continue; // ended from outside: read on only for the close handshake
        if (!co_await writeToHost(n))
            break;
    }
    if (m_endedBy.empty()) {
        if (closedByDevice(ec))
            m_endedBy = "device";
        else if (ec == beast::error::timeout)
            m_endedBy = "device (no answer to pings)";
        else if (ec == websocket::error::message_too_big)
            m_endedBy = "device (message too large)";
        else if (ec)
            m_endedBy = "device (" + ec.message() + ")";
    }
    // All the device sent is written; the preview learns that no more comes.
    boost::system::error_code ignored;
    m_host.shutdown(tcp::socket::shutdown_send, ignored);
    if (!m_drainBy)
        m_drainBy = SteadyClock::now() + kEndGrace;
}

template <class Stream> asio::awaitable<void> TunnelSession<Stream>::watchdog() {
    const auto stall = m_context.config.idleTimeout;
    const auto tick = std::clamp<SteadyClock::duration>(stall / 4, std::chrono::milliseconds(10),
                                                        std::chrono::seconds(1));
    while (co_await sleepFor(tick)) {
        const auto now = SteadyClock::now();
        if (m_wsWriting && now - m_wsWriteSince > stall)
            hardClose("device (stopped reading)");
        if (m_hostWriting && now - m_hostWriteSince > stall)
            hardClose("preview (stopped reading)");
        if (m_endBy && now > *m_endBy)
            hardClose("device (close not answered)");
        if (m_drainBy && now > *m_drainBy) {
            boost::system::error_code ignored;
            m_host.close(ignored);
        }
    }
}
} // namespace

template <class Stream>
asio::awaitable<void> serveTunnel(Stream stream, HttpRequest request, ServerContext& context,
                                  DeviceRequest device) {
    const std::optional<TunnelTarget> wanted = tunnelTarget(request.target());
    const std::optional<long> port = wanted ? std::optional<long>(wanted->port) : std::nullopt;
    std::string who = "tunnel device " + std::to_string(device.identity.deviceId);
    if (!port) {
        context.log.device(device.identity.deviceId, who + ": refused 400 (no port)");
        co_await refuse(stream, request, http::status::bad_request,
                        "A tunnel needs ?port=N with one preview port.");
        co_return;
    }
    who += " port " + std::to_string(*port);
    if (context.isOwnPort(*port)) {
        context.log.device(device.identity.deviceId, who + ": refused 403 (the relay's own port)");
        co_await refuse(stream, request, http::status::forbidden,
                        "Port " + std::to_string(*port) + " is the relay itself.");
        co_return;
    }
    if (!context.config.allowsPreviewPort(*port)) {
        context.log.device(device.identity.deviceId, who + ": refused 403 (not a preview port)");
        co_await refuse(stream, request, http::status::forbidden,
                        "Port " + std::to_string(*port) + " is not a preview port.");
        co_return;
    }

    const auto executor = co_await asio::this_coro::executor;
    auto session = std::make_shared<TunnelSession<Stream>>(std::move(stream), context,
                                                           device.identity.deviceId, who);
    std::weak_ptr<TunnelSession<Stream>> weak = session;
    auto stop = [weak, executor](SessionRegistry::EndReason reason) {
        asio::post(executor, [weak, reason] {
            if (auto alive = weak.lock())
                alive->end(reason);
        });
    };
    bool relayFull = false;
    SessionRegistry::Entry entry =
        context.sessions.add(device.identity.deviceId, SessionRegistry::Kind::Tunnel, stop,
                             context.config.maxTunnelsPerDevice, context.maxTunnels, relayFull);
    if (!entry && relayFull) {
        context.log.device(device.identity.deviceId, who + ": refused 503 (all " +
                                                         std::to_string(context.maxTunnels) +
                                                         " tunnels of the relay are open)");
        co_await refuse(session->ws().next_layer(), request, http::status::service_unavailable,
                        "The relay is busy: it has as many tunnels open as it can. Try again "
                        "in a moment.");
        co_return;
    }
    if (!entry) {
        context.log.device(device.identity.deviceId, who + ": refused 429 (too many tunnels)");
        co_await refuse(session->ws().next_layer(), request, http::status::too_many_requests,
                        "This device has too many tunnels open.");
        co_return;
    }
    // Revoked after it authenticated and before it was registered, the watch missed it.
    if (context.store.isRevoked(device.identity.deviceId))
        session->end(SessionRegistry::EndReason::Revoked);

    boost::system::error_code ec;
    const tcp::endpoint target(asio::ip::make_address(context.config.previewHost),
                               static_cast<unsigned short>(*port));
    if (wanted->late) {
        // Nothing reaches the preview before the device has something for it.
        session->connectLater(target);
        co_await session->run(request);
        co_return;
    }
    const auto connected = co_await (
        session->host().async_connect(target, asio::redirect_error(asio::use_awaitable, ec)) ||
        sleepFor(kConnectTimeout));
    if (connected.index() == 0 && outOfDescriptors(ec)) {
        context.log.device(device.identity.deviceId, who + ": refused 503 (out of open files)");
        co_await refuse(session->ws().next_layer(), request, http::status::service_unavailable,
                        "The relay is busy: it is out of open files. Try again in a moment.");
        co_return;
    }
    if (connected.index() == 1 || ec) {
        context.log.device(device.identity.deviceId,
                           who + ": refused 502 (preview does not answer)");
        co_await refuse(session->ws().next_layer(), request, http::status::bad_gateway,
                        "The preview on port " + std::to_string(*port) + " does not answer.");
        co_return;
    }
    session->host().set_option(tcp::no_delay(true), ec);
    co_await session->run(request);
}

template asio::awaitable<void> serveTunnel<PlainStream>(PlainStream, HttpRequest, ServerContext&,
                                                        DeviceRequest);
template asio::awaitable<void> serveTunnel<TlsStream>(TlsStream, HttpRequest, ServerContext&,
                                                      DeviceRequest);
