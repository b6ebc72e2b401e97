#include "app/VekInstanceChannel.h"

#include "core/RuntimeDirectory.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QTimer>

namespace {
/// The running instance's answer to a request it can act on.
const QByteArray taken = QByteArrayLiteral("taken\n");
/// The later start's confirmation that it still wants the request done.
const QByteArray go = QByteArrayLiteral("go");
/// What instances of earlier versions answer, having acted on the request already.
const QByteArray actedAlready = QByteArrayLiteral("ok\n");
constexpr qsizetype longestAnswer = 6;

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

VekInstanceChannel::~VekInstanceChannel() {
    // Its connections go with it, and with them their entries in m_taken.
    delete m_server;
}

QString VekInstanceChannel::defaultSocketPath() {
    // Never a shared folder: whoever can make the socket there hears every request, join codes
    // included.
    const QString directory = runtimeDirectory();
    return directory.isEmpty() ? QString()
                               : QDir(directory).filePath(QStringLiteral("tessik-vek.socket"));
}

bool VekInstanceChannel::inPrivateFolder() const {
    return !m_path.isEmpty() && isPrivateFolder(QFileInfo(m_path).absolutePath());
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
    if (!inPrivateFolder())
        return HandOver::NotPrivate;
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
    while (!answer.contains('\n') && answer.size() < longestAnswer) {
        if (socket.bytesToWrite() > 0)
            socket.waitForBytesWritten(remaining());
        if (socket.state() != QLocalSocket::ConnectedState && socket.bytesAvailable() == 0)
            return HandOver::Refused;
        if (socket.bytesAvailable() == 0 && !socket.waitForReadyRead(remaining())) {
            if (socket.state() != QLocalSocket::ConnectedState)
                return HandOver::Refused;
            // Closed without the confirmation: the instance drops the request when it wakes.
            return HandOver::NoAnswer;
        }
        answer += socket.read(longestAnswer - answer.size());
    }
    if (answer == actedAlready) {
        socket.disconnectFromServer();
        return HandOver::Delivered;
    }
    if (answer != taken)
        return HandOver::Refused;
    // From here on the request is this start's promise: the instance has answered, so the
    // confirmation goes at once.
    socket.write(go + '\n');
    socket.waitForBytesWritten(1000);
    if (socket.bytesToWrite() > 0)
        return HandOver::Refused;
    socket.disconnectFromServer();
    return HandOver::Delivered;
}

bool VekInstanceChannel::listen() {
    if (m_server && m_server->isListening())
        return true;
    if (!inPrivateFolder())
        return false;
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
        connect(socket, &QObject::destroyed, this, [this, socket] { m_taken.remove(socket); });
        // A client that never finishes its request, or never confirms it, is cut off. What it
        // sent while this instance was not running (stopped, say) is read before that verdict.
        auto* deadline = new QTimer(socket);
        deadline->setObjectName(QStringLiteral("vekDeadline"));
        deadline->setSingleShot(true);
        connect(deadline, &QTimer::timeout, this, [this, socket] {
            socket->waitForReadyRead(0);
            read(socket);
            if (!socket->property("vekDone").toBool())
                socket->abort();
        });
        deadline->start(readTimeout);
        read(socket);
    }
}

void VekInstanceChannel::read(QLocalSocket* socket) {
    // An answer to a sender that has gone closes the connection at once.
    while (socket->state() == QLocalSocket::ConnectedState &&
           !socket->property("vekDone").toBool()) {
        const qsizetype newline = socket->peek(InstanceMessage::maximumSize).indexOf('\n');
        if (newline < 0) {
            if (socket->bytesAvailable() >= InstanceMessage::maximumSize)
                socket->abort(); // too long: dropped without an answer
            return;
        }
        const QByteArray line = socket->read(newline + 1).chopped(1);
        if (const auto waiting = m_taken.constFind(socket); waiting != m_taken.constEnd()) {
            const InstanceMessage message = *waiting;
            m_taken.remove(socket);
            socket->setProperty("vekDone", true);
            if (line != go) {
                socket->abort();
                return;
            }
            socket->disconnectFromServer();
            if (message.kind == InstanceMessage::Kind::Show)
                Q_EMIT showRequested();
            else
                Q_EMIT linkReceived(message.link);
            return;
        }
        const std::optional<InstanceMessage> message = InstanceMessage::decode(line);
        if (!message) {
            socket->setProperty("vekDone", true);
            socket->abort();
            return;
        }
        // Acted on only once the sender confirms: one that gave up meanwhile never does. It has
        // the whole wait again for that.
        m_taken.insert(socket, *message);
        socket->write(taken);
        socket->flush();
        if (auto* deadline = socket->findChild<QTimer*>(QStringLiteral("vekDeadline")))
            deadline->start(readTimeout);
    }
}
