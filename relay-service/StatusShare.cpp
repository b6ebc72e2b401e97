/*
 * Lets many status requests share one run of the host tool. answer returns a recent success at
 * once, joins the run under way, or starts one, and then waits on a timer that land cancels when
 * the result is there. invalidate raises the generation, so later requests neither join nor reuse
 * a run that began before it. The mutex guards this state, since runs and requests may be on
 * different threads.
 */
#include "relay-service/StatusShare.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace asio = boost::asio;

namespace {
bool succeeded(const HostToolResult& result) {
    return result.outcome == HostToolResult::Outcome::Exited && result.exitStatus == 0;
}
} // namespace

asio::awaitable<HostToolResult> StatusShare::answer(Run run) {
    const auto executor = co_await asio::this_coro::executor;
    // The timer never expires by itself; it serves as a signal that is given by cancelling it.
    auto waiter =
        std::make_shared<asio::steady_timer>(executor, asio::steady_timer::time_point::max());
    std::shared_ptr<Flight> flight;
    bool start = false;
    {
        std::lock_guard lock(m_mutex);
        if (m_latest && std::chrono::steady_clock::now() - m_latestAt < m_fresh)
            co_return *m_latest;
        // A run from before the last invalidate is not joined. Its own waiters still hold that
        // flight and receive its result.
        if (!m_flight || m_flight->generation != m_generation) {
            m_flight = std::make_shared<Flight>();
            m_flight->generation = m_generation;
            start = true;
        }
        flight = m_flight;
        flight->waiters.push_back(waiter);
    }
    if (start) {
        // The run belongs to no one request, so a request that goes away ends only its wait.
        asio::co_spawn(
            executor,
            [this, flight, run = std::move(run)]() -> asio::awaitable<void> {
                HostToolResult result;
                // An exception becomes a result, so that land is still reached and the waiters are
                // woken.
                try {
                    result = co_await run();
                } catch (const std::exception& error) {
                    result.outcome = HostToolResult::Outcome::CannotStart;
                    result.problem = error.what();
                }
                land(flight, std::move(result));
            },
            asio::detached);
    }
    // Woken from the run's thread by a cancel posted to this executor, which can only run
    // once this coroutine is suspended in the wait.
    boost::system::error_code ec;
    // The cancel arrives as an error in ec instead of an exception. If the wait ends before a
    // result was stored, the fallback below is returned.
    co_await waiter->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    std::lock_guard lock(m_mutex);
    co_return flight->result.value_or(HostToolResult{
        HostToolResult::Outcome::CannotStart, 0, {}, {}, "the relay is stopping", {}});
}

void StatusShare::land(const std::shared_ptr<Flight>& flight, HostToolResult result) {
    std::lock_guard lock(m_mutex);
    // A failure goes to the current waiters but is not kept, so the next request tries again. Nor
    // is a success kept if invalidate came during the run.
    if (succeeded(result) && flight->generation == m_generation) {
        m_latest = result;
        m_latestAt = std::chrono::steady_clock::now();
    }
    flight->result = std::move(result);
    // After an invalidate, m_flight may already be a newer run, which must stay joinable.
    if (m_flight == flight)
        m_flight.reset();
    // Each cancel is posted to the timer's own executor because a timer must not be used from two
    // threads at once.
    for (const auto& waiter : flight->waiters)
        asio::post(waiter->get_executor(), [waiter] { waiter->cancel(); });
    flight->waiters.clear();
}

void StatusShare::invalidate() {
    std::lock_guard lock(m_mutex);
    ++m_generation;
    m_latest.reset();
}

void StatusShare::abandon() {
    std::lock_guard lock(m_mutex);
    // These waiters are let go without being woken.
    if (m_flight)
        m_flight->waiters.clear();
    m_flight.reset();
    m_latest.reset();
}
