#pragma once

#include "bench/Child.h"

#include <QString>
#include <QStringList>

#include <memory>
#include <sys/types.h>

/// The relay the benchmark and the soak go through: the relay service when it is built
/// (`tessik-vek-relay`, with a configuration, an invitation and a redeemed device credential
/// of its own), otherwise the test relay of the test suite.
class RelayPeer {
public:
    /// Starts a relay whose host tool is `hostCommand` (it answers status polls). Uses the
    /// relay service at `servicePath` when that is an executable, listening on
    /// `listenAddress`; `scratch` is a folder for its configuration and database. Check url()
    /// for success.
    RelayPeer(const QString& servicePath, const QString& hostCommand, const QString& scratch,
              const QString& listenAddress = QStringLiteral("127.0.0.1"));

    /// The relay service at `servicePath` serving the configuration `config` as it is (its
    /// log goes to `scratch`). Check url() for success.
    static std::unique_ptr<RelayPeer> serving(const QString& servicePath, const QString& config,
                                              const QString& scratch);
    /// Invites `member` with the service's own `invite` and redeems the code as a new device:
    /// the device credential, or empty (see failure()).
    QString join(const QString& servicePath, const QString& config, const QString& member);

    /// "http://ADDRESS:PORT", or empty when the relay did not start.
    QString url() const { return m_url; }
    /// The device credential to present.
    QString token() const { return m_token; }
    pid_t pid() const { return m_child ? m_child->pid() : 0; }
    /// "relay service" or "test relay".
    QString kind() const { return m_kind; }
    /// What went wrong, when url() is empty.
    QString failure() const { return m_failure; }

private:
    RelayPeer() = default;
    bool serve(const QString& servicePath, const QString& config, const QString& scratch);
    void startService(const QString& servicePath, const QString& hostCommand,
                      const QString& scratch, const QString& listenAddress);
    void startTestRelay(const QString& hostCommand);

    std::unique_ptr<Child> m_child;
    QString m_url;
    QString m_token;
    QString m_kind;
    QString m_failure;
};
