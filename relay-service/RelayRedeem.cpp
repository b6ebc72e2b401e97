/*
 * Answers the HTTP request that trades an invitation code for a device credential. A request
 * passes the method check, the attempt limiter, the body parser and then the store, and the first
 * of them to fail decides the status sent back. The client's address is worked out first, because
 * both the limiter and the log go by it. Every outcome but a wrong method is logged before its
 * reply is sent, and the credential goes into the reply, not the log.
 */
#include "relay-service/ServerContext.h"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>

#include <cctype>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace json = boost::json;

namespace {
/// The address an attempt comes from. Behind a trusted reverse proxy, that is the last
/// address the proxy added to X-Forwarded-For; anyone else's header is ignored.
std::string clientAddress(const RelayConfig& config, const std::string& peer,
                          const HttpRequest& request) {
    const std::string_view forwarded = request["X-Forwarded-For"];
    if (forwarded.empty() || !config.trustsProxy(peer))
        return peer;
    // Without a comma rfind gives npos, and adding 1 wraps to 0, so the whole header is taken.
    // With "a, b" this leaves " b", whose blank is trimmed below.
    std::string_view last = forwarded.substr(forwarded.rfind(',') + 1);
    while (!last.empty() && last.front() == ' ')
        last.remove_prefix(1);
    while (!last.empty() && last.back() == ' ')
        last.remove_suffix(1);
    boost::system::error_code ec;
    // Parsing and printing again gives one spelling per address, so that the limiter does not see
    // two clients in two spellings of one IPv6 address. Text that is no address falls back to the
    // peer.
    const auto address = asio::ip::make_address(last.substr(0, 64), ec);
    return ec ? peer : address.to_string();
}

/// The address devices are to use: publicURL, or else the scheme and Host of this request.
std::string relayUrl(const RelayConfig& config, const HttpRequest& request) {
    if (!config.publicURL.empty())
        return config.publicURL;
    const std::string_view host = request[http::field::host];
    // The Host header is the client's own text and goes back out as part of a URL, so only
    // characters of names, ports and bracketed IPv6 addresses pass. Anything else gives an empty
    // URL, and serveRedeem then leaves the code unused.
    for (const char c : host)
        if (!std::isalnum(static_cast<unsigned char>(c)) &&
            std::string_view(".-:[]").find(c) == std::string_view::npos)
            return {};
    return (config.usesTls() ? "https://" : "http://") + std::string(host);
}

template <class Stream>
asio::awaitable<void> sendJson(Stream& stream, const HttpRequest& request, http::status status,
                               const json::value& body, bool keepAlive,
                               std::chrono::seconds retryAfter = {}) {
    http::response<http::string_body> response{status, request.version()};
    response.set(http::field::server, "tessik-vek-relay");
    response.set(http::field::content_type, "application/json");
    response.set(http::field::cache_control, "no-store");
    // Zero, the default, means the reply has no Retry-After.
    if (retryAfter.count() > 0)
        response.set(http::field::retry_after, std::to_string(retryAfter.count()));
    response.keep_alive(keepAlive);
    response.body() = json::serialize(body);
    // Sets the length header from the body, so it must come after the body is filled in.
    response.prepare_payload();
    // Gives this write a time limit of its own, set on the TCP stream beneath any TLS layer.
    beast::get_lowest_layer(stream).expires_after(kWriteTimeout);
    boost::system::error_code ec;
    // A write error lands in ec instead of being thrown; the callers return the same value either
    // way.
    co_await http::async_write(stream, response, asio::redirect_error(asio::use_awaitable, ec));
}

json::value errorBody(std::string_view message) {
    json::object body;
    body["error"] = message;
    return body;
}

json::value redemptionReply(const RelayStore::Redemption& redemption, const std::string& url) {
    json::object device;
    device["id"] = redemption.deviceId;
    device["credential"] = redemption.credential;
    json::object member;
    member["display_name"] = redemption.displayName;
    json::object reply;
    reply["device"] = std::move(device);
    reply["member"] = std::move(member);
    reply["relay_url"] = url;
    return reply;
}

/// The code and device name of a redemption request, or nullopt when it is unreadable.
std::optional<std::pair<std::string, std::string>> redemptionFields(const HttpRequest& request) {
    // With ec given, malformed JSON is reported rather than thrown. Each pointer below is null
    // when the step before it failed, so the single test at the end covers bad JSON, a body that
    // is no object and a missing code.
    boost::system::error_code ec;
    const json::value body = json::parse(request.body(), ec);
    const json::object* fields = !ec && body.is_object() ? &body.as_object() : nullptr;
    const json::value* code = fields ? fields->if_contains("code") : nullptr;
    const json::value* name = fields ? fields->if_contains("device_name") : nullptr;
    if (!code || !code->is_string() || (name && !name->is_string()))
        return std::nullopt;
    // The name may be left out and is then "Mac"; a name that is present but not a string has
    // already made the request unreadable.
    return std::make_pair(std::string(code->as_string()),
                          name ? std::string(name->as_string()) : std::string("Mac"));
}
} // namespace

