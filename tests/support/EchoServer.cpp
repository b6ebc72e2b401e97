/*
 * Runs one routine, pump, for both events that can let a connection move on: input arriving and
 * echo leaving. While too much echo is unsent, pump leaves the input where it is, the buffers
 * fill, and TCP holds the client back. The counters are shared by all connections.
 */
#include "tests/support/EchoServer.h"

#include "tests/support/SocketReads.h"

#include <QTcpSocket>

#include <algorithm>

namespace {
constexpr qint64 kChunk = 64 * 1024;
}

EchoServer::EchoServer(QObject* parent)
    : QObject(parent) {
    m_server.listen(QHostAddress::LocalHost, 0);
    connect(&m_server, &QTcpServer::newConnection, this, [this] {
        while (QTcpSocket* socket = m_server.nextPendingConnection()) {
            ++m_accepted;
            ++m_open;
            socket->setReadBufferSize(kChunk);
            // Small kernel buffers too, so that a client is held back soon.
            socket->setSocketOption(QAbstractSocket::SendBufferSizeSocketOption, 4 * kChunk);
            socket->setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 4 * kChunk);
            connect(socket, &QTcpSocket::readyRead, this, [this, socket] { pump(socket); });
            connect(socket, &QTcpSocket::bytesWritten, this, [this, socket] { pump(socket); });
            connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
                --m_open;
                socket->deleteLater();
            });
        }
    });
}

void EchoServer::pump(QTcpSocket* socket) {
    bool took = false;
    // The limit is tested before a read of up to 64 KiB, so the echo can pass it by one chunk:
    // with 256 KiB unsent one more read is allowed, which leaves 320 KiB.
    while (socket->bytesAvailable() > 0 && socket->bytesToWrite() <= maxPendingBytes) {
        const QByteArray data = socket->read(kChunk);
        if (!discard)
            socket->write(data);
        m_received += data.size();
        took = true;
    }
    m_peakPending = std::max(m_peakPending, socket->bytesToWrite() + socket->bytesAvailable());
    if (took)
        wakeReads(socket); // there is room again: go on reading what the kernel holds
}
