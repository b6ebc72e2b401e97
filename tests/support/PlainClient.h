#pragma once

#include <QByteArray>
#include <QtGlobal>

/// A TCP client on a bare non-blocking socket, for what QTcpSocket does not tell apart: whether
/// the peer ended the connection normally or reset it. Poll it from a test's event loop.
class PlainClient {
public:
    enum class Outcome { Open, Ended, Reset, Failed };

    /// Connects to 127.0.0.1:`port` and sends `request`.
    PlainClient(quint16 port, const QByteArray& request);
    ~PlainClient();
    PlainClient(const PlainClient&) = delete;
    PlainClient& operator=(const PlainClient&) = delete;

    /// Reads what has arrived; Open while the connection stands.
    Outcome poll();
    QByteArray received() const { return m_received; }

private:
    int m_fd = -1;
    QByteArray m_received;
    Outcome m_outcome = Outcome::Open;
};

/// An HTTP server on 127.0.0.1 that serves one connection at a time, as a single-threaded
/// development server does: it takes the next connection only once it has answered the
/// current one (or that one ended), and answers each request with 200 and "ok".
class SerialHttpServer {
public:
    SerialHttpServer();
    ~SerialHttpServer();
    SerialHttpServer(const SerialHttpServer&) = delete;
    SerialHttpServer& operator=(const SerialHttpServer&) = delete;

    quint16 port() const;
    /// Connections taken so far.
    int accepted() const;

private:
    struct State;
    State* m_state;
};
