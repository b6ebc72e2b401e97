#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

/// How one run of the host tool ended.
struct HostToolResult {
    enum class Outcome {
        Exited,      ///< ran to its end; see exitStatus
        TimedOut,    ///< killed at the time limit
        TooLarge,    ///< killed: its reply passed the size limit
        CannotStart, ///< could not be started; see problem
        Lost,        ///< how it ended cannot be known (someone else reaped it); see problem
    };
    Outcome outcome = Outcome::Exited;
    /// Exit status, or 128 + the signal that ended it.
    int exitStatus = 0;
    std::string output;
    std::string errorOutput;
    std::string problem;
    std::chrono::milliseconds elapsed{0};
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
