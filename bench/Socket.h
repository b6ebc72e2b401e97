#pragma once

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

/// Blocking TCP sockets of the benchmark's own peers and clients.
namespace workload {
/// Throws std::runtime_error with `what` and the text of errno.
inline void fail(const std::string& what) {
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

inline void setNoDelay(int fd) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

/// One socket, closed with its owner.
class Socket {
public:
    explicit Socket(int fd = -1)
        : m_fd(fd) {}
    ~Socket() {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Socket(Socket&& other) noexcept
        : m_fd(std::exchange(other.m_fd, -1)) {}
    Socket& operator=(Socket&&) = delete;
    int fd() const { return m_fd; }

    /// A connection to 127.0.0.1:`port`, or to `address` (IPv4, dotted).
    static Socket connectTo(uint16_t port, const char* address = "127.0.0.1") {
        Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (socket.fd() < 0)
            fail("socket");
        setNoDelay(socket.fd());
        sockaddr_in peer{};
        peer.sin_family = AF_INET;
        peer.sin_port = htons(port);
        if (::inet_pton(AF_INET, address, &peer.sin_addr) != 1)
            throw std::runtime_error(std::string("not an IPv4 address: ") + address);
        if (::connect(socket.fd(), reinterpret_cast<sockaddr*>(&peer), sizeof peer) != 0)
            fail("connect");
        return socket;
    }

    void sendAll(const char* data, size_t size) const {
        while (size > 0) {
            const ssize_t sent = ::send(m_fd, data, size, MSG_NOSIGNAL);
            if (sent < 0 && errno == EINTR)
                continue;
            if (sent <= 0)
                fail("send");
            data += sent;
            size -= size_t(sent);
        }
    }
    void sendAll(const std::string& text) const { sendAll(text.data(), text.size()); }

    /// Reads exactly `size` bytes; false on a clean end of stream before the first byte.
    bool readExactly(char* data, size_t size) const {
        size_t got = 0;
        while (got < size) {
            const ssize_t n = ::recv(m_fd, data + got, size - got, 0);
            if (n < 0 && errno == EINTR)
                continue;
            if (n == 0 && got == 0)
                return false;
            if (n <= 0)
                throw std::runtime_error(n == 0 ? "connection closed early"
                                                : std::string("recv: ") + std::strerror(errno));
            got += size_t(n);
        }
        return true;
    }

    /// Reads up to and including "\n" (or "\r\n\r\n" for an HTTP head).
    std::string readUntil(const std::string& end) const {
        std::string text;
        char c;
        while (text.size() < end.size() ||
               text.compare(text.size() - end.size(), end.size(), end)) {
            if (!readExactly(&c, 1))
                return {};
            text += c;
            if (text.size() > 65536)
                throw std::runtime_error("head too long");
        }
        return text;
    }

private:
    int m_fd;
};
} // namespace workload
