#include "relay-service/HostToolRunner.h"

#include "relay-service/AsyncWait.h"
#include "relay-service/HostWords.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {
std::mutex g_runningMutex;
std::set<pid_t> g_running;

struct Pipe {
    int fds[2] = {-1, -1};
    ~Pipe() {
        for (int fd : fds)
            if (fd >= 0)
                ::close(fd);
    }
    int take(int end) {
        const int fd = fds[end];
        fds[end] = -1;
        return fd;
    }
};

/// Starts `words` in a process group of its own with the given output pipes. Returns the
/// process id, or the errno of the failure as a negative number.
pid_t spawnGroup(std::vector<std::string> words, int out, int err) {
    std::vector<char*> argv;
    for (std::string& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out, 1);
    posix_spawn_file_actions_adddup2(&actions, err, 2);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults, none;
    sigemptyset(&defaults);
    for (const int signal : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGCHLD})
        sigaddset(&defaults, signal);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK |
                                              POSIX_SPAWN_SETPGROUP);
    pid_t pid = -1;
    const int spawned = ::posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    return spawned == 0 ? pid : -spawned;
}

/// A started child and the pidfd through which the event loop learns of its end. Whoever
/// drops it before the end (a cancelled run) kills the group, and the end is awaited apart.
class Child {
public:
    Child(const asio::any_io_executor& executor, pid_t pid)
        : m_pid(pid)
        , m_exit(executor) {
        // The system call itself: this glibc's header declares it without C linkage.
        const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
        if (fd >= 0)
            m_exit.assign(fd);
        std::lock_guard lock(g_runningMutex);
        g_running.insert(pid);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() {
        if (m_status)
            return;
        killGroup();
        if (!m_exit.is_open()) {
            reap(0); // killed, so it ends at once
            return;
        }
        asio::co_spawn(
            m_exit.get_executor(),
            [exit = std::move(m_exit), pid = m_pid]() mutable -> asio::awaitable<void> {
                boost::system::error_code ec;
                co_await exit.async_wait(asio::posix::descriptor_base::wait_read,
                                         asio::redirect_error(asio::use_awaitable, ec));
                siginfo_t info{};
                ::waitid(P_PIDFD, static_cast<id_t>(exit.native_handle()), &info, WEXITED);
                std::lock_guard lock(g_runningMutex);
                g_running.erase(pid);
            },
            asio::detached);
    }

    /// Whether the event loop can see the end; without a pidfd the run is refused.
    bool watched() const { return m_exit.is_open(); }
    void killGroup() const {
        if (!m_status)
            ::kill(-m_pid, SIGKILL);
    }

    /// Waits for the end, then reaps. How it ended; nullopt when that cannot be known (see
    /// lost()) or the wait was cancelled.
    asio::awaitable<std::optional<int>> exited() {
        while (!m_status) {
            boost::system::error_code ec;
            co_await m_exit.async_wait(asio::posix::descriptor_base::wait_read,
                                       asio::redirect_error(asio::use_awaitable, ec));
            if (ec)
                co_return std::nullopt;
            if (!m_status) // another waiter may have reaped it meanwhile
                reap(WNOHANG);
        }
        co_return m_lost ? std::nullopt : m_status;
    }
    bool lost() const { return m_lost; }

private:
    void reap(int options) {
        siginfo_t info{};
        const int got = m_exit.is_open()
                            ? ::waitid(P_PIDFD, static_cast<id_t>(m_exit.native_handle()), &info,
                                       WEXITED | options)
                            : ::waitid(P_PID, static_cast<id_t>(m_pid), &info, WEXITED | options);
        if (got == 0 && info.si_pid == 0)
            return; // not ended yet
        if (got != 0) {
            m_lost = true; // ECHILD: not ours to reap any more; its status is gone
            m_status = -1;
        } else {
            m_status = info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
        }
        forget();
    }
    void forget() const {
        std::lock_guard lock(g_runningMutex);
        g_running.erase(m_pid);
    }

    pid_t m_pid;
    asio::posix::stream_descriptor m_exit;
    std::optional<int> m_status;
    bool m_lost = false;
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
        if (ec)
            co_return;
        if (into.size() + n > limit) {
            overflow = true;
            into.append(chunk, limit - into.size());
            if (fatal) {
                child.killGroup();
                co_return;
            }
            continue;
        }
        into.append(chunk, n);
    }
}

