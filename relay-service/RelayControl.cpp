/*
 * Carries a device's revocation to a running relay over a Unix socket in the state directory, for
 * when the state itself could not be written. On the relay's side, serve binds the socket and
 * starts an accept loop, which gives each connection its own coroutine to check the peer, read one
 * line, apply the revocation and confirm it. On the sending side, tellRevoked makes one blocking
 * exchange and reports whether that confirmation came. The object returned by serve must be kept,
 * since destroying the last reference closes the socket.
 */
#include "relay-service/RelayControl.h"

#include "relay-service/AsyncWait.h"
#include "relay-service/ServerContext.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <charconv>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace asio = boost::asio;
using asio::local::stream_protocol;
using namespace asio::experimental::awaitable_operators;

namespace {
constexpr std::string_view kRevoke = "revoke ";
// The longest valid line is 27 bytes: the 7-byte prefix, 19 digits and the newline. A peer that
// fills the buffer without a newline makes the read fail and is dropped.
constexpr std::size_t kMaxLine = 64;

/// Whether the peer of `socket` runs as this process's user or as root.
bool ownPeer(stream_protocol::socket& socket) {
    // The kernel supplies these credentials, so the peer cannot choose them. If they cannot be
    // read, the peer counts as a stranger.
    ucred peer{};
    socklen_t size = sizeof peer;
    if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0)
        return false;
    return peer.uid == ::geteuid() || peer.uid == 0;
}

/// The device of "revoke N", or 0.
std::int64_t revokedDevice(std::string_view line) {
    // Since 0 means no device, "revoke 0", negative numbers, trailing characters and overflowing
    // numbers all end up there.
    if (!line.starts_with(kRevoke))
        return 0;
    line.remove_prefix(kRevoke.size());
    std::int64_t device = 0;
    const auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), device);
    return ec == std::errc() && end == line.data() + line.size() && device > 0 ? device : 0;
}

// The socket is taken by value so that the detached coroutine owns it; returning early closes it
// without a reply, which tellRevoked reads as failure. The context is a reference and must outlive
// the coroutine.
asio::awaitable<void> answer(stream_protocol::socket socket, ServerContext& context) {
    if (!ownPeer(socket))
        co_return;
    asio::streambuf buffer(kMaxLine);
    boost::system::error_code ec;
    // The read races a five-second timer, so a silent peer cannot keep the coroutine waiting.
    // Index 1 means the timer won; a failed read still arrives as index 0, with ec set.
    const auto read =
        co_await (asio::async_read_until(socket, buffer, '\n',
                                         asio::redirect_error(asio::use_awaitable, ec)) ||
                  sleepFor(std::chrono::seconds(5)));
    if (read.index() == 1 || ec)
        co_return;
    // The byte count includes the newline, which is cut off here; anything buffered after it is
    // ignored.
    std::string line(asio::buffers_begin(buffer.data()),
                     asio::buffers_begin(buffer.data()) + std::get<0>(read) - 1);
    const std::int64_t device = revokedDevice(line);
    if (device == 0)
        co_return;
    context.store.holdRevocation(device);
    context.sessions.endDevice(device, SessionRegistry::EndReason::Revoked);
    context.log.line("device " + std::to_string(device) +
                     " revoked; the state could not be written, so the relay holds the "
                     "revocation until it can");
    // The reply follows both calls, so it is never sent ahead of the hold. The explicit length
    // leaves out the literal's terminating zero, and a failed write does not undo the revocation.
    co_await asio::async_write(socket, asio::buffer("held\n", 5),
                               asio::redirect_error(asio::use_awaitable, ec));
}

