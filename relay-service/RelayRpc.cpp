#include "relay-service/AsyncWait.h"
#include "relay-service/HostToolRunner.h"
#include "relay-service/RpcCommand.h"
#include "relay-service/ServerContext.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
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
constexpr std::size_t kMaxRequest = 64 * 1024;

std::string trimmedJson(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos)
        return {};
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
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
        // A NUL would end the word in the tool's argument vector: what is checked here would
        // not be what the tool gets.
        if (!item.is_string() || item.as_string().find('\0') != json::string::npos)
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

/// What goes back for one run: the reply envelope, or the reason of a close without one.
struct RpcAnswer {
    std::string reply;
    std::string failure;
};

/// Turns a run of the host tool into the answer, and logs how it went.
RpcAnswer answerFor(const HostToolResult& result, ServerContext& context, std::int64_t device,
                    const std::string& who) {
    RpcAnswer answer;
    switch (result.outcome) {
    case HostToolResult::Outcome::Busy:
        answer.failure = "The relay is busy (" + result.problem + "); try again in a moment.";
        context.log.device(device, who + ": refused, busy (" + result.problem + ")");
        return answer;
    case HostToolResult::Outcome::CannotStart:
    case HostToolResult::Outcome::Lost:
        answer.failure = result.outcome == HostToolResult::Outcome::Lost
                             ? "The host tool's end could not be seen."
                             : "The host tool could not be started.";
        context.log.device(device, who + ": failed (" + result.problem + ")");
        return answer;
    case HostToolResult::Outcome::TimedOut:
        answer.failure = "The host tool did not answer in time.";
        context.log.device(device, who + ": timed out after " +
                                       std::to_string(result.elapsed.count()) + " ms");
        return answer;
    case HostToolResult::Outcome::TooLarge:
        answer.failure = "The host tool's reply was too large.";
        context.log.device(device, who + ": failed (reply too large)");
        return answer;
    case HostToolResult::Outcome::Exited:
        break;
    }
    if (result.exitStatus != 0) {
        const std::string error = firstLine(result.errorOutput, 100);
        answer.failure = error.empty() ? std::string("The host tool failed.") : error;
        context.log.device(device, who + ": failed (exit " + std::to_string(result.exitStatus) +
                                       ": " + error + ")");
        return answer;
    }
    // The reply goes on exactly as the tool wrote it, so nothing of it (64-bit integers,
    // unknown members) changes on the way; it only has to be one JSON object.
    const std::string output = trimmedJson(result.output);
    boost::system::error_code parseError;
    const json::value parsed = json::parse(output, parseError);
    if (parseError || !parsed.is_object()) {
        answer.failure = "The host tool's reply was unreadable.";
        context.log.device(device, who + ": failed (unreadable reply)");
        return answer;
    }
    answer.reply.reserve(output.size() + 14);
    answer.reply.append("{\"response\":").append(output).append("}");
    context.log.device(device, who + ": ok (" + std::to_string(result.elapsed.count()) + " ms)");
    return answer;
}

/// Runs the command: `status` through the run shared by all devices, every other command
/// on its own, after which no earlier status answer is handed out.
asio::awaitable<HostToolResult>
runCommand(ServerContext& context, const std::vector<std::string>& arguments, std::int64_t device) {
    HostToolLimits limits;
    limits.timeout = context.config.hostTimeout;
    auto run = [&context, arguments, limits] {
        return runHostTool(context.config.hostCommand, arguments, limits);
    };
    // One shared run answers everyone's status, so it needs no place of its own.
    if (arguments.front() == "status")
        co_return co_await context.statusShare.answer(run);
    limits.places = &context.hostTools;
    limits.placeWait = context.config.hostToolWait;
    limits.device = device;
    context.statusShare.invalidate();
    HostToolResult result = co_await runHostTool(context.config.hostCommand, arguments, limits);
    context.statusShare.invalidate();
    co_return result;
}

/// Lets the registry end an RPC from any thread: revocation wakes `wait()`.
class RpcStop {
public:
    explicit RpcStop(const asio::any_io_executor& executor)
        : m_timer(executor, asio::steady_timer::time_point::max()) {}

