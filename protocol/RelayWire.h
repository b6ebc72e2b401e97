#pragma once

#include <cstdint>
#include <string_view>

/// What the app and the relay service say to each other, beside the host tool's reply that the
/// relay passes on.
namespace relay_path {
/// POST with an invitation code; answers with the device's credential.
inline constexpr std::string_view redeem = "/v1/invitations/redeem";
/// A WebSocket that carries one host command and its reply.
inline constexpr std::string_view rpc = "/v1/rpc";
/// A WebSocket that carries one connection to a preview, for the query below.
inline constexpr std::string_view tunnel = "/v1/tunnel";
} // namespace relay_path

/// The members of the redeem path's JSON: the request {"code", "device_name"}, the answer
/// {"device":{"id","credential"},"member":{"display_name"},"relay_url"}, or {"error"} with a
/// refusal's status.
namespace redeem_member {
inline constexpr std::string_view code = "code";
inline constexpr std::string_view deviceName = "device_name";
inline constexpr std::string_view device = "device";
inline constexpr std::string_view deviceId = "id";
inline constexpr std::string_view credential = "credential";
inline constexpr std::string_view member = "member";
inline constexpr std::string_view displayName = "display_name";
inline constexpr std::string_view relayUrl = "relay_url";
inline constexpr std::string_view error = "error";
} // namespace redeem_member

/// The members of the messages on the rpc path: the app sends {"arguments":[...]}, the relay
/// answers {"response":<the host tool's reply>}, with "error" beside it when the relay itself
/// refused the command.
namespace rpc_member {
inline constexpr std::string_view arguments = "arguments";
inline constexpr std::string_view response = "response";
inline constexpr std::string_view error = "error";
/// The value of error: the relay refused the command, and response says why.
inline constexpr std::string_view refused = "refused";
} // namespace rpc_member

/// The tunnel's query: "port=N", optionally followed by "&connect=late".
namespace tunnel_query {
/// The preview's port on the build host.
inline constexpr std::string_view port = "port";
/// Asks the relay to connect to the preview only once the first bytes arrive, so that a tunnel
/// opened ahead of time holds no connection of the preview's.
inline constexpr std::string_view connectLate = "connect=late";
} // namespace tunnel_query

/// The text message with which the relay says that a tunnel carries bytes from now on.
namespace tunnel_ready {
inline constexpr std::string_view message = R"({"type":"ready"})";
/// The ready message of a tunnel asked to connect late, once the relay agreed to.
inline constexpr std::string_view lateMessage = R"({"type":"ready","connect":"late"})";
/// What marks a text message as the ready message, wherever it stands in it: a relay may say
/// more than the messages above.
inline constexpr std::string_view marker = R"("ready")";
/// The member of the ready message that says the relay connects late, and its value then.
inline constexpr std::string_view connectMember = "connect";
inline constexpr std::string_view connectLateValue = "late";

static_assert(message.find(marker) != std::string_view::npos &&
              lateMessage.find(marker) != std::string_view::npos);
} // namespace tunnel_ready

/// Close codes of a tunnel beyond the standard ones.
namespace tunnel_close {
/// The relay could not reach the preview when the first bytes arrived; the app resets the
/// local connection, whose request went nowhere.
inline constexpr std::uint16_t lateConnectFailed = 4502;
} // namespace tunnel_close