// Returns whether the connection may serve another request, matching the keep-alive sent in the
// reply.
template <class Stream>
asio::awaitable<bool> serveRedeem(Stream& stream, const HttpRequest& request,
                                  ServerContext& context, const std::string& peer) {
    const std::string client = clientAddress(context.config, peer, request);
    const std::string from = "redeem from " + client;
    const bool keepAlive = request.keep_alive();
    if (request.method() != http::verb::post) {
        co_await sendJson(stream, request, http::status::method_not_allowed, errorBody("Use POST."),
                          keepAlive);
        co_return keepAlive;
    }
    // Asked before the body is parsed, so unreadable requests go through the limiter as well as
    // wrong codes. A wait above zero means refused, and that wait becomes Retry-After.
    if (const auto wait = context.limiter.attempt(client, std::chrono::steady_clock::now());
        wait.count() > 0) {
        context.log.refusal(from + ": refused 429 (too many attempts)");
        // Unlike the other refusals, this one ends the connection whatever the client asked for.
        co_await sendJson(stream, request, http::status::too_many_requests,
                          errorBody("Too many attempts; try again later."), false, wait);
        co_return false;
    }
    const auto fields = redemptionFields(request);
    if (!fields) {
        context.log.refusal(from + ": refused 400 (unreadable request)");
        co_await sendJson(stream, request, http::status::bad_request,
                          errorBody("Send {\"code\": \"...\", \"device_name\": \"...\"}."),
                          keepAlive);
        co_return keepAlive;
    }
    // These are references into fields, which lives in the coroutine's frame and so outlasts the
    // awaits below.
    const auto& [code, deviceName] = *fields;
    const std::string url = relayUrl(context.config, request);
    std::optional<RelayStore::Redemption> redemption;
    // Carries the error out of the handler, because co_await is not allowed inside a catch block.
    std::string unsaved;
    // Without a usable URL the store is not asked at all, and the request ends in the 403 below.
    if (!url.empty()) {
        try {
            redemption = context.store.redeem(code, deviceName, ServerContext::now());
        } catch (const std::exception& error) {
            unsaved = error.what(); // a full disk, say: the code stays unused
        }
    }
    if (!unsaved.empty()) {
        // Written with line(), not refusal(), so that a state that cannot be written shows in the
        // log even when refusals are only being counted.
        context.log.line(from + ": refused 503 (the state cannot be written: " + unsaved + ")");
        co_await sendJson(stream, request, http::status::service_unavailable,
                          errorBody("The relay cannot save a new device just now; the "
                                    "invitation stays valid. Try again later."),
                          keepAlive, std::chrono::seconds(60));
        co_return keepAlive;
    }
    if (!redemption) {
        // Log and reply name the possible reasons together, so the sender does not learn whether a
        // code ever existed.
        context.log.refusal(from + ": refused 403 (invalid, used or expired code)");
        co_await sendJson(stream, request, http::status::forbidden,
                          errorBody("That invitation is invalid or has expired."), keepAlive);
        co_return keepAlive;
    }
    // The device is already stored at this point, so the line says ok even if the reply then fails
    // to reach the client.
    context.log.line(from + ": ok, device " + std::to_string(redemption->deviceId) + " (" +
                     deviceName + ") for " + redemption->displayName);
    co_await sendJson(stream, request, http::status::ok, redemptionReply(*redemption, url),
                      keepAlive);
    co_return keepAlive;
}

// The template's body is in a source file, so the stream types it serves are instantiated here;
// another stream type needs its own line or it will not link.
template asio::awaitable<bool> serveRedeem<PlainStream>(PlainStream&, const HttpRequest&,
                                                        ServerContext&, const std::string&);
template asio::awaitable<bool> serveRedeem<TlsStream>(TlsStream&, const HttpRequest&,
                                                      ServerContext&, const std::string&);