    SessionRegistry::Stop stopper(const std::shared_ptr<RpcStop>& self) {
        std::weak_ptr<RpcStop> weak = self;
        return [weak, executor = m_timer.get_executor()](SessionRegistry::EndReason reason) {
            // Shutting down lets commands under way finish.
            if (reason != SessionRegistry::EndReason::Revoked)
                return;
            asio::post(executor, [weak] {
                if (auto alive = weak.lock())
                    alive->m_timer.cancel();
            });
        };
    }
    asio::awaitable<void> wait() {
        boost::system::error_code ec;
        co_await m_timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }

private:
    asio::steady_timer m_timer;
};

/// Awaits `work` with the WebSocket's idle time off: nothing reads the app's pongs meanwhile,
/// and the work has a time limit of its own.
template <class Stream, class Work>
auto withoutIdleTime(websocket::stream<Stream>& ws, ServerContext& context, Work work)
    -> decltype(work) {
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = std::chrono::seconds(30);
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    ws.set_option(timeouts);
    auto result = co_await std::move(work);
    timeouts.idle_timeout = context.config.idleTimeout;
    timeouts.keep_alive_pings = true;
    ws.set_option(timeouts);
    co_return result;
}

/// Returns once the device is revoked.
asio::awaitable<void> untilRevoked(ServerContext& context, std::int64_t device, RpcStop& stop) {
    bool revoked = false;
    try {
        revoked = context.store.isRevoked(device);
    } catch (const std::exception&) {
        // The watch looks again.
    }
    if (!revoked)
        co_await stop.wait();
}

/// Closes the connection once `limit` has passed, unless cancelled before. A read of a
/// message goes on for as long as frames of it come, even empty ones, and stops for nothing
/// less than its connection's end.
template <class Stream>
asio::awaitable<void> closeAfter(websocket::stream<Stream>& ws, std::chrono::milliseconds limit) {
    if (!co_await sleepFor(limit))
        co_return;
    // The time may run out just as the read ends: then the read has won, and is kept.
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none)
        co_return;
    boost::system::error_code ec;
    beast::get_lowest_layer(ws).socket().close(ec);
}

/// Reads the one request message, all its frames within one time limit. Nullopt when none
/// came in time or it was unreadable; the WebSocket has then been closed as the case asks.
template <class Stream>
asio::awaitable<std::optional<std::vector<std::string>>>
readRequest(websocket::stream<Stream>& ws, ServerContext& context, std::int64_t device,
            const std::string& who) {
    boost::system::error_code ec;
    beast::flat_buffer buffer;
    const auto read =
        co_await (ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec)) ||
                  closeAfter(ws, context.config.requestTimeout));
    if (read.index() == 1 || ec) {
        const bool tooLarge = read.index() == 0 && ec == websocket::error::message_too_big;
        context.log.device(device, who + ": ended without a command (" +
                                       (read.index() == 1 ? std::string("no request in time")
                                        : tooLarge        ? std::string("request too large")
                                                          : ec.message()) +
                                       ")");
        if (!tooLarge) // beast has already closed with 1009 then
            beast::get_lowest_layer(ws).socket().close(ec);
        co_return std::nullopt;
    }
    auto arguments = parseArguments(beast::buffers_to_string(buffer.data()));
    if (!arguments) {
        context.log.device(device, who + ": unreadable request");
        websocket::close_reason reason(websocket::close_code::bad_payload,
                                       "The request is not {\"arguments\": [...]}.");
        co_await ws.async_close(reason, asio::redirect_error(asio::use_awaitable, ec));
    }
    co_return arguments;
}

