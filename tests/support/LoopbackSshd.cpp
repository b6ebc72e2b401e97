#include "LoopbackSshd.h"

#include "TestFiles.h"
#include "VekConfiguration.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

#include <unistd.h>

namespace {
bool writeText(const QString& path, const QString& text) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    file.write(text.toUtf8());
    return true;
}

} // namespace

LoopbackSshd::LoopbackSshd() = default;

LoopbackSshd::~LoopbackSshd() {
    if (m_server.state() != QProcess::NotRunning) {
        m_server.terminate();
        if (!m_server.waitForFinished(3000))
            m_server.kill();
        m_server.waitForFinished(3000);
    }
}

bool LoopbackSshd::run(const QString& program, const QStringList& arguments, QString* error) {
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForFinished(30000) || process.exitCode() != 0) {
        *error = program + QStringLiteral(": ") +
                 QString::fromUtf8(process.readAllStandardError()) + process.errorString();
        return false;
    }
    return true;
}

bool LoopbackSshd::start(QString* error) {
    if (!m_dir.isValid()) {
        *error = QStringLiteral("no temporary folder");
        return false;
    }
    const QString dir = m_dir.path();
    const QString keygen = QStringLiteral("/usr/bin/ssh-keygen");
    if (!run(keygen,
             {QStringLiteral("-q"), QStringLiteral("-t"), QStringLiteral("ed25519"),
              QStringLiteral("-N"), QString(), QStringLiteral("-f"),
              filePath(QStringLiteral("host_key"))},
             error) ||
        !run(keygen,
             {QStringLiteral("-q"), QStringLiteral("-t"), QStringLiteral("ed25519"),
              QStringLiteral("-N"), QString(), QStringLiteral("-f"),
              filePath(QStringLiteral("client_key"))},
             error))
        return false;
    QFile::copy(filePath(QStringLiteral("client_key.pub")),
                filePath(QStringLiteral("authorized_keys")));

    if (geteuid() == 0)
        QDir().mkpath(QStringLiteral("/run/sshd")); // sshd's privilege separation folder

    m_port = freeLoopbackPort();
    const QString serverConfig = QStringLiteral("Port %1\n"
                                                "ListenAddress 127.0.0.1\n"
                                                "HostKey %2/host_key\n"
                                                "PidFile %2/sshd.pid\n"
                                                "AuthorizedKeysFile %2/authorized_keys\n"
                                                "PubkeyAuthentication yes\n"
                                                "PasswordAuthentication no\n"
                                                "KbdInteractiveAuthentication no\n"
                                                "UsePAM no\n"
                                                "StrictModes no\n"
                                                "PermitRootLogin prohibit-password\n"
                                                "AllowTcpForwarding yes\n"
                                                "PermitUserEnvironment no\n"
                                                "LogLevel ERROR\n")
                                     .arg(m_port)
                                     .arg(dir);
    QFile hostKey(filePath(QStringLiteral("host_key.pub")));
    hostKey.open(QIODevice::ReadOnly);
    const QString knownHost = QStringLiteral("[127.0.0.1]:%1 ").arg(m_port) +
                              QString::fromUtf8(hostKey.readAll()).section(u' ', 0, 1);
    const QString clientConfig = QStringLiteral("Host tessik-test\n"
                                                "  HostName 127.0.0.1\n"
                                                "  Port %1\n"
                                                "  IdentityFile %2/client_key\n"
                                                "  IdentitiesOnly yes\n"
                                                "  UserKnownHostsFile %2/known_hosts\n"
                                                "  GlobalKnownHostsFile /dev/null\n"
                                                "  StrictHostKeyChecking yes\n"
                                                "  LogLevel ERROR\n")
                                     .arg(m_port)
                                     .arg(dir);
    if (!writeText(filePath(QStringLiteral("sshd_config")), serverConfig) ||
        !writeText(filePath(QStringLiteral("client_config")), clientConfig) ||
        !writeText(filePath(QStringLiteral("known_hosts")), knownHost + u'\n') ||
        !writeExecutable(
            sshPath(),
            QStringLiteral("#!/bin/sh\nexec /usr/bin/ssh -F %1/client_config \"$@\"\n").arg(dir))) {
        *error = QStringLiteral("cannot write the configuration");
        return false;
    }

    m_server.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_server.start(QStringLiteral("/usr/sbin/sshd"),
                   {QStringLiteral("-D"), QStringLiteral("-e"), QStringLiteral("-f"),
                    filePath(QStringLiteral("sshd_config"))});
    if (!m_server.waitForStarted(5000)) {
        *error = QStringLiteral("sshd: ") + m_server.errorString();
        return false;
    }
    // Ready once it accepts connections.
    QDeadlineTimer deadline(10000);
    while (!deadline.hasExpired()) {
        if (m_server.state() == QProcess::NotRunning) {
            *error = QStringLiteral("sshd exited with status %1").arg(m_server.exitCode());
            return false;
        }
        QTcpSocket probe;
        probe.connectToHost(QHostAddress::LocalHost, m_port);
        if (probe.waitForConnected(200))
            return true;
        QThread::msleep(50);
    }
    *error = QStringLiteral("sshd did not accept connections");
    return false;
}

QString LoopbackSshd::destination() const {
    return loginName() + QStringLiteral("@tessik-test");
}

QString LoopbackSshd::sshPath() const {
    return filePath(QStringLiteral("ssh"));
}

QString LoopbackSshd::filePath(const QString& name) const {
    return m_dir.filePath(name);
}
