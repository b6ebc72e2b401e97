#pragma once

#include <QByteArray>

/// The opcodes of the data frames.
enum class WebSocketOpCode : quint8 { Binary = 0x2 };

/// Masks `size` bytes at `data` in place with the four key bytes `key` (the order they go on
/// the wire), as the payload of a frame from a client is masked: byte i takes key[i % 4].
/// Works eight bytes at a time, which the compiler widens further where it can.
void maskWebSocketPayload(char* data, qint64 size, const unsigned char key[4]);

/// One final frame that a WebSocket client sends, built in a byte array of its own: the
/// header and a fresh random mask key are written at once, the payload is read straight into
/// payload(), and mask() masks it where it is. The array then goes to the socket as it is,
/// which keeps it rather than copy it.
class ClientFrame {
public:
    ClientFrame(qint64 payloadSize, WebSocketOpCode opCode);

    char* payload() { return m_bytes.data() + m_payloadOffset; }
    /// Masks the payload with the frame's key; call once, after the payload is in place.
    void mask();
    /// The whole frame, header and payload.
    const QByteArray& bytes() const { return m_bytes; }

private:
    QByteArray m_bytes;
    qsizetype m_payloadOffset = 0;
};
