/*
 * Probes TCP ports on 127.0.0.1. statusOfRoot() connects without blocking, sends a minimal request
 * and parses the first line of the reply, with one deadline shared by all its waits; canListen()
 * only tries a bind. Both hold their descriptor in a Socket, which closes it on every return path.
 */
#include "host-tool/LoopbackHttp.h"

#include <QByteArray>
#include <QList>
#include <QDeadlineTimer>

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#ifndef MSG_NOSIGNAL
#define MSG_NOSIGNAL 0 // macOS: SO_NOSIGPIPE below
#endif

namespace {
// Owns the descriptor, so copying is disabled: two owners would close it twice. A failed creation
// leaves fd negative, which callers check.
class Socket {
public:
    Socket()
        : fd(::socket(AF_INET, SOCK_STREAM, 0)) {
        if (fd < 0)
            return;
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
#ifdef SO_NOSIGPIPE
        const int yes = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &yes, sizeof yes);
#endif
    }
    ~Socket() {
        if (fd >= 0)
            ::close(fd);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int fd;
};

sockaddr_in loopback(quint16 port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// poll() takes a negative timeout as endless, so an expired deadline returns false before the
// call. Hang-ups and errors count as ready, so that the next socket call reports them at once.
bool waitFor(int fd, short events, const QDeadlineTimer& deadline) {
    pollfd entry{fd, events, 0};
    const qint64 left = deadline.remainingTime();
    return left > 0 && ::poll(&entry, 1, static_cast<int>(left)) == 1 &&
           (entry.revents & (events | POLLHUP | POLLERR));
}
} // namespace

namespace LoopbackHttp {

int statusOfRoot(quint16 port, int timeoutMs) {
    const QDeadlineTimer deadline(timeoutMs);
    Socket socket;
    if (socket.fd < 0)
        return -1;
    ::fcntl(socket.fd, F_SETFL, ::fcntl(socket.fd, F_GETFL) | O_NONBLOCK);
    const sockaddr_in address = loopback(port);
    if (::connect(socket.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        // A non-blocking connect normally reports EINPROGRESS, and the socket turns writable when
        // the attempt ends.
        if (errno != EINPROGRESS || !waitFor(socket.fd, POLLOUT, deadline))
            return -1;
        // Writable means only that the attempt is over; SO_ERROR tells whether it succeeded.
        int error = 0;
        socklen_t length = sizeof error;
        if (::getsockopt(socket.fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0)
            return -1;
    }
    const QByteArray request = "GET / HTTP/1.0\r\nHost: 127.0.0.1:" + QByteArray::number(port) +
                               "\r\nConnection: close\r\n\r\n";
    // send() may accept only part of the request, so the loop continues from the first unsent
    // byte.
    qsizetype sent = 0;
    while (sent < request.size()) {
        if (!waitFor(socket.fd, POLLOUT, deadline))
            return -1;
        const ssize_t n = ::send(socket.fd, request.constData() + sent,
                                 static_cast<size_t>(request.size() - sent), MSG_NOSIGNAL);
        if (n <= 0)
            return -1;
        sent += n;
    }
    QByteArray head;
    // Only the status line matters, so reading stops at the first line feed, or once 1024 bytes
    // have come without one.
    while (!head.contains('\n') && head.size() < 1024) {
        if (!waitFor(socket.fd, POLLIN, deadline))
            return -1;
        char buffer[256];
        const ssize_t n = ::recv(socket.fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        head.append(buffer, n);
    }
    // "HTTP/1.x NNN reason"
    const QList<QByteArray> words = head.left(head.indexOf('\n')).simplified().split(' ');
    // A line such as "HTTP/1.0 404 Not Found" yields 404; a reply of another form yields -1.
    if (words.size() < 2 || !words.at(0).startsWith("HTTP/"))
        return -1;
    bool ok = false;
    const int status = words.at(1).toInt(&ok);
    return ok ? status : -1;
}

bool canListen(quint16 port) {
    Socket socket;
    if (socket.fd < 0)
        return false;
    // Lets the bind succeed while old connections on the port linger in TIME_WAIT.
    const int yes = 1;
    ::setsockopt(socket.fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    const sockaddr_in address = loopback(port);
    // Nothing is reserved: the port is released on return, so the answer describes this moment
    // only.
    return ::bind(socket.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

} // namespace LoopbackHttp
