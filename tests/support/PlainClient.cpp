/*
 * The client connects and sends with blocking calls in its constructor, then poll() turns what
 * recv() reports into an outcome. The server runs on Qt's event loop instead: a new connection and
 * the end of the current one both lead to State::next(), which takes a waiting connection only
 * while `current` is null.
 */
#include "tests/support/PlainClient.h"

#include <QTcpServer>
#include <QTcpSocket>

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

PlainClient::PlainClient(quint16 port, const QByteArray& request) {
    m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // MSG_NOSIGNAL makes a send to a closed peer return an error instead of raising SIGPIPE, which
    // would end the test program. A partial send counts as Failed too.
    if (m_fd < 0 || ::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::send(m_fd, request.constData(), size_t(request.size()), MSG_NOSIGNAL) != request.size())
        m_outcome = Outcome::Failed;
}

PlainClient::~PlainClient() {
    if (m_fd >= 0)
        ::close(m_fd);
}

PlainClient::Outcome PlainClient::poll() {
    // Reads until the socket has nothing more, so data and the end behind it can be seen in one
    // call. Any outcome but Open is final: later calls do not touch the socket.
    while (m_outcome == Outcome::Open) {
        char buffer[4096];
        const ssize_t got = ::recv(m_fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (got > 0)
            m_received.append(buffer, got);
        else if (got == 0)
            m_outcome = Outcome::Ended;
        else if (errno == ECONNRESET)
            m_outcome = Outcome::Reset;
        else if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
            break;
        else
            m_outcome = Outcome::Failed;
    }
    return m_outcome;
}

struct SerialHttpServer::State {
    QTcpServer server;
    QTcpSocket* current = nullptr;
    QByteArray request;
    int accepted = 0;

    void next() {
        if (current || !server.hasPendingConnections())
            return;
        current = server.nextPendingConnection();
        ++accepted;
        request.clear();
        QObject::connect(current, &QTcpSocket::readyRead, [this] { read(); });
        QObject::connect(current, &QTcpSocket::disconnected, [this] { done(); });
        // Bytes that arrived before readyRead was connected announce themselves no more, so they
        // are fetched here.
        read();
        // A connection can end while it waits its turn; it has said so by then.
        if (current && current->state() == QAbstractSocket::UnconnectedState)
            done();
    }
    void read() {
        if (!current)
            return;
        request += current->readAll();
        if (!request.contains("\r\n\r\n"))
            return;
        current->write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
        current->disconnectFromHost();
    }
    void done() {
        if (!current)
            return;
        // The order matters: without its signals the socket cannot call back into this state, and
        // deleteLater() is needed because done() may be running inside one of them. `current` must
        // be null before next(), which otherwise returns at once.
        current->disconnect();
        current->deleteLater();
        current = nullptr;
        next();
    }
};

SerialHttpServer::SerialHttpServer()
    : m_state(new State) {
    m_state->server.listen(QHostAddress::LocalHost, 0);
    QObject::connect(&m_state->server, &QTcpServer::newConnection, [this] { m_state->next(); });
}

SerialHttpServer::~SerialHttpServer() {
    delete m_state;
}

quint16 SerialHttpServer::port() const {
    return m_state->server.serverPort();
}

int SerialHttpServer::accepted() const {
    return m_state->accepted;
}
