#pragma once

#include "core/CancelToken.h"
#include "core/RelayRoute.h"
#include "core/VekConfiguration.h"

#include <QList>
#include <QObject>
#include <QPointer>

#include <QCoroTask>

#include <chrono>
#include <functional>
#include <memory>

class QProcess;

/// The local end of a preview over SSH: `ssh -N -L` from the local port to the build host's
/// port, in a process of its own that leads a process group of its own (so that an `sshPath`
/// wrapper goes with it) and ends with this program. Its process is a child of `owner`, not
/// of this object: once stopped, it goes on ending after this object is gone, and the owner
/// finds it among ending() until it has exited.
class SshTunnel : public QObject, public PreviewProxy {
    Q_OBJECT
public:
    SshTunnel(const VekConfiguration& configuration, qint64 remotePort, QObject& owner);
    ~SshTunnel() override;

    /// Starts ssh and returns once it runs; it does not wait for the forward to carry traffic.
    /// Throws PlatformError when ssh cannot be started, CancelledError when `cancel` fires
    /// first (the forward is then left to start, as it is left up during a reachability wait).
    QCoro::Task<> start(std::shared_ptr<CancelToken> cancel);
    /// Asks the forward and its group to end (SIGTERM), without waiting.
    void stop() override;
    /// Has `handler` called once when the forward ends on its own (not through stop()).
    void whenTurnedAway(std::function<void()> handler) override;
    bool isRunning() const;
    /// The host and SSH client this forward goes through.
    bool goesThrough(const VekConfiguration& configuration) const;

    /// The forwards among `owner`'s children that were asked to end and still run.
    static QList<QPointer<QProcess>> ending(const QObject& owner);
    /// Waits, at most `timeout`, until each of `forwards` has exited or gone. Returns false
    /// when `cancel` fired first.
    static QCoro::Task<bool> waitForExit(QList<QPointer<QProcess>> forwards,
                                         std::chrono::milliseconds timeout,
                                         std::shared_ptr<CancelToken> cancel);
    /// Waits up to `timeout` for `forwards` to exit, then kills what is left, with its group,
    /// and waits a moment more. Returns false when `cancel` fired first.
    static QCoro::Task<bool> endWithin(QList<QPointer<QProcess>> forwards,
                                       std::chrono::milliseconds timeout,
                                       std::shared_ptr<CancelToken> cancel);
    /// Reaps every forward of `owner` that still runs, killing it if it will not go: for an
    /// owner on its way out. Blocks for a moment at most.
    static void reapAll(const QObject& owner);

private:
    QPointer<QProcess> m_process;
    const QString m_host;
    const QString m_sshPath;
    std::function<void()> m_onEnded;
};
