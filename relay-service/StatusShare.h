#pragma once

#include "relay-service/HostToolRunner.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

/// One host-tool run of `status` for many devices: a request that comes while a run is under
/// way waits for its answer, and a successful answer serves the requests of the next second.
/// Any other command ends the sharing at once, so that the next `status` sees what it did.
/// Safe to use from every thread of the server.
class StatusShare {
public:
    using Run = std::function<boost::asio::awaitable<HostToolResult>()>;

    explicit StatusShare(std::chrono::milliseconds fresh = std::chrono::seconds(1))
        : m_fresh(fresh) {}

    /// The answer of a shared run; `run` starts one, on this coroutine's executor, when none
    /// can be shared.
    boost::asio::awaitable<HostToolResult> answer(Run run);

    /// Another command starts or ended: nothing that came before may answer a later status.
    void invalidate();

    /// Drops every waiter, before the server's event loops go away.
    void abandon();

private:
    struct Flight {
        std::uint64_t generation = 0;
        std::optional<HostToolResult> result;
        std::vector<std::shared_ptr<boost::asio::steady_timer>> waiters;
    };
    void land(const std::shared_ptr<Flight>& flight, HostToolResult result);

    const std::chrono::milliseconds m_fresh;
    std::mutex m_mutex;
    std::uint64_t m_generation = 0;
    std::shared_ptr<Flight> m_flight; // the run that may still be joined
    std::optional<HostToolResult> m_latest;
    std::chrono::steady_clock::time_point m_latestAt;
};
