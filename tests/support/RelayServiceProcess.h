#pragma once

#include <QByteArray>
#include <QMap>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QUrl>

#include <memory>
#include <tuple>

/// The real `tessik-vek-relay` as a child process on a free loopback port, with a
/// configuration and state of its own in a temporary folder.
class RelayServiceProcess {
public:
    /// `settings` are `[General]` keys of relay.conf, written as given (values in INI syntax);
    /// `listen` is a free loopback port unless they name one.
    /// The configuration and state go to `folder` when one is named (a small file system of
    /// the test's, say), else to a temporary folder.
    explicit RelayServiceProcess(QMap<QString, QString> settings, const QString& folder = {});
    ~RelayServiceProcess();

    /// The environment of the service and its command line (and so of the host tool it runs);
    /// this process's unless set.
    void setEnvironment(const QProcessEnvironment& environment) { m_environment = environment; }
    /// Starts the service with at most `count` open files (soft and hard limit); 0 inherits.
    void setDescriptorLimit(int count) { m_descriptorLimit = count; }

    /// Starts `serve` and waits until it listens. False when it did not (see log()).
    bool start();
    /// Sends SIGTERM and waits for the exit; returns the exit code, or -1 on a crash/hang.
    int terminate();

    /// "http://127.0.0.1:PORT", or https with TLS.
    QUrl url() const { return m_url; }
    qint64 pid() const { return m_process ? m_process->processId() : 0; }
    /// What the service has written to standard error so far.
    QString log();
    /// The resident memory of the service in KiB (0 when unknown).
    qint64 residentKiB() const;

    /// Runs the relay's command line on the same configuration: exit code, output, errors.
    std::tuple<int, QString, QString> run(const QStringList& arguments) const;
    /// `invite NAME` (and more arguments); the code, or an empty string.
    QString invite(const QString& name, const QStringList& more = {}) const;
    /// A device as redemption hands it out.
    struct Device {
        QString credential;
        qint64 id = 0;
    };
    /// Redeems a fresh invitation for `name` over HTTP; an empty credential when that failed.
    Device joinAs(const QString& name) const;
    /// `revoke DEVICE`; true on success.
    bool revoke(qint64 device) const;

    /// POSTs `body` to the redemption path: status and reply body.
    std::pair<int, QByteArray> postRedeem(const QByteArray& body) const;
    /// The HTTP status with which the service answers a WebSocket handshake at `target`
    /// (path and query) carrying `authorization` as the Authorization header, if not empty.
    int handshakeStatus(const QByteArray& target, const QByteArray& authorization) const;
    /// The same handshake's whole answer: status line, header and what body came with it.
    QByteArray handshakeAnswer(const QByteArray& target, const QByteArray& authorization) const;

    QString configPath() const;

private:
    QTemporaryDir m_dir;
    QString m_folder;
    QProcessEnvironment m_environment = QProcessEnvironment::systemEnvironment();
    int m_descriptorLimit = 0;
    std::unique_ptr<QProcess> m_process;
    QByteArray m_log;
    QUrl m_url;
};
