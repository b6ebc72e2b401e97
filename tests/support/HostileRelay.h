#pragma once

#include <QByteArray>
#include <QObject>
#include <QTcpServer>
#include <QUrl>

#include <optional>

class QTcpSocket;

/// A relay on 127.0.0.1 that misbehaves on purpose. It speaks plain TCP, so it can send what
/// no WebSocket library would: floods of pings, frames cut off or without end, endless HTTP
/// bodies. Every connection follows `mode` as it was when the connection came in. It never
/// holds more than a small bound of unsent bytes itself, so a test can measure its client.
class HostileRelay : public QObject {
    Q_OBJECT
public:
    enum class Mode {
        /// After the WebSocket handshake: pings without end; reads nothing from the client.
        PingFlood,
        /// The same, but reads and drops what the client sends.
        PingFloodReading,
        /// The tunnel's ready message, then pings without end, reading nothing.
        ReadyThenPingFlood,
        /// After the WebSocket handshake: text messages other than the ready message, and
        /// binary messages, without end; reads and drops what the client sends.
        FloodBeforeReady,
        /// The tunnel's ready message, then nothing: reads nothing and never closes.
        ReadyThenMute,
        /// After the first bytes from the client: `reply` as it is, then reads and drops.
        Reply,
        /// After the first bytes from the client: one binary message that never ends.
        EndlessMessage,
        /// Answers the redemption POST with status 200 and a body without end.
        EndlessBody,
        /// Answers the redemption POST with status 200 and a body that comes a byte at a time,
        /// every few milliseconds, without end.
        TrickleBody,
        /// Reads the redemption POST and never answers.
        Silent,
    };

    explicit HostileRelay(QObject* parent = nullptr);

    /// "http://127.0.0.1:PORT".
    QUrl url() const;

    Mode mode = Mode::PingFlood;
    /// What Mode::Reply sends: raw bytes, frames included (see frame()).
    QByteArray reply;
    /// The text of the ready message of the modes that send one.
    QByteArray readyMessage = R"({"type":"ready"})";

    /// Connections accepted so far, and those still open.
    int connectionCount() const { return m_accepted; }
    int openConnections() const { return m_open; }
    /// Bytes written to clients so far.
    qint64 bytesSent() const { return m_sent; }

    /// One unmasked WebSocket frame; `declaredSize` overrides the length in its header.
    static QByteArray frame(int opcode, const QByteArray& payload, bool final = true,
                            std::optional<quint64> declaredSize = std::nullopt);

private:
    void serve(QTcpSocket* socket);
    void headRead(QTcpSocket* socket, const QByteArray& head, Mode mode);
    /// Keeps `socket` fed with `chunk` for as long as it takes it.
    void flood(QTcpSocket* socket, QByteArray chunk);
    void answer(QTcpSocket* socket, Mode mode);
    void stopReading(QTcpSocket* socket);

    QTcpServer m_server;
    int m_accepted = 0;
    int m_open = 0;
    qint64 m_sent = 0;
};
