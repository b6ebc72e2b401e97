#pragma once

#include "app/InstanceMessage.h"

#include <QHash>
#include <QObject>
#include <QString>

#include <chrono>

class QLocalServer;
class QLocalSocket;

/// Keeps the app to one instance per user: the first instance listens on a local socket in
/// the user's private runtime folder, and later starts hand it their request and exit.
///
/// A hand-over is a request line, the running instance's "taken" and the later start's "go":
/// the instance acts only on the "go", which the later start sends only when it got "taken" in
/// time. So a later start that gave up and said so leaves nothing behind to act on, however
/// late the instance reads its request.
class VekInstanceChannel : public QObject {
    Q_OBJECT
public:
    /// `socketPath` defaults to defaultSocketPath(). A socket whose folder is not this user's
    /// alone is never connected to or served.
    explicit VekInstanceChannel(QString socketPath = {}, QObject* parent = nullptr);
    ~VekInstanceChannel() override;

    /// "tessik-vek.socket" in the user's private runtime folder; empty when there is none.
    static QString defaultSocketPath();

    QString socketPath() const { return m_path; }

    /// How long a client may take to send its request and its confirmation before it is
    /// dropped.
    std::chrono::milliseconds readTimeout{2000};

    /// "tessik-vek.lock" beside the socket: held by a start from its look for a running
    /// instance until it listens, so two starts at the same moment never both listen.
    QString lockPath() const;

    /// How a hand-over to the running instance ended.
    enum class HandOver {
        Delivered,     ///< the running instance took the message, and will act on it
        NobodyListens, ///< no socket, or one that nobody serves any more
        Refused,       ///< the instance closed the connection without taking it
        NoAnswer,      ///< the instance did not take it in time: it will not act on it
        NotPrivate,    ///< the socket's folder is not this user's alone: nothing was sent
    };

    /// Hands `message` to a running instance and waits, at most `timeout` in all, until it
    /// takes it. Blocks: meant for the moment before the event loop runs.
    HandOver sendToRunning(const InstanceMessage& message,
                           std::chrono::milliseconds timeout = std::chrono::seconds(3)) const;

    /// Starts listening, readable by this user only. A socket left behind by an instance that
    /// is gone is removed first; a live one is left alone. Returns false when it cannot listen,
    /// or when the socket's folder is not this user's alone.
    bool listen();

    bool isListening() const;

Q_SIGNALS:
    /// A later start asked for the panel.
    void showRequested();
    /// A later start handed over a link.
    void linkReceived(const QUrl& link);

private:
    void accept();
    void read(QLocalSocket* socket);
    /// Whether the folder of the socket is this user's alone.
    bool inPrivateFolder() const;

    QString m_path;
    QLocalServer* m_server = nullptr;
    /// The messages taken, by connection, until their sender says "go".
    QHash<QLocalSocket*, InstanceMessage> m_taken;
};
