#pragma once

#include <QByteArray>
#include <QByteArrayView>

/// The opcodes of the data frames.
enum class WebSocketOpCode : quint8 { Text = 0x1, Binary = 0x2 };

/// Masks `size` bytes at `data` in place with the four key bytes `key` (the order they go on
/// the wire), as the payload of a frame from a client is masked: byte i takes key[i % 4].
/// Works eight bytes at a time, which the compiler widens further where it can.
void maskWebSocketPayload(char* data, qint64 size, const unsigned char key[4]);

/// Builds the frames a WebSocket client sends, one at a time, in a buffer of its own: the
/// payload is read straight into payload(), then seal() masks it in place and puts the header
/// in front of it, so the bytes are copied once on their way out and masked in one pass.
class ClientFrameBuffer {
public:
    /// The longest header a client frame has: two bytes, eight of length, four of mask.
    static constexpr qint64 maxHeaderSize = 14;

    explicit ClientFrameBuffer(qint64 maxPayloadSize);

    /// Where the next frame's payload goes; room for maxPayloadSize() bytes.
    char* payload() { return m_buffer.data() + maxHeaderSize; }
    qint64 maxPayloadSize() const { return m_buffer.size() - maxHeaderSize; }

    /// Masks the first `size` bytes of payload() with a fresh random key and puts the header
    /// of a final frame of `opCode` before them. The frame, header and all, stays valid until
    /// payload() is written again.
    QByteArrayView seal(qint64 size, WebSocketOpCode opCode);

private:
    QByteArray m_buffer;
};
