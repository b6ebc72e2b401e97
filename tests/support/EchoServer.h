#pragma once

#include <QObject>
#include <QTcpServer>

/// A TCP echo server on 127.0.0.1 for tests. It sends back every byte it reads, in order,
/// and reads no faster than its clients take the echo, so it never holds more than a bound.
class EchoServer : public QObject {
    Q_OBJECT
public:
    explicit EchoServer(QObject* parent = nullptr);

    quint16 port() const { return m_server.serverPort(); }
    /// Connections accepted so far, and those still open.
    int connectionCount() const { return m_accepted; }
    int openConnections() const { return m_open; }
    /// Bytes read (and echoed, unless discarding).
    qint64 bytesReceived() const { return m_received; }
    /// The most one connection held at any time (unsent echo plus unread input).
    qint64 peakPendingBytes() const { return m_peakPending; }

    /// How much unsent echo a connection may have before the server stops reading it.
    qint64 maxPendingBytes = 256 * 1024;
    /// Reads and drops everything instead, so that a client may close without losing what
    /// it sent (closing with unread data resets a TCP connection).
    bool discard = false;

private:
    void pump(class QTcpSocket* socket);

    QTcpServer m_server;
    int m_accepted = 0;
    int m_open = 0;
    qint64 m_received = 0;
    qint64 m_peakPending = 0;
};
