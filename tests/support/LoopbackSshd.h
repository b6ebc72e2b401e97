#pragma once

#include <QProcess>
#include <QString>
#include <QTemporaryDir>

/// A real OpenSSH server on 127.0.0.1 (or another address of this machine's) with temporary
/// host and client keys, for the current user. Clients reach it through sshPath(), a wrapper that
/// adds `-F` with a client configuration naming the host alias `tessik-test`. Each fixture has its
/// own port, keys and scratch folder, and its sessions (shared connections included) end with it.
class LoopbackSshd {
public:
    /// Listens on `address` (an IPv4 address of this machine's network namespace).
    explicit LoopbackSshd(QString address = QStringLiteral("127.0.0.1"));
    ~LoopbackSshd();

    /// Makes the server see the current account with `shell` as its login shell (the program
    /// that reads every remote command), as a build account with that shell would have. The
    /// server then runs in a mount namespace of its own with its own copy of the password
    /// database, which needs root. Call before start().
    void setLoginShell(const QString& shell) { m_loginShell = shell; }
    /// Sets `name` to `value` (no blanks or quotes in it) in the environment of every session,
    /// as the build account's own profile would; call before start(). Forced commands of
    /// authorized_keys lines run without any wrapper that could set it.
    void setSessionEnvironment(const QString& name, const QString& value) {
        m_environment << name + u'=' + value;
    }

    /// Lines added to the server's configuration and to the client configuration's test host
    /// (as a user's ~/.ssh/config would have them), such as a key exchange that only these two
    /// share. Call before start().
    void setServerSettings(const QString& lines) { m_serverSettings = lines; }
    void setClientSettings(const QString& lines) { m_clientSettings = lines; }

    /// Starts the server; on failure returns false and fills `error`.
    bool start(QString* error);

    /// The SSH destination to configure: the login name at the test host alias.
    QString destination() const;
    /// The same destination as an ssh:// address with the server's own port.
    QString addressWithPort() const;
    /// The wrapper to configure as `sshPath`.
    QString sshPath() const;
    /// A file in the server's scratch folder (for host tools and what they record).
    QString filePath(const QString& name) const;
    quint16 port() const { return m_port; }

    /// Does what a user's own ssh configuration with `ControlMaster auto` leads to: the client
    /// configuration names a shared connection, and one is started and left running. Returns
    /// its socket, or an empty string and `error`.
    QString startUserMaster(QString* error);

private:
    bool run(const QString& program, const QStringList& arguments, QString* error);
    bool writeClientConfig(const QString& extra);
    /// Ends the server's sessions, so that no shared connection to it outlives the fixture.
    void endSessions();
    /// The program and arguments that start the server, with the login shell in place.
    bool serverCommand(QString* program, QStringList* arguments, QString* error);

    const QString m_address;
    QTemporaryDir m_dir;
    QProcess m_server;
    quint16 m_port = 0;
    QString m_loginShell;
    QStringList m_environment;
    QString m_serverSettings;
    QString m_clientSettings;
};
