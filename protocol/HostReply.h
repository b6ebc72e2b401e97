#pragma once

#include <string_view>

/// The member names of the one JSON object the host tool prints for every command.
namespace reply_member {
inline constexpr std::string_view ok = "ok";
inline constexpr std::string_view message = "message";
inline constexpr std::string_view running = "running";
inline constexpr std::string_view port = "port";
/// The jobs of every teammate (reply to status), each an object of job_member's names.
inline constexpr std::string_view jobs = "jobs";
inline constexpr std::string_view branches = "branches";
/// The number of previews the build host runs at once (reply to status).
inline constexpr std::string_view slots = "slots";
inline constexpr std::string_view log = "log";
/// What the build host and the app it builds are called, when its owner named them (reply to
/// status).
inline constexpr std::string_view label = "label";
inline constexpr std::string_view appName = "appName";
} // namespace reply_member

/// The member names of one job in a status reply.
namespace job_member {
inline constexpr std::string_view id = "id";
inline constexpr std::string_view teammate = "teammate";
inline constexpr std::string_view branch = "branch";
inline constexpr std::string_view state = "state";
inline constexpr std::string_view position = "position";
inline constexpr std::string_view port = "port";
inline constexpr std::string_view message = "message";
/// Unix seconds: when the build started, or for a queued job when it was submitted.
inline constexpr std::string_view started = "started";
inline constexpr std::string_view estimatedSeconds = "estimatedSeconds";
/// Unix seconds after which an unwatched preview is stopped.
inline constexpr std::string_view expiresAt = "expiresAt";
} // namespace job_member
