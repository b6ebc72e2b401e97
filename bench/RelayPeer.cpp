/*
 * Starts a relay as a child process and gathers the address and credential a client needs to use
 * it. An executable service file is configured, started and joined through an invitation;
 * otherwise this same program is started again in its relay role. The service steps depend on
 * their order: the configuration is written before serving, and the address found in the log is
 * where the invitation is redeemed. Failures are left as text in m_failure.
 */
#include "bench/RelayPeer.h"

#include "relayclient/Redemption.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QThread>
#include <QUrl>

namespace {
/// POSTs the invitation `code` to the relay at `url` and returns the reply body.
QByteArray redeem(const QUrl& url, const QString& code) {
    const QByteArray body =
        QJsonDocument(QJsonObject{{QStringLiteral("code"), code},
                                  {QStringLiteral("device_name"), QStringLiteral("benchmark")}})
            .toJson(QJsonDocument::Compact);
    QTcpSocket socket;
    socket.connectToHost(url.host(), quint16(url.port()));
    if (!socket.waitForConnected(5000))
        return {};
    // "Connection: close" asks the relay to hang up after its reply, which is how the loop below
    // knows the reply is complete.
    socket.write("POST /v1/invitations/redeem HTTP/1.1\r\nHost: " + url.authority().toUtf8() +
                 "\r\nContent-Type: application/json\r\nContent-Length: " +
                 QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
    QByteArray reply;
    // Each wait lasts at most 10 s. The loop ends when a wait brings nothing more, or when the
    // connection is closed and its bytes are read.
    while (socket.waitForReadyRead(10000) || socket.bytesAvailable() > 0) {
        reply += socket.readAll();
        if (socket.state() != QAbstractSocket::ConnectedState && socket.bytesAvailable() == 0)
            break;
    }
    reply += socket.readAll();
    // Any other status gives an empty result, as a failed connection does. The 4 skips the blank
    // line between head and body.
    if (!reply.startsWith("HTTP/1.1 200"))
        return {};
    return reply.mid(reply.indexOf("\r\n\r\n") + 4);
}
} // namespace

RelayPeer::RelayPeer(const QString& servicePath, const QString& hostCommand,
                     const QString& scratch, const QString& listenAddress) {
    // A missing or non-executable service file is no failure here: it selects the test relay.
    if (QFileInfo(servicePath).isExecutable())
        startService(servicePath, hostCommand, scratch, listenAddress);
    else
        startTestRelay(hostCommand);
}

void RelayPeer::startService(const QString& servicePath, const QString& hostCommand,
                             const QString& scratch, const QString& listenAddress) {
    m_kind = QStringLiteral("relay service");
    const QString config = scratch + QStringLiteral("/relay.conf");
    QFile file(config);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        m_failure = QStringLiteral("cannot write ") + config;
        return;
    }
    // Port 0 lets the system pick a free port, which serve() then reads from the log. Both values
    // are filled in by one arg() call, so a "%2" inside the command's path is left alone.
    file.write(QStringLiteral("[General]\nlisten=%2:0\nhostCommand=%1\n"
                              "previewHost=127.0.0.1\npreviewPorts=1024-65535\n")
                   .arg(hostCommand, listenAddress)
                   .toUtf8());
    file.close();

    // serve() has already noted the reason in m_failure.
    if (!serve(servicePath, config, scratch))
        return;
    m_token = join(servicePath, config, QStringLiteral("benchmark"));
    // Without a credential the address is cleared too, so the two are set together or not at all.
    if (m_token.isEmpty())
        m_url.clear();
}

// Serves an existing configuration without inviting or redeeming, so the token stays unset. The
// peer is returned even when the start failed, with the reason in m_failure.
std::unique_ptr<RelayPeer> RelayPeer::serving(const QString& servicePath, const QString& config,
                                              const QString& scratch) {
    std::unique_ptr<RelayPeer> peer(new RelayPeer);
    peer->m_kind = QStringLiteral("relay service");
    peer->serve(servicePath, config, scratch);
    return peer;
}

bool RelayPeer::serve(const QString& servicePath, const QString& config, const QString& scratch) {
    const QString log = scratch + QStringLiteral("/serve.log");
    m_child = std::make_unique<Child>(
        servicePath, QStringList{QStringLiteral("--config"), config, QStringLiteral("serve")},
        QProcessEnvironment::systemEnvironment(), log);
    static const QRegularExpression listening(QStringLiteral("listening on (http://[0-9.:]+)"));
    // Waits up to about 200 x 50 ms = 10 s, and less if the child ends early. The log is read
    // again from its start on each round, so a line half written in one round is found whole in a
    // later one.
    for (int i = 0; i < 200 && m_child->running(); ++i) {
        QFile serveLog(log);
        serveLog.open(QIODevice::ReadOnly);
        const auto match = listening.match(QString::fromUtf8(serveLog.readAll()));
        if (match.hasMatch()) {
            m_url = match.captured(1);
            return true;
        }
        QThread::msleep(50);
    }
    m_failure = QStringLiteral("tessik-vek-relay did not start listening");
    return false;
}

// Needs the service to be running, since the code is redeemed at m_url. An empty result means
// failure, with the reason in m_failure.
QString RelayPeer::join(const QString& servicePath, const QString& config, const QString& member) {
    QProcess invite;
    invite.start(servicePath,
                 {QStringLiteral("--config"), config, QStringLiteral("invite"), member});
    if (!invite.waitForFinished(10000) || invite.exitCode() != 0) {
        m_failure = QStringLiteral("invite: ") + QString::fromUtf8(invite.readAllStandardError());
        return {};
    }
    // The first line is the code; a join link and a command may follow.
    const QString code = QString::fromUtf8(invite.readAllStandardOutput()).section(u'\n', 0, 0);
    const std::optional<Redemption> redemption = Redemption::decode(redeem(QUrl(m_url), code));
    if (!redemption) {
        m_failure = QStringLiteral("the invitation could not be redeemed");
        return {};
    }
    return redemption->credential;
}

void RelayPeer::startTestRelay(const QString& hostCommand) {
    m_kind = QStringLiteral("test relay");
    // The test relay answers host commands with a canned reply: the host tool's own.
    QProcess tool;
    // The tool runs once, before the relay starts, so later host commands get this same answer. If
    // it prints nothing, the relay role receives an empty argument and replies with an empty
    // object.
    tool.start(hostCommand, {QStringLiteral("status")});
    tool.waitForFinished(10000);
    const QString reply = QString::fromUtf8(tool.readAllStandardOutput());
    m_child = std::make_unique<Child>(QCoreApplication::applicationFilePath(),
                                      QStringList{QStringLiteral("relay"), reply});
    // The relay role prints its port as its first line. No line within the default 30 s, or an
    // early end of the child, counts as a failed start.
    const auto port = m_child->line();
    if (!port) {
        m_failure = QStringLiteral("the test relay did not start");
        return;
    }
    m_url = QStringLiteral("http://127.0.0.1:") + QString::fromLatin1(*port);
    m_token = QStringLiteral("bench-device-credential");
}
