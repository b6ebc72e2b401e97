/*
 * Runs one host command for a device over a WebSocket and sends back its reply. A connection
 * carries a single request: it is accepted, read under a time limit, parsed, checked against the
 * permitted commands and only then given to the host tool. A disallowed command gets a normal
 * reply that says so, while a host failure closes the socket with a reason and no reply. The log
 * gets a line for each of these outcomes, under the device's id.
 */
#include "AsyncWait.h"
#include "HostToolRunner.h"
#include "RpcCommand.h"
#include "ServerContext.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/json.hpp>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace json = boost::json;
using namespace asio::experimental::awaitable_operators;

namespace {
// Given to `acceptWebSocket` as the message limit; a longer message shows up below as the error
// `message_too_big`.
constexpr std::size_t kMaxRequest = 64 * 1024;
constexpr auto kRequestTimeout = std::chrono::seconds(60);

std::string trimmedJson(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos)
        return {};
    // Some other character exists at this point, so the search from the end cannot fail. These
    // four are the blanks JSON allows around a value.
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

/// The first line of `text`, cut to `limit` bytes at a character boundary.
std::string firstLine(const std::string& text, std::size_t limit) {
    std::string line = trimmedJson(text);
    line = line.substr(0, line.find('\n'));
    if (line.size() > limit) {
        std::size_t cut = limit;
        // In UTF-8 the bytes after a character's first have the form 10xxxxxx. If a two-byte
        // character sits at 99 and 100 and the limit is 100, `line[100]` is such a byte, so the
        // cut moves to 99 and the character is dropped whole.
        while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80)
            --cut;
        line.resize(cut);
    }
    return line;
}

/// The request's arguments, or nullopt when it is not {"arguments": [strings...]}.
std::optional<std::vector<std::string>> parseArguments(std::string_view payload) {
    boost::system::error_code ec;
    const json::value value = json::parse(payload, ec);
    if (ec || !value.is_object())
        return std::nullopt;
    const json::value* arguments = value.as_object().if_contains("arguments");
    if (!arguments || !arguments->is_array())
        return std::nullopt;
    std::vector<std::string> words;
    for (const json::value& item : arguments->as_array()) {
        // One item of another type spoils the whole request; skipping it would run a different
        // command from the one sent.
        if (!item.is_string())
            return std::nullopt;
        words.emplace_back(item.as_string());
    }
    return words;
}

/// A refusal in the reply envelope: the app shows `message` where it reads the reply.
std::string refusalReply(const std::string& message) {
    json::object response;
    response["ok"] = false;
    response["message"] = message;
    json::object envelope;
    envelope["response"] = std::move(response);
    envelope["error"] = "refused";
    return json::serialize(envelope);
}
} // namespace

