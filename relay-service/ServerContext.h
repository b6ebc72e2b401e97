#pragma once

#include "relay-service/CommandRate.h"
#include "relay-service/ConnectionLimits.h"
#include "relay-service/HostToolRunner.h"
#include "relay-service/RedemptionLimiter.h"
#include "relay-service/RelayConfig.h"
#include "relay-service/RelayLog.h"
#include "relay-service/RelayStore.h"
#include "relay-service/SessionRegistry.h"
#include "relay-service/StatusShare.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>

using PlainStream = boost::beast::tcp_stream;
using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;
using HttpRequest = boost::beast::http::request<boost::beast::http::string_body>;

/// How long writing one HTTP response may take.
inline constexpr auto kWriteTimeout = std::chrono::seconds(30);

/// What every connection of the server shares.
struct ServerContext {
    ServerContext(const RelayConfig& config, RelayStore& store, RelayLog& log,
                  std::size_t descriptors)
        : config(config)
        , store(store)
        , log(log)
        , budget(descriptors)
        , limiter({config.redeemAttempts, config.redeemWindow, config.redeemPerSecond})
        , connections(config.maxConnectionsPerAddress,
                      std::min<std::size_t>(std::size_t(config.maxWaitingConnections),
                                            budget.waitingRoom(0)))
        , maxTunnels(std::min<std::size_t>(std::size_t(config.maxTunnels), budget.tunnels))
        , hostTools(std::size_t(config.maxHostTools))
        , commandRate(config.commandBurst, config.commandsPerSecond) {}

    const RelayConfig& config;
    RelayStore& store;
    RelayLog& log;
    const DescriptorBudget budget;
    SessionRegistry sessions;
    RedemptionLimiter limiter;
    ConnectionLimits connections;
    /// Tunnels of all devices together.
    const std::size_t maxTunnels;
    HostToolPlaces hostTools;
    CommandRate commandRate;
    StatusShare statusShare;
    std::atomic<int> rpcInFlight{0};
    std::atomic<bool> stopping{false};
    /// The port the relay listens on, which no tunnel may reach.
    std::atomic<std::uint16_t> ownPort{0};

    /// Whether a tunnel to `port` on previewHost would come back into this relay.
    bool isOwnPort(long port) const;
    /// How many connections may wait for their credential now, with the tunnels that are open.
    std::size_t waitingRoom() const {
        return budget.waitingRoom(sessions.size(SessionRegistry::Kind::Tunnel));
    }

    static std::int64_t now() {
        return std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    }
};

/// Counts a piece of work for as long as it lives.
class CountedWork {
public:
    explicit CountedWork(std::atomic<int>& counter)
        : m_counter(counter) {
        ++m_counter;
    }
    ~CountedWork() { --m_counter; }
    CountedWork(const CountedWork&) = delete;
    CountedWork& operator=(const CountedWork&) = delete;

private:
    std::atomic<int>& m_counter;
};

/// A request of one WebSocket path from an authenticated device.
struct DeviceRequest {
    RelayStore::Identity identity;
    std::string peer;
};

/// Completes the handshake of an authorized upgrade, and sets the WebSocket up: pings after
/// half the idle time and a drop after all of it, at most `maxMessage` bytes per incoming
/// message. False (logged under `who`, in the share of `device`) when the handshake fails.
template <class Stream>
boost::asio::awaitable<bool> acceptWebSocket(boost::beast::websocket::stream<Stream>& ws,
                                             const HttpRequest& request, ServerContext& context,
                                             std::size_t maxMessage, std::int64_t device,
                                             const std::string& who) {
    namespace websocket = boost::beast::websocket;
    const RelayConfig& config = context.config;
    boost::beast::get_lowest_layer(ws).expires_never();
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = std::chrono::seconds(30);
    timeouts.idle_timeout = config.idleTimeout;
    timeouts.keep_alive_pings = true;
    ws.set_option(timeouts);
    ws.read_message_max(maxMessage);
    ws.auto_fragment(false);
    ws.set_option(websocket::stream_base::decorator([](websocket::response_type& response) {
        response.set(boost::beast::http::field::server, "tessik-vek-relay");
    }));
    boost::system::error_code ec;
    co_await ws.async_accept(request, boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (ec)
        context.log.device(device, who + ": handshake failed (" + ec.message() + ")");
    co_return !ec;
}

/// Sends a plain-text HTTP answer, then closes the connection.
template <class Stream>
boost::asio::awaitable<void> refuse(Stream& stream, const HttpRequest& request,
                                    boost::beast::http::status status, std::string text,
                                    std::string wwwAuthenticate = {});

/// POST "/v1/invitations/redeem". Returns whether the connection may serve another request.
template <class Stream>
boost::asio::awaitable<bool> serveRedeem(Stream& stream, const HttpRequest& request,
                                         ServerContext& context, const std::string& peer);

/// Serves "/v1/rpc" for an authenticated device: accepts the upgrade, runs one command.
template <class Stream>
boost::asio::awaitable<void> serveRpc(Stream stream, HttpRequest request, ServerContext& context,
                                      DeviceRequest device);

/// Serves "/v1/tunnel?port=N" for an authenticated device.
template <class Stream>
boost::asio::awaitable<void> serveTunnel(Stream stream, HttpRequest request, ServerContext& context,
                                         DeviceRequest device);
