#include "VekInstanceChannel.h"

#include "RuntimeDirectory.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QStandardPaths>
#include <QTimer>

namespace {
const QByteArray confirmation = QByteArrayLiteral("ok\n");

/// Whether something answers on `path`; a refused or missing socket means nobody does.
bool someoneListens(const QString& path) {
    QLocalSocket probe;
    probe.connectToServer(path);
    const bool connected = probe.waitForConnected(500);
    probe.abort();
    return connected;
}
} // namespace

VekInstanceChannel::VekInstanceChannel(QString socketPath, QObject* parent)
    : QObject(parent)
    , m_path(socketPath.isEmpty() ? defaultSocketPath() : std::move(socketPath)) {}

VekInstanceChannel::~VekInstanceChannel() = default;

QString VekInstanceChannel::defaultSocketPath() {
    // The runtime folder is this user's alone (0700); without one, the temporary folder.
    QString directory = runtimeDirectory();
    if (directory.isEmpty())
        directory = QDir::tempPath();
    return QDir(directory).filePath(QStringLiteral("tessik-vek.socket"));
}

QString VekInstanceChannel::lockPath() const {
    QString path = m_path;
    if (path.endsWith(QLatin1String(".socket")))
        path.chop(7);
    return path + QStringLiteral(".lock");
}

VekInstanceChannel::HandOver
VekInstanceChannel::sendToRunning(const InstanceMessage& message,
                                  std::chrono::milliseconds timeout) const {
    const QByteArray line = message.encode();
    if (line.size() > InstanceMessage::maximumSize)
        return HandOver::Refused;
    const QDeadlineTimer deadline(timeout);
    auto remaining = [&] { return int(qMax<qint64>(0, deadline.remainingTime())); };
    QLocalSocket socket;
    socket.connectToServer(m_path);
    if (!socket.waitForConnected(remaining())) {
        // A missing socket, or one left behind, refuses at once; a full backlog does not.
        return socket.error() == QLocalSocket::SocketTimeoutError ? HandOver::NoAnswer
                                                                  : HandOver::NobodyListens;
    }
    socket.write(line);
    QByteArray answer;
    while (!answer.contains('\n') && answer.size() < confirmation.size()) {
        if (socket.bytesToWrite() > 0)
            socket.waitForBytesWritten(remaining());
        if (socket.state() != QLocalSocket::ConnectedState && socket.bytesAvailable() == 0)
            return HandOver::Refused;
        if (socket.bytesAvailable() == 0 && !socket.waitForReadyRead(remaining())) {
            if (socket.state() != QLocalSocket::ConnectedState)
                return HandOver::Refused;
            return HandOver::NoAnswer;
        }
        answer += socket.read(confirmation.size() - answer.size());
    }
    socket.disconnectFromServer();
    return answer == confirmation ? HandOver::Delivered : HandOver::Refused;
}

bool VekInstanceChannel::listen() {
    if (m_server && m_server->isListening())
        return true;
    if (!m_server) {
        m_server = new QLocalServer(this);
        m_server->setSocketOptions(QLocalServer::UserAccessOption);
        m_server->setMaxPendingConnections(8);
        connect(m_server, &QLocalServer::newConnection, this, &VekInstanceChannel::accept);
    }
    // Qt binds the socket in a private folder and then moves it into place, over whatever is
    // there: look first whether an instance runs.
    if (QFileInfo(m_path).exists() || QFileInfo(m_path).isSymLink()) {
        if (someoneListens(m_path))
            return false;
        // Left behind by an instance that ended without cleaning up.
        QLocalServer::removeServer(m_path);
    }
    return m_server->listen(m_path);
}

bool VekInstanceChannel::isListening() const {
    return m_server && m_server->isListening();
}

void VekInstanceChannel::accept() {
    while (QLocalSocket* socket = m_server->nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] { read(socket); });
        // A client that never finishes its line is cut off.
        QTimer::singleShot(readTimeout, socket, [socket] { socket->abort(); });
        read(socket);
    }
}

void VekInstanceChannel::read(QLocalSocket* socket) {
    if (socket->property("vekDone").toBool())
        return;
    const qsizetype newline = socket->peek(InstanceMessage::maximumSize).indexOf('\n');
    if (newline < 0) {
        if (socket->bytesAvailable() >= InstanceMessage::maximumSize)
            socket->abort(); // too long: dropped without an answer
        return;
    }
    const QByteArray line = socket->read(newline + 1).chopped(1);
    socket->setProperty("vekDone", true);
    const std::optional<InstanceMessage> message = InstanceMessage::decode(line);
    if (!message) {
        socket->abort();
        return;
    }
    socket->write(confirmation);
    socket->disconnectFromServer();
    if (message->kind == InstanceMessage::Kind::Show)
        Q_EMIT showRequested();
    else
        Q_EMIT linkReceived(message->link);
}