// Takes over the stream, so the caller must not use the connection afterwards. The device has been
// authenticated by then; what it may run is decided here.
template <class Stream>
asio::awaitable<void> serveRpc(Stream stream, HttpRequest request, ServerContext& context,
                               DeviceRequest device) {
    const std::string who = "rpc device " + std::to_string(device.identity.deviceId);
    websocket::stream<Stream> ws(std::move(stream));
    if (!co_await acceptWebSocket(ws, request, context, kMaxRequest, who))
        co_return;

    boost::system::error_code ec;
    beast::flat_buffer buffer;
    // Whichever finishes first cancels the other: index 0 means that the read ended, well or
    // badly, and index 1 that the time ran out.
    const auto read =
        co_await (ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec)) ||
                  sleepFor(kRequestTimeout));
    if (read.index() == 1 || ec) {
        const std::string why = read.index() == 1 ? std::string("no request in time")
                                : ec == websocket::error::message_too_big
                                    ? std::string("request too large")
                                    : ec.message();
        context.log.line(who + ": ended without a command (" + why + ")");
        if (read.index() == 0 && ec == websocket::error::message_too_big)
            co_return; // beast has already closed with 1009
        // The socket is closed directly, because a peer that sent nothing in time may not answer a
        // closing handshake either.
        beast::get_lowest_layer(ws).socket().close(ec);
        co_return;
    }

    const auto arguments = parseArguments(beast::buffers_to_string(buffer.data()));
    if (!arguments) {
        context.log.line(who + ": unreadable request");
        websocket::close_reason reason(websocket::close_code::bad_payload,
                                       "The request is not {\"arguments\": [...]}.");
        co_await ws.async_close(reason, asio::redirect_error(asio::use_awaitable, ec));
        co_return;
    }

    // This check has to stay ahead of `runHostTool`, since the arguments are passed on to the tool
    // unchanged.
    const RpcDecision decision = checkRpcArguments(*arguments, device.identity.displayName);
    if (!decision.allowed) {
        context.log.line(who + ": " + decision.command + ": refused (" + decision.refusal + ")");
        ws.text(true);
        const std::string reply = refusalReply(decision.refusal);
        co_await ws.async_write(asio::buffer(reply), asio::redirect_error(asio::use_awaitable, ec));
        co_await ws.async_close(websocket::close_code::normal,
                                asio::redirect_error(asio::use_awaitable, ec));
        co_return;
    }

    HostToolLimits limits;
    limits.timeout = context.config.hostTimeout;
    // Shutting down waits for this command until its answer has gone out.
    std::optional<CountedWork> inFlight(std::in_place, context.rpcInFlight);
    const HostToolResult result =
        co_await runHostTool(context.config.hostCommand, *arguments, limits);

    std::string failure;
    std::string reply;
    switch (result.outcome) {
    case HostToolResult::Outcome::CannotStart:
        failure = "The host tool could not be started.";
        context.log.line(who + ": " + decision.command + ": failed (" + result.problem + ")");
        break;
    case HostToolResult::Outcome::TimedOut:
        failure = "The host tool did not answer in time.";
        context.log.line(who + ": " + decision.command + ": timed out after " +
                         std::to_string(result.elapsed.count()) + " ms");
        break;
    case HostToolResult::Outcome::TooLarge:
        failure = "The host tool's reply was too large.";
        context.log.line(who + ": " + decision.command + ": failed (reply too large)");
        break;
    case HostToolResult::Outcome::Exited: {
        if (result.exitStatus != 0) {
            // The text travels as the reason of a close frame, which has room for 123 bytes, so it
            // is cut well below that.
            const std::string error = firstLine(result.errorOutput, 100);
            failure = error.empty() ? std::string("The host tool failed.") : error;
            context.log.line(who + ": " + decision.command + ": failed (exit " +
                             std::to_string(result.exitStatus) + ": " + error + ")");
            break;
        }
        // The reply goes on exactly as the tool wrote it, so nothing of it (64-bit integers,
        // unknown members) changes on the way; it only has to be one JSON object.
        std::string output = trimmedJson(result.output);
        boost::system::error_code parseError;
        // The parsed value serves only as a check; what is sent is `output`, the tool's own text
        // without the blanks around it.
        const json::value parsed = json::parse(output, parseError);
        if (parseError || !parsed.is_object()) {
            failure = "The host tool's reply was unreadable.";
            context.log.line(who + ": " + decision.command + ": failed (unreadable reply)");
            break;
        }
        // The wrapper adds 13 characters, so this one reservation is enough: `{"a":1}` becomes
        // `{"response":{"a":1}}`.
        reply.reserve(output.size() + 14);
        reply.append("{\"response\":").append(output).append("}");
        context.log.line(who + ": " + decision.command + ": ok (" +
                         std::to_string(result.elapsed.count()) + " ms)");
        break;
    }
    }

    if (!failure.empty()) {
        // No reply is made up: the app reports the lost connection, and a status request shows
        // the host as unavailable.
        websocket::close_reason reason(websocket::close_code::internal_error, failure);
        co_await ws.async_close(reason, asio::redirect_error(asio::use_awaitable, ec));
        co_return;
    }
    ws.text(true);
    co_await ws.async_write(asio::buffer(reply), asio::redirect_error(asio::use_awaitable, ec));
    // The answer is out or has failed, so a shutdown need not wait for the closing exchange below.
    inFlight.reset();
    if (ec)
        co_return;
    // The app closes once it has the reply; give it a moment, then close from here.
    buffer.consume(buffer.size());
    const auto closed =
        co_await (ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec)) ||
                  sleepFor(std::chrono::seconds(5)));
    // Closes from here if the time ran out or the app sent a further message, which is not looked
    // at. A read that failed means that the connection has already ended.
    if (closed.index() == 1 || !ec)
        co_await ws.async_close(websocket::close_code::normal,
                                asio::redirect_error(asio::use_awaitable, ec));
}

// The template's body is in this source file, so the two stream types that other files use must be
// instantiated here.
template asio::awaitable<void> serveRpc<PlainStream>(PlainStream, HttpRequest, ServerContext&,
                                                     DeviceRequest);
template asio::awaitable<void> serveRpc<TlsStream>(TlsStream, HttpRequest, ServerContext&,
                                                   DeviceRequest);
