#include "WebSocketFrame.h"

#include <QRandomGenerator>
#include <QtEndian>

#include <cstring>

void maskWebSocketPayload(char* data, qint64 size, const unsigned char key[4]) {
    // The key repeated to a word in memory order, so that a word loaded from any position
    // that is a multiple of four bytes into the payload lines up with it.
    unsigned char wide[8];
    std::memcpy(wide, key, 4);
    std::memcpy(wide + 4, key, 4);
    quint64 keyWord;
    std::memcpy(&keyWord, wide, sizeof keyWord);
    qint64 i = 0;
    for (; i + 8 <= size; i += 8) {
        quint64 word;
        std::memcpy(&word, data + i, sizeof word);
        word ^= keyWord;
        std::memcpy(data + i, &word, sizeof word);
    }
    for (; i < size; ++i)
        data[i] = char(data[i] ^ key[i % 4]);
}

ClientFrameBuffer::ClientFrameBuffer(qint64 maxPayloadSize)
    : m_buffer(maxHeaderSize + maxPayloadSize, Qt::Uninitialized) {}

QByteArrayView ClientFrameBuffer::seal(qint64 size, WebSocketOpCode opCode) {
    Q_ASSERT(size >= 0 && size <= maxPayloadSize());
    // The key must be one the peer (and anything between) cannot foresee.
    const quint32 random = QRandomGenerator::system()->generate();
    unsigned char key[4];
    std::memcpy(key, &random, sizeof key);
    char* body = payload();
    maskWebSocketPayload(body, size, key);

    // The header is written backwards from the payload: mask key, extended length, then the
    // two bytes of final bit, opcode, mask bit and short length.
    char* head = body - 4;
    std::memcpy(head, key, 4);
    unsigned char lengthCode;
    if (size <= 125) {
        lengthCode = static_cast<unsigned char>(size);
    } else if (size <= 0xffff) {
        head -= 2;
        qToBigEndian(quint16(size), head);
        lengthCode = 126;
    } else {
        head -= 8;
        qToBigEndian(quint64(size), head);
        lengthCode = 127;
    }
    head -= 2;
    head[0] = char(0x80 | (quint8(opCode) & 0x0f));
    head[1] = char(0x80 | lengthCode);
    return QByteArrayView(head, body + size - head);
}