asio::awaitable<void> acceptLoop(std::shared_ptr<stream_protocol::acceptor> acceptor,
                                 ServerContext& context) {
    for (;;) {
        boost::system::error_code ec;
        stream_protocol::socket socket =
            co_await acceptor->async_accept(asio::redirect_error(asio::use_awaitable, ec));
        // Closing the acceptor aborts the pending accept; is_open also catches a close that
        // happened during the pause below.
        if (ec == asio::error::operation_aborted || !acceptor->is_open())
            co_return;
        // Errors such as running out of descriptors may persist, and the pause keeps the loop from
        // spinning on them.
        if (ec) {
            co_await sleepFor(std::chrono::milliseconds(50));
            continue;
        }
        asio::co_spawn(acceptor->get_executor(), answer(std::move(socket), context),
                       asio::detached);
    }
}

/// Closes the acceptor and removes its socket when the service stops.
struct Listening {
    // Shared with acceptLoop, whose coroutine may still be suspended on it when this object goes
    // away.
    std::shared_ptr<stream_protocol::acceptor> acceptor;
    std::filesystem::path path;
    ~Listening() {
        boost::system::error_code ec;
        acceptor->close(ec);
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
    }
};
} // namespace

namespace relay_control {

std::filesystem::path socketPath(const std::filesystem::path& stateDirectory) {
    return stateDirectory / "relay.sock";
}

std::shared_ptr<void> serve(asio::io_context& loop, ServerContext& context,
                            const std::filesystem::path& stateDirectory) {
    const std::filesystem::path path = socketPath(stateDirectory);
    // The limit includes the terminating zero, so a path that exactly fills sun_path is already
    // too long.
    if (path.string().size() >= sizeof(sockaddr_un::sun_path)) {
        context.log.line("note: no control socket, its path is too long: " + path.string());
        return nullptr;
    }
    // One left by a relay that was killed is in the way.
    struct stat status {};
    // Because lstat does not follow links, a symbolic link or ordinary file of this name is left
    // alone, and bind then fails.
    if (::lstat(path.c_str(), &status) == 0 && S_ISSOCK(status.st_mode))
        ::unlink(path.c_str());
    auto listening = std::make_shared<Listening>();
    listening->acceptor = std::make_shared<stream_protocol::acceptor>(loop);
    listening->path = path;
    boost::system::error_code ec;
    // bind creates the socket file, so the mask must be in place before it to keep group and
    // others out. The mask belongs to the whole process and is restored at once.
    const mode_t previous = ::umask(077);
    listening->acceptor->open(stream_protocol(), ec);
    if (!ec)
        listening->acceptor->bind(stream_protocol::endpoint(path.string()), ec);
    ::umask(previous);
    if (!ec)
        listening->acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        context.log.line("note: no control socket at " + path.string() + " (" + ec.message() +
                         "); a revocation that cannot be written will not reach the relay");
        // With the path emptied, the destructor does not remove a file that this relay may not
        // have created.
        listening->path.clear();
        return nullptr;
    }
    asio::co_spawn(loop, acceptLoop(listening->acceptor, context), asio::detached);
    return listening;
}

// False covers every failure, from no relay listening to a missing or different reply.
bool tellRevoked(const std::filesystem::path& stateDirectory, std::int64_t device) {
    const std::string path = socketPath(stateDirectory).string();
    sockaddr_un address{};
    if (path.size() >= sizeof address.sun_path)
        return false;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    // Bounds the send and the receive, so a stalled relay cannot block the caller indefinitely.
    const timeval wait{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
    bool held = false;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        const std::string line = std::string(kRevoke) + std::to_string(device) + "\n";
        char reply[8] = {};
        // MSG_NOSIGNAL turns a closed connection into an error instead of SIGPIPE. The receive
        // asks for 7 bytes and gets 5 once the relay closes its end; the last byte of reply stays
        // zero to end the text.
        held = ::send(fd, line.data(), line.size(), MSG_NOSIGNAL) == ssize_t(line.size()) &&
               ::recv(fd, reply, sizeof reply - 1, MSG_WAITALL) == 5 &&
               std::string_view(reply) == "held\n";
    }
    ::close(fd);
    return held;
}
} // namespace relay_control
