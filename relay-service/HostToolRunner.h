#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

/// How one run of the host tool ended.
struct HostToolResult {
    enum class Outcome {
        Exited,      ///< ran to its end; see exitStatus
        TimedOut,    ///< killed at the time limit
        TooLarge,    ///< killed: its reply passed the size limit
        CannotStart, ///< could not be started; see problem
        Lost,        ///< how it ended cannot be known (someone else reaped it); see problem
        Busy,        ///< not started: every place was taken, or the relay ran out of open
                     ///< files or processes; see problem
    };
    Outcome outcome = Outcome::Exited;
    /// Exit status, or 128 + the signal that ended it.
    int exitStatus = 0;
    std::string output;
    std::string errorOutput;
    std::string problem;
    std::chrono::milliseconds elapsed{0};
};

/// The host-tool processes that may run at once, in all. A run that finds every place
/// taken waits its turn; a place that comes free goes to the one waiting whose device runs
/// the fewest (the first of those), so that a few busy devices cannot hold the rest back.
/// Safe to use from every thread.
class HostToolPlaces {
public:
    explicit HostToolPlaces(std::size_t count)
        : m_count(count) {}

    /// A place held for as long as it lives.
    class Place {
    public:
        Place() = default;
        Place(HostToolPlaces* places, std::int64_t device)
            : m_places(places)
            , m_device(device) {}
        Place(Place&& other) noexcept
            : m_places(std::exchange(other.m_places, nullptr))
            , m_device(other.m_device) {}
        Place& operator=(Place&& other) noexcept {
            if (this != &other) {
                Place gone(std::move(*this));
                m_places = std::exchange(other.m_places, nullptr);
                m_device = other.m_device;
            }
            return *this;
        }
        ~Place();
        explicit operator bool() const { return m_places != nullptr; }

    private:
        HostToolPlaces* m_places = nullptr;
        std::int64_t m_device = 0;
    };

    /// A place for a run of `device`, or an empty one when none came free within `wait`.
    boost::asio::awaitable<Place> take(std::int64_t device, std::chrono::milliseconds wait);

    std::size_t count() const { return m_count; }
    std::size_t running() const;
    /// Hands out no more places and wakes nobody, before the event loops go away.
    void abandon();

private:
    struct Waiter;
    void give(std::int64_t device);

    const std::size_t m_count;
    mutable std::mutex m_mutex;
    std::size_t m_taken = 0;
    bool m_abandoned = false;
    /// At most the commands under way; a free place looks at each (a few hundred at most).
    std::deque<std::shared_ptr<Waiter>> m_waiters;
    std::unordered_map<std::int64_t, std::size_t> m_runningByDevice;
};

/// Limits of one run.
struct HostToolLimits {
    std::chrono::milliseconds timeout{std::chrono::seconds(50)};
    /// The app takes replies of up to 4 MiB, envelope included.
    std::size_t maxOutput = 4 * 1024 * 1024 - 1024;
    std::size_t maxErrorOutput = 64 * 1024;
    /// How long the pipes may stay open once the tool has exited (held by a child it left
    /// running), before what came so far is taken as its output.
    std::chrono::milliseconds pipeGrace{250};
    /// Where the run takes its place, and how long it may wait for one; none for no cap.
    HostToolPlaces* places = nullptr;
    std::int64_t device = 0;
    std::chrono::milliseconds placeWait{std::chrono::seconds(10)};
};

/// Runs `command` followed by `arguments` as one argument vector, without a shell, in a
/// process group of its own, with standard input from /dev/null, and collects both outputs.
/// Through ssh each argument goes as one shell word (host_words::hostToolWords); an argument
/// that holds a NUL is refused.
/// The whole group is killed when the run times out or floods its output, and when the
/// awaiting coroutine is cancelled. The child's end is awaited on the event loop (a pidfd).
boost::asio::awaitable<HostToolResult> runHostTool(std::vector<std::string> command,
                                                   std::vector<std::string> arguments,
                                                   HostToolLimits limits);

/// The first line of a host tool's `text` (its error output, say), without the blanks around
/// it, cut to `limit` bytes at a character boundary.
std::string firstLine(const std::string& text, std::size_t limit);

/// Sends SIGTERM to the groups of runs still going; for the end of the process.
void terminateRunningHostTools();
