#include "relayclient/WebSocketFrame.h"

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

ClientFrame::ClientFrame(qint64 payloadSize, WebSocketOpCode opCode) {
    Q_ASSERT(payloadSize >= 0);
    const int lengthBytes = payloadSize <= 125 ? 0 : payloadSize <= 0xffff ? 2 : 8;
    m_payloadOffset = 2 + lengthBytes + 4;
    m_bytes = QByteArray(m_payloadOffset + payloadSize, Qt::Uninitialized);
    char* head = m_bytes.data();
    // Final bit and opcode; mask bit and the length, or the code of its longer form.
    head[0] = char(0x80 | quint8(opCode));
    if (lengthBytes == 0) {
        head[1] = char(0x80 | payloadSize);
    } else if (lengthBytes == 2) {
        head[1] = char(0x80 | 126);
        qToBigEndian(quint16(payloadSize), head + 2);
    } else {
        head[1] = char(0x80 | 127);
        qToBigEndian(quint64(payloadSize), head + 2);
    }
    // The key must be one the peer (and anything between) cannot foresee.
    const quint32 key = QRandomGenerator::system()->generate();
    std::memcpy(head + m_payloadOffset - 4, &key, sizeof key);
}

void ClientFrame::mask() {
    const auto* key = reinterpret_cast<const unsigned char*>(m_bytes.constData()) +
                      m_payloadOffset - 4;
    maskWebSocketPayload(payload(), m_bytes.size() - m_payloadOffset, key);
}
