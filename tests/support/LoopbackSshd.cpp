/*
 * Runs a real sshd for tests, with its keys, configuration and client wrapper in a temporary
 * folder. start makes the keys, picks the port, writes the files that depend on both, launches the
 * server and waits until it accepts a connection. After that, sshPath together with destination or
 * addressWithPort reaches it without touching the user's own ssh settings. startUserMaster builds
 * on a started server, and the destructor ends sessions and server.
 */
#include "tests/support/LoopbackSshd.h"

#include "core/VekConfiguration.h"
#include "tests/support/TestFiles.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

#include <csignal>
#include <utility>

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

LoopbackSshd::LoopbackSshd(QString address)
    : m_address(std::move(address)) {}

// The file is written anew each time, so the extra lines of an earlier call are gone.
// m_clientSettings and extra land inside the tessik-test block and must end with a line break, or
// the next Host line would be joined to them. ssh keeps the first value it finds for an option, so
// they can add options but not override those above. The port has to be chosen before this is
// called.
bool LoopbackSshd::writeClientConfig(const QString& extra) {
    return writeText(filePath(QStringLiteral("client_config")),
                     QStringLiteral("Host tessik-test\n"
                                    "  HostName %3\n"
                                    "  Port %1\n"
                                    "  IdentityFile %2/client_key\n"
                                    "  IdentitiesOnly yes\n"
                                    "  UserKnownHostsFile %2/known_hosts\n"
                                    "  GlobalKnownHostsFile /dev/null\n"
                                    "  StrictHostKeyChecking yes\n"
                                    "  LogLevel ERROR\n")
                             .arg(m_port)
                             .arg(m_dir.path(), m_address) +
                         m_clientSettings + extra +
                         // Reached by address, its port given elsewhere.
                         QStringLiteral("Host %2\n"
                                        "  IdentityFile %1/client_key\n"
                                        "  IdentitiesOnly yes\n"
                                        "  UserKnownHostsFile %1/known_hosts\n"
                                        "  GlobalKnownHostsFile /dev/null\n"
                                        "  StrictHostKeyChecking yes\n"
                                        "  LogLevel ERROR\n")
                             .arg(m_dir.path(), m_address));
}

QString LoopbackSshd::startUserMaster(QString* error) {
    const QString socket = filePath(QStringLiteral("user-master"));
    // The settings stay in the client configuration, so later runs through sshPath() to the same
    // alias share this connection. ControlPersist keeps the master in the background with no idle
    // limit.
    if (!writeClientConfig(
            QStringLiteral("  ControlMaster auto\n  ControlPath %1\n  ControlPersist yes\n")
                .arg(socket))) {
        *error = QStringLiteral("cannot write the configuration");
        return {};
    }
    // -f: ssh goes to the background once it is connected and its socket is up.
    if (!run(sshPath(), {QStringLiteral("-f"), QStringLiteral("-N"), destination()}, error) ||
        !run(sshPath(), {QStringLiteral("-O"), QStringLiteral("check"), destination()}, error))
        return {};
    // Reached only after the master has answered the check through this socket.
    return socket;
}

void LoopbackSshd::endSessions() {
    const qint64 server = m_server.processId();
    // processId is 0 when no server runs, and 0 is also the parent id of the system's first
    // process, so the search below must not start with it.
    if (server <= 0)
        return;
    // Each session is a child of the listening server; ending it ends its connection.
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool number = false;
        const int pid = entry.toInt(&number);
        // /proc also has folders that do not belong to a process.
        if (!number)
            continue;
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        // The process may have ended since the folder was listed.
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        // pid (name) state ppid ...: the name may hold blanks, so read after its ')'.
        const QByteArray line = stat.readAll();
        // From "42 (a b) S 7 1" this keeps "S 7 1", so field 0 is the state and field 1 the
        // parent's id, here 7.
        const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
        if (fields.size() > 1 && fields.at(1).toLongLong() == server)
            ::kill(pid, SIGTERM);
    }
}

LoopbackSshd::~LoopbackSshd() {
    // Sessions go first, while the server still runs: they are found by its process id as their
    // parent, and once it has ended they would have another parent.
    endSessions();
    if (m_server.state() != QProcess::NotRunning) {
        m_server.terminate();
        if (!m_server.waitForFinished(3000))
            m_server.kill();
        // Collects the process after a kill. If the server has already finished, this returns at
        // once.
        m_server.waitForFinished(3000);
    }
}

