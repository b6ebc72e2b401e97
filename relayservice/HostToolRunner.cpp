/*
 * Starts a command in its own process group with both outputs on pipes, then races three waits:
 * pipes drained and child exited, child exited plus a grace time, and the time limit. The first to
 * finish cancels the others. The waits share one Child record, whose poll() reaps the process and
 * remembers its status, so later polls return at once. Process ids stay in a shared set from spawn
 * until they are reaped, which lets terminateRunningHostTools() signal the groups still going.
 */
#include "HostToolRunner.h"

#include "AsyncWait.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <set>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {
std::mutex g_runningMutex;
// Each id is also its process group's id, so negating it addresses the whole group. Access needs
// g_runningMutex.
std::set<pid_t> g_running;

/// The child's process id and, once it was reaped, how it ended.
struct Child {
    pid_t pid = -1;
    bool reaped = false;
    int status = 0;

    bool poll() {
        if (reaped)
            return true;
        int raw = 0;
        const pid_t got = ::waitpid(pid, &raw, WNOHANG);
        if (got == pid || (got < 0 && errno == ECHILD)) {
            reaped = true;
            // An exit with status 3 gives 3; an end by SIGKILL (9) gives 128 + 9 = 137.
            status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
            std::lock_guard lock(g_runningMutex);
            g_running.erase(pid);
        }
        return reaped;
    }
};

// Owns both ends of a pipe, so an early return closes whatever is still held.
struct Pipe {
    int fds[2] = {-1, -1};
    ~Pipe() {
        for (int fd : fds)
            if (fd >= 0)
                ::close(fd);
    }
    // Hands the descriptor to the caller, who must close it; the -1 left behind keeps the
    // destructor from closing it again.
    int take(int end) {
        const int fd = fds[end];
        fds[end] = -1;
        return fd;
    }
};

/// Reads `pipe` to its end into `into`, keeping at most `limit` bytes. Past the limit it sets
/// `overflow` and, when `fatal`, kills the child's group and stops.
asio::awaitable<void> drain(asio::posix::stream_descriptor& pipe, std::string& into,
                            std::size_t limit, bool& overflow, bool fatal, const Child& child) {
    char chunk[16384];
    for (;;) {
        boost::system::error_code ec;
        const std::size_t n = co_await pipe.async_read_some(
            asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
        // End of file and cancellation both arrive here as an error; what was read so far stays in
        // `into`.
        if (ec)
            co_return;
        if (into.size() + n > limit) {
            overflow = true;
            // Fills up to exactly the limit: with a limit of 100 and 90 bytes held, a chunk of 30
            // adds only 10.
            into.append(chunk, limit - into.size());
            if (fatal) {
                // Once reaped, the id may belong to another process, so it must not be signalled.
                if (!child.reaped)
                    ::kill(-child.pid, SIGKILL);
                co_return;
            }
            // Keeps reading and discarding, since a full pipe would block the tool in its next
            // write.
            continue;
        }
        into.append(chunk, n);
    }
}

asio::awaitable<void> waitForExit(Child& child) {
    while (!child.poll())
        co_await sleepFor(std::chrono::milliseconds(5));
}
} // namespace

asio::awaitable<HostToolResult> runHostTool(std::vector<std::string> command,
                                            std::vector<std::string> arguments,
                                            HostToolLimits limits) {
    HostToolResult result;
    const auto started = std::chrono::steady_clock::now();
    if (command.empty()) {
        result.outcome = HostToolResult::Outcome::CannotStart;
        result.problem = "hostCommand is not set";
        co_return result;
    }

    Pipe out, err;
    if (::pipe2(out.fds, O_CLOEXEC) != 0 || ::pipe2(err.fds, O_CLOEXEC) != 0) {
        result.outcome = HostToolResult::Outcome::CannotStart;
        result.problem = "no pipe for the host tool";
        co_return result;
    }

    std::vector<std::string> words = command;
    words.insert(words.end(), arguments.begin(), arguments.end());
    // The pointers refer into `words`, which must stay unchanged until the spawn has returned.
    std::vector<char*> argv;
    for (std::string& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // The pipe ends are close-on-exec; the duplicates made here are not, so the tool keeps just
    // descriptors 1 and 2 of them.
    posix_spawn_file_actions_adddup2(&actions, out.fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err.fds[1], 2);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults, none;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGHUP);
    sigemptyset(&none);
    // Ignored signals and the signal mask survive an exec, so both are reset for the tool. These
    // settings count only with the matching flags below.
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setsigmask(&attributes, &none);
    // Zero makes the child the leader of a new group whose id is its own process id, which the
    // kills of -pid rely on.
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK |
                                              POSIX_SPAWN_SETPGROUP);
    Child child;
    const int spawned =
        ::posix_spawnp(&child.pid, argv[0], &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (spawned != 0) {
        result.outcome = HostToolResult::Outcome::CannotStart;
        // posix_spawnp returns the error number itself, so errno is not consulted.
        result.problem =
            std::string("cannot start ") + words.front() + ": " + std::strerror(spawned);
        co_return result;
    }
    {
        std::lock_guard lock(g_runningMutex);
        g_running.insert(child.pid);
    }
    ::close(out.take(1));
    ::close(err.take(1));

    const auto executor = co_await asio::this_coro::executor;
    asio::posix::stream_descriptor outPipe(executor, out.take(0));
    asio::posix::stream_descriptor errPipe(executor, err.take(0));
    bool outOverflow = false, errOverflow = false;

    // Done when both pipes end and the tool has exited, or when the tool has exited and a
    // child it left behind keeps the pipes open past the grace time.
    auto outputsThenExit = [&]() -> asio::awaitable<void> {
        co_await (
            drain(outPipe, result.output, limits.maxOutput, outOverflow, true, child) &&
            drain(errPipe, result.errorOutput, limits.maxErrorOutput, errOverflow, false, child));
        co_await waitForExit(child);
    };
    // Without this branch, a background process that inherited the pipes would hold the run until
    // its time limit.
    auto exitThenGrace = [&]() -> asio::awaitable<void> {
        co_await waitForExit(child);
        co_await sleepFor(limits.pipeGrace);
    };
    // The index tells which wait won: 0 and 1 mean the tool exited, 2 that the time ran out.
    const auto finished =
        co_await (outputsThenExit() || exitThenGrace() || sleepFor(limits.timeout));

    if (finished.index() == 2 || outOverflow) {
        if (!child.reaped)
            ::kill(-child.pid, SIGKILL);
        // Overflow takes precedence, even when the time limit is reached as well.
        result.outcome =
            outOverflow ? HostToolResult::Outcome::TooLarge : HostToolResult::Outcome::TimedOut;
        // Reaps the killed child, giving up after 1000 waits of 5 ms, about five seconds.
        for (int i = 0; i < 1000 && !child.poll(); ++i)
            co_await sleepFor(std::chrono::milliseconds(5));
    }
    result.exitStatus = child.status;
    result.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started);
    co_return result;
}

// Only sends the signal and does not wait for the groups to end.
void terminateRunningHostTools() {
    std::lock_guard lock(g_runningMutex);
    for (const pid_t pid : g_running)
        ::kill(-pid, SIGTERM);
}
