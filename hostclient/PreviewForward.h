#pragma once

#include "core/CancelToken.h"
#include "core/RelayRoute.h"
#include "core/VekConfiguration.h"

#include <QList>
#include <QObject>
#include <QUrl>

#include <QCoroTask>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>

class SshTunnel;

/// How long the reachability wait of a preview tries and how often, and how long an ending
/// SSH forward may take to free the local port.
struct PreviewTimings {
    std::chrono::milliseconds requestTimeout{1000};
    std::chrono::milliseconds pause{200};
    int attempts = 30;
    std::chrono::milliseconds releaseTimeout{2000};
    /// How long another program of ours may take to let go of the local port when its local
    /// end reaches something other than the one asked for.
    std::chrono::milliseconds holderTimeout{10000};
};

/// The local end of a preview: an SSH port forward or a relay local proxy on the one local
/// port. It owns at most one of either; starting a new local end closes both kinds first,
/// and the destructor closes whatever is up.
class PreviewForward : public QObject {
    Q_OBJECT
public:
    PreviewForward(VekConfiguration configuration, std::shared_ptr<RelayRoute> relayRoute,
                   PreviewTimings timings = {}, QObject* parent = nullptr);
    ~PreviewForward() override;

    /// Makes the build host's `remotePort` reachable at localAddress(): through `relay` when
    /// one is given, else through an SSH port forward. Whatever local end is up is closed
    /// first, and an SSH forward on its way out gets up to `releaseTimeout` to free the port
    /// (then it is killed). Returns once the new local end has started; it does not wait for
    /// it to carry traffic. When another program of ours holds the local port with a local
    /// end that reaches the same target, that one is used as it is; when it reaches another,
    /// that program gets up to `holderTimeout` to let go. A later start() or close() that comes
    /// while this one waits wins, and this one then starts nothing.
    QCoro::Task<> start(qint64 remotePort, std::optional<RelayEndpoint> relay,
                        std::shared_ptr<CancelToken> cancel = {});

    /// Fails when the local port cannot be had: a `localPort` setting that names no port
    /// (VekError::configuration), or another program listening on it (VekError::connection).
    /// A forward that a killed program of ours left there is ended first; the local end of a
    /// running program of ours is no other program's.
    QCoro::Task<> checkLocalPort(std::shared_ptr<CancelToken> cancel = {});

    /// Waits until the local address answers with status 200: at most `attempts` requests of
    /// `requestTimeout` each, `pause` apart. Fails with VekError::connection when the local
    /// end is gone or an SSH forward has ended, or when every attempt failed; with a
    /// CancelledError when `cancel` fires.
    QCoro::Task<> waitUntilReachable(std::shared_ptr<CancelToken> cancel = {});

    /// Takes `configuration` for the local ends started from now on. The local end that is up
    /// is ended when the new configuration names another local port; an SSH forward also when
    /// it names another host or SSH client.
    void setConfiguration(VekConfiguration configuration);

    /// Ends the local end (tunnel and proxy) without waiting.
    void close();
    /// Waits, at most `timeout`, until every SSH forward that was asked to end has exited.
    QCoro::Task<> settle(std::chrono::milliseconds timeout,
                         std::shared_ptr<CancelToken> cancel = {});

    /// The local address of previews: "http://127.0.0.1:" and the local port.
    QUrl localAddress() const;
    bool hasRunningTunnel() const;
    bool hasRelayProxy() const { return m_localEnd && !m_sshTunnel; }
    /// True while the preview goes through another program's local end (see start()).
    bool isSharingLocalEnd() const;

Q_SIGNALS:
    /// The SSH port forward ended on its own (not through close() or a replacement).
    void tunnelEnded();
    /// The relay turns the relay proxy's tunnels away for good (a refused credential, a
    /// changed certificate), for the reason `failure`: the preview cannot be reached through it.
    void relayTurnedAway(std::exception_ptr failure);

private:
    /// Lets SSH forwards on their way out free the local port (killing them past
    /// `releaseTimeout`), and ends a forward that a killed program of ours left there.
    QCoro::Task<> freeLocalPort(std::shared_ptr<CancelToken> cancel);
    /// Uses or waits out another program of ours on the local port; true when it is shared.
    QCoro::Task<bool> shareOrAwaitHolder(qint64 remotePort, std::optional<RelayEndpoint> relay,
                                         std::shared_ptr<CancelToken> cancel);
    void startRelayProxy(const RelayEndpoint& relay, qint64 remotePort);
    QCoro::Task<> startSshTunnel(qint64 remotePort, std::shared_ptr<CancelToken> cancel);
    /// Makes `localEnd` the one local end, and has what it reports on its own told.
    void adopt(std::unique_ptr<PreviewProxy> localEnd, SshTunnel* sshTunnel);
    void endLocalEnd();

    VekConfiguration m_configuration;
    const std::shared_ptr<RelayRoute> m_relayRoute;
    const PreviewTimings m_timings;
    const std::shared_ptr<CancelToken> m_lifetime;
    /// The one local end: an SshTunnel or the relay's proxy.
    std::unique_ptr<PreviewProxy> m_localEnd;
    /// m_localEnd when it is an SSH forward.
    SshTunnel* m_sshTunnel = nullptr;
    /// The local port whose record names m_localEnd when it is the relay's proxy.
    qint64 m_proxyPort = 0;
    bool m_sharing = false;
    /// Counts start() and close() calls, so a start that waited can tell it was overtaken.
    quint64 m_generation = 0;
};
