#pragma once

#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>

struct ServerContext;

/// A local socket beside the state through which the relay's own command line reaches the
/// running service when the state cannot carry a change: a revocation that a full disk would
/// not take. Only the state's owner (or root) may use it.
namespace relay_control {

/// The socket of the state in `stateDirectory`.
std::filesystem::path socketPath(const std::filesystem::path& stateDirectory);

/// Listens on the socket on `loop` until the returned handle goes; false-y (and logged) when
/// it cannot. A revocation told there is held in memory and its device's sessions ended.
std::shared_ptr<void> serve(boost::asio::io_context& loop, ServerContext& context,
                            const std::filesystem::path& stateDirectory);

/// Tells the service running on the state in `stateDirectory` that `device` is revoked.
/// Whether it answered that it holds the revocation.
bool tellRevoked(const std::filesystem::path& stateDirectory, std::int64_t device);
} // namespace relay_control