HostToolResult cannotStart(std::string problem,
                           HostToolResult::Outcome outcome = HostToolResult::Outcome::CannotStart) {
    HostToolResult result;
    result.outcome = outcome;
    result.problem = std::move(problem);
    return result;
}

/// Whether a failure to start says that the relay, not the tool, ran out of something.
bool outOfResources(int error) {
    return error == EMFILE || error == ENFILE || error == EAGAIN || error == ENOMEM;
}

HostToolResult failedToStart(int error, std::string problem) {
    if (error == EMFILE || error == ENFILE)
        return cannotStart("out of open files", HostToolResult::Outcome::Busy);
    if (outOfResources(error))
        return cannotStart("the system starts no more processes", HostToolResult::Outcome::Busy);
    return cannotStart(std::move(problem) + ": " + std::strerror(error));
}

/// Collects the outputs of a started child into `result` and waits for its end: when both
/// pipes end and it has exited, or when it has exited and a child it left behind keeps the
/// pipes open past the grace time. Kills the group at the time limit or on a flood.
asio::awaitable<void> collect(Child& child, int out, int err, const HostToolLimits& limits,
                              HostToolResult& result) {
    const auto executor = co_await asio::this_coro::executor;
    asio::posix::stream_descriptor outPipe(executor, out);
    asio::posix::stream_descriptor errPipe(executor, err);
    bool outOverflow = false, errOverflow = false;
    std::optional<int> status;

    auto outputsThenExit = [&]() -> asio::awaitable<void> {
        co_await (
            drain(outPipe, result.output, limits.maxOutput, outOverflow, true, child) &&
            drain(errPipe, result.errorOutput, limits.maxErrorOutput, errOverflow, false, child));
        status = co_await child.exited();
    };
    auto exitThenGrace = [&]() -> asio::awaitable<void> {
        status = co_await child.exited();
        co_await sleepFor(limits.pipeGrace);
    };
    const auto finished =
        co_await (outputsThenExit() || exitThenGrace() || sleepFor(limits.timeout));

    if (finished.index() == 2 || outOverflow) {
        child.killGroup();
        result.outcome =
            outOverflow ? HostToolResult::Outcome::TooLarge : HostToolResult::Outcome::TimedOut;
        // A killed child ends at once, unless the kernel holds it (a hung file system).
        const auto killed = co_await (child.exited() || sleepFor(std::chrono::seconds(5)));
        if (killed.index() == 0 && std::get<0>(killed))
            result.exitStatus = *std::get<0>(killed);
        co_return;
    }
    if (!status) {
        result.outcome = HostToolResult::Outcome::Lost;
        result.problem = "its exit status was lost";
        co_return;
    }
    result.exitStatus = *status;
}
} // namespace

