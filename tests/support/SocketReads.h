#pragma once

#include <QAbstractSocket>

/// Makes a socket with a bounded read buffer watch the kernel again once its buffer has room.
/// A socket whose buffer filled stops watching, and reading the buffer empty does not always
/// start it again; then nothing more arrives, and a peer that waits for us to read waits for
/// good. Setting the size again starts the watch whenever the buffer has room.
inline void wakeReads(QAbstractSocket* socket) {
    const qint64 size = socket->readBufferSize();
    if (size <= 0 || socket->state() != QAbstractSocket::ConnectedState)
        return;
    socket->setReadBufferSize(0);
    socket->setReadBufferSize(size);
}