bool LoopbackSshd::run(const QString& program, const QStringList& arguments, QString* error) {
    QProcess process;
    process.start(program, arguments);
    // A program that cannot be started fails here as well, as does one still running after 30
    // seconds, which is killed when the QProcess object goes.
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
    // Two key pairs: the server proves itself with the first, which the client knows from
    // known_hosts, and the client logs in with the second, listed in authorized_keys.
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

    // Chosen before any configuration is written, because the server's file, the client's file and
    // the known_hosts entry all contain it.
    m_port = freeLoopbackPort();
    // StrictModes is off so that sshd does not refuse authorized_keys over the ownership or mode
    // of the folders above it. m_serverSettings comes last: for an option such as
    // PasswordAuthentication sshd keeps the first value it reads, so the settings can add to the
    // list above but not change such an option. The environment's entries share one SetEnv line,
    // separated by blanks.
    const QString serverConfig =
        QStringLiteral("Port %1\n"
                       "ListenAddress %3\n"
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
            .arg(dir, m_address) +
        (m_environment.isEmpty() ? QString() : u"SetEnv "_qs + m_environment.join(u' ') + u'\n') +
        m_serverSettings;
    QFile hostKey(filePath(QStringLiteral("host_key.pub")));
    hostKey.open(QIODevice::ReadOnly);
    // ssh looks up a server on a port other than 22 as [address]:port, and with strict checking it
    // refuses one without an entry. From the public key file only the type and the key are taken,
    // not the comment after them.
    const QString knownHost = QStringLiteral("[%1]:%2 ").arg(m_address).arg(m_port) +
                              QString::fromUtf8(hostKey.readAll()).section(u' ', 0, 1);
    // The wrapper script lets callers use sshPath() like the plain client while -F replaces both
    // the user's and the system's configuration. It uses exec, so a signal to the started process
    // reaches ssh itself.
    if (!writeText(filePath(QStringLiteral("sshd_config")), serverConfig) ||
        !writeClientConfig(QString()) ||
        !writeText(filePath(QStringLiteral("known_hosts")), knownHost + u'\n') ||
        !writeExecutable(
            sshPath(),
            QStringLiteral("#!/bin/sh\nexec /usr/bin/ssh -F %1/client_config \"$@\"\n").arg(dir))) {
        *error = QStringLiteral("cannot write the configuration");
        return false;
    }

    QString program;
    QStringList arguments;
    if (!serverCommand(&program, &arguments, error))
        return false;
    // sshd logs to standard error because of -e, and forwarding shows its messages in the test's
    // own output.
    m_server.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_server.start(program, arguments);
    if (!m_server.waitForStarted(5000)) {
        *error = QStringLiteral("sshd: ") + m_server.errorString();
        return false;
    }
    // Ready once it accepts connections.
    QDeadlineTimer deadline(10000);
    while (!deadline.hasExpired()) {
        // A server that refuses its configuration ends right away; this reports it now instead of
        // after the whole deadline.
        if (m_server.state() == QProcess::NotRunning) {
            *error = QStringLiteral("sshd exited with status %1").arg(m_server.exitCode());
            return false;
        }
        // Each attempt takes a new socket, and the successful one is closed again when it goes out
        // of scope, so the probe leaves no connection open.
        QTcpSocket probe;
        probe.connectToHost(QHostAddress(m_address), m_port);
        if (probe.waitForConnected(200))
            return true;
        QThread::msleep(50);
    }
    *error = QStringLiteral("sshd did not accept connections");
    // The server may still be running at this point; the destructor ends it.
    return false;
}

bool LoopbackSshd::serverCommand(QString* program, QStringList* arguments, QString* error) {
    // With -D sshd stays in the foreground, so m_server holds the process that is the parent of
    // the sessions, as endSessions needs. The path is absolute because sshd starts itself again
    // for connections and insists on one.
    const QStringList server{QStringLiteral("/usr/sbin/sshd"), QStringLiteral("-D"),
                             QStringLiteral("-e"), QStringLiteral("-f"),
                             filePath(QStringLiteral("sshd_config"))};
    if (m_loginShell.isEmpty()) {
        *program = server.first();
        *arguments = server.mid(1);
        return true;
    }
    if (geteuid() != 0) {
        *error = QStringLiteral("a login shell of its own needs root (a private mount namespace)");
        return false;
    }
    if (!QFileInfo(m_loginShell).isExecutable()) {
        *error = m_loginShell + QStringLiteral(" is not installed");
        return false;
    }
    // The password database as it is, with this account's shell changed.
    QFile passwd(QStringLiteral("/etc/passwd"));
    if (!passwd.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read /etc/passwd");
        return false;
    }
    QStringList lines = QString::fromUtf8(passwd.readAll()).split(u'\n');
    bool found = false;
    for (QString& line : lines) {
        QStringList fields = line.split(u':');
        // Lines without exactly seven fields, such as the empty piece after the last line break,
        // pass through unchanged. With /bin/zsh as the shell, "dev:x:1000:1000::/home/dev:/bin/sh"
        // becomes "dev:x:1000:1000::/home/dev:/bin/zsh".
        if (fields.size() == 7 && fields.first() == loginName()) {
            fields.last() = m_loginShell;
            line = fields.join(u':');
            found = true;
        }
    }
    // The copy is mounted over /etc/passwd only inside the server's private mount namespace, so
    // the rest of the system keeps seeing its own file. An account that is not listed in
    // /etc/passwd itself cannot be given a shell this way and ends in the error below.
    const QString copy = filePath(QStringLiteral("passwd"));
    if (!found || !writeText(copy, lines.join(u'\n'))) {
        *error = QStringLiteral("cannot make a password database for ") + loginName();
        return false;
    }
    // unshare and sh exec what follows, so the server keeps the process that was started.
    *program = QStringLiteral("/usr/bin/unshare");
    *arguments =
        QStringList{QStringLiteral("--mount"),
                    QStringLiteral("--propagation"),
                    QStringLiteral("private"),
                    QStringLiteral("/bin/sh"),
                    QStringLiteral("-c"),
                    QStringLiteral("mount --bind \"$1\" /etc/passwd && shift && exec \"$@\""),
                    QStringLiteral("sh"),
                    copy} +
        server;
    // In the sh script the argument "sh" becomes $0 and the copy $1; shift drops the copy, and
    // what is left in "$@" is the server's command line.
    return true;
}

QString LoopbackSshd::destination() const {
    // The alias picks the first block of the client configuration, which supplies the address and
    // the port.
    return loginName() + QStringLiteral("@tessik-test");
}

QString LoopbackSshd::addressWithPort() const {
    // Goes past the alias, so the block for the bare address applies. That block has no port,
    // which is why it is given here.
    return QStringLiteral("ssh://%1@%2:%3").arg(loginName(), m_address).arg(m_port);
}

QString LoopbackSshd::sshPath() const {
    // The wrapper script, which exists only once start has written it.
    return filePath(QStringLiteral("ssh"));
}

QString LoopbackSshd::filePath(const QString& name) const {
    return m_dir.filePath(name);
}