asio::awaitable<HostToolResult> runHostTool(std::vector<std::string> command,
                                            std::vector<std::string> arguments,
                                            HostToolLimits limits) {
    const auto started = std::chrono::steady_clock::now();
    if (command.empty())
        co_return cannotStart("hostCommand is not set");
    // An argument vector ends each word at its first NUL: what was checked would not be what
    // the tool gets.
    for (const std::string& argument : arguments)
        if (argument.find('\0') != std::string::npos)
            co_return cannotStart("an argument holds a NUL character");
    HostToolPlaces::Place place;
    if (limits.places) {
        place = co_await limits.places->take(limits.device, limits.placeWait);
        if (!place)
            co_return cannotStart("all its " + std::to_string(limits.places->count()) +
                                      " host-tool runs at once are under way",
                                  HostToolResult::Outcome::Busy);
    }
    Pipe out, err;
    if (::pipe2(out.fds, O_CLOEXEC) != 0 || ::pipe2(err.fds, O_CLOEXEC) != 0)
        co_return failedToStart(errno, "no pipe for the host tool");

    const std::vector<std::string> words = host_words::hostToolWords(std::move(command), arguments);
    const pid_t pid = spawnGroup(words, out.fds[1], err.fds[1]);
    if (pid < 0)
        co_return failedToStart(-pid, "cannot start " + words.front());
    ::close(out.take(1));
    ::close(err.take(1));

    HostToolResult result;
    Child child(co_await asio::this_coro::executor, pid);
    if (!child.watched())
        co_return failedToStart(errno, "cannot watch the host tool");
    co_await collect(child, out.take(0), err.take(0), limits, result);
    result.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started);
    co_return result;
}

struct HostToolPlaces::Waiter {
    std::int64_t device = 0;
    std::shared_ptr<asio::steady_timer> timer;
    bool granted = false;
};

asio::awaitable<HostToolPlaces::Place> HostToolPlaces::take(std::int64_t device,
                                                            std::chrono::milliseconds wait) {
    auto waiter = std::make_shared<Waiter>();
    waiter->device = device;
    {
        std::lock_guard lock(m_mutex);
        if (m_taken < m_count && m_waiters.empty()) {
            ++m_taken;
            ++m_runningByDevice[device];
            co_return Place(this, device);
        }
        waiter->timer =
            std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, wait);
        m_waiters.push_back(waiter);
    }
    // Woken by a place handed over (a cancel posted to this executor), or at the end of the
    // wait; a cancelled request ends its wait too.
    boost::system::error_code ec;
    co_await waiter->timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    std::lock_guard lock(m_mutex);
    if (waiter->granted)
        co_return Place(this, device);
    std::erase(m_waiters, waiter);
    co_return Place();
}

void HostToolPlaces::give(std::int64_t device) {
    std::lock_guard lock(m_mutex);
    if (const auto it = m_runningByDevice.find(device);
        it != m_runningByDevice.end() && --it->second == 0)
        m_runningByDevice.erase(it);
    if (m_waiters.empty() || m_abandoned) {
        --m_taken;
        return;
    }
    // The place goes to the first of those whose device runs the fewest.
    auto next = m_waiters.begin();
    std::size_t fewest = std::numeric_limits<std::size_t>::max();
    for (auto it = m_waiters.begin(); it != m_waiters.end() && fewest > 0; ++it) {
        const auto found = m_runningByDevice.find((*it)->device);
        const std::size_t running = found == m_runningByDevice.end() ? 0 : found->second;
        if (running < fewest) {
            fewest = running;
            next = it;
        }
    }
    const std::shared_ptr<Waiter> chosen = *next;
    m_waiters.erase(next);
    chosen->granted = true;
    ++m_runningByDevice[chosen->device];
    asio::post(chosen->timer->get_executor(), [timer = chosen->timer] { timer->cancel(); });
}

void HostToolPlaces::abandon() {
    std::lock_guard lock(m_mutex);
    m_abandoned = true;
    m_waiters.clear();
}

std::size_t HostToolPlaces::running() const {
    std::lock_guard lock(m_mutex);
    return m_taken;
}

HostToolPlaces::Place::~Place() {
    if (m_places)
        m_places->give(m_device);
}

std::string firstLine(const std::string& text, std::size_t limit) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos)
        return {};
    const auto end = std::min(text.find('\n', first), text.find_last_not_of(" \t\r\n") + 1);
    std::string line = text.substr(first, end - first);
    if (line.size() > limit) {
        std::size_t cut = limit;
        while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80)
            --cut;
        line.resize(cut);
    }
    return line;
}

void terminateRunningHostTools() {
    std::lock_guard lock(g_runningMutex);
    for (const pid_t pid : g_running)
        ::kill(-pid, SIGTERM);
}