template <class Stream>
asio::awaitable<bool> writeReply(websocket::stream<Stream>& ws, const std::string& reply) {
    boost::system::error_code ec;
    ws.text(true);
    co_await ws.async_write(asio::buffer(reply), asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec;
}

/// The app closes once it has the reply; give it a moment, then close from here.
template <class Stream> asio::awaitable<void> awaitClose(websocket::stream<Stream>& ws) {
    boost::system::error_code ec;
    beast::flat_buffer buffer;
    const auto closed =
        co_await (ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec)) ||
                  sleepFor(std::chrono::seconds(5)));
    if (closed.index() == 1 || !ec)
        co_await ws.async_close(websocket::close_code::normal,
                                asio::redirect_error(asio::use_awaitable, ec));
}

template <class Stream>
asio::awaitable<void> closeWith(websocket::stream<Stream>& ws, websocket::close_code code,
                                const std::string& why) {
    boost::system::error_code ec;
    co_await ws.async_close(websocket::close_reason(code, why),
                            asio::redirect_error(asio::use_awaitable, ec));
}
} // namespace

template <class Stream>
asio::awaitable<void> serveRpc(Stream stream, HttpRequest request, ServerContext& context,
                               DeviceRequest device) {
    const std::int64_t deviceId = device.identity.deviceId;
    std::string who = "rpc device " + std::to_string(deviceId);
    auto stop = std::make_shared<RpcStop>(co_await asio::this_coro::executor);
    const SessionRegistry::Entry entry = context.sessions.add(
        deviceId, SessionRegistry::Kind::Rpc, stop->stopper(stop), context.config.maxRpcsPerDevice);
    if (!entry) {
        context.log.device(deviceId, who + ": refused 429 (too many commands under way)");
        co_await refuse(stream, request, beast::http::status::too_many_requests,
                        "This device has too many commands under way.");
        co_return;
    }
    websocket::stream<Stream> ws(std::move(stream));
    if (!co_await acceptWebSocket(ws, request, context, kMaxRequest, deviceId, who))
        co_return;
    const auto arguments = co_await readRequest(ws, context, deviceId, who);
    if (!arguments)
        co_return;
    const RpcDecision decision = checkRpcArguments(*arguments, device.identity.displayName);
    who += ": " + decision.command;
    if (!decision.allowed) {
        context.log.device(deviceId, who + ": refused (" + decision.refusal + ")");
        if (co_await writeReply(ws, refusalReply(decision.refusal)))
            co_await awaitClose(ws);
        co_return;
    }
    // `status` is answered from the run all devices share; every other command is counted.
    if (decision.command != "status" &&
        !context.commandRate.take(deviceId, std::chrono::steady_clock::now())) {
        context.log.device(deviceId, who + ": refused (too many commands a second)");
        co_await closeWith(ws, websocket::close_code::internal_error,
                           "This device sends host commands too fast; try again in a few "
                           "seconds.");
        co_return;
    }

    // Shutting down waits for this command until its answer has gone out; revocation ends it
    // at once, and the host tool with it. A device revoked just before it registered is
    // caught here, since the revocation watch saw no session of it.
    std::optional<CountedWork> inFlight(std::in_place, context.rpcInFlight);
    const auto ran = co_await withoutIdleTime(ws, context,
                                              runCommand(context, *arguments, deviceId) ||
                                                  untilRevoked(context, deviceId, *stop));
    if (ran.index() == 1) {
        context.log.device(deviceId, who + ": ended by revocation");
        co_await closeWith(ws, websocket::close_code::policy_error, "This device was revoked.");
        co_return;
    }
    const RpcAnswer answer = answerFor(std::get<0>(ran), context, deviceId, who);
    if (!answer.failure.empty()) {
        // No reply is made up: the app reports the lost connection, and a status request shows
        // the host as unavailable.
        co_await closeWith(ws, websocket::close_code::internal_error, answer.failure);
        co_return;
    }
    const bool sent = co_await writeReply(ws, answer.reply);
    inFlight.reset();
    if (sent)
        co_await awaitClose(ws);
}

template asio::awaitable<void> serveRpc<PlainStream>(PlainStream, HttpRequest, ServerContext&,
                                                     DeviceRequest);
template asio::awaitable<void> serveRpc<TlsStream>(TlsStream, HttpRequest, ServerContext&,
                                                   DeviceRequest);
