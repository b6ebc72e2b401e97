#pragma once

#include "InstanceMessage.h"

#include <QObject>
#include <QString>

#include <chrono>

class QLocalServer;
class QLocalSocket;

/// Keeps the app to one instance per user: the first instance listens on a local socket in
/// the user's runtime directory, and later starts hand it their request and exit.
class VekInstanceChannel : public QObject {
    Q_OBJECT
public:
    /// `socketPath` defaults to defaultSocketPath().
    explicit VekInstanceChannel(QString socketPath = {}, QObject* parent = nullptr);
    ~VekInstanceChannel() override;

    /// "tessik-vek.socket" in the per-user runtime directory.
    static QString defaultSocketPath();

    QString socketPath() const { return m_path; }

    /// How long a client may take to send its line before it is dropped.
    std::chrono::milliseconds readTimeout{2000};

    /// "tessik-vek.lock" beside the socket: held by a start from its look for a running
    /// instance until it listens, so two starts at the same moment never both listen.
    QString lockPath() const;

    /// How a hand-over to the running instance ended.
    enum class HandOver {
        Delivered,     ///< the running instance confirmed the message
        NobodyListens, ///< no socket, or one that nobody serves any more
        Refused,       ///< the instance closed the connection without confirming
        NoAnswer,      ///< the instance did not confirm in time
    };

    /// Hands `message` to a running instance and waits, at most `timeout` in all, until it
    /// confirms. Blocks: meant for the moment before the event loop runs.
    HandOver sendToRunning(const InstanceMessage& message,
                           std::chrono::milliseconds timeout = std::chrono::seconds(3)) const;

    /// Starts listening, readable by this user only. A socket left behind by an instance that
    /// is gone is removed first; a live one is left alone. Returns false when it cannot listen.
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

    QString m_path;
    QLocalServer* m_server = nullptr;
};
