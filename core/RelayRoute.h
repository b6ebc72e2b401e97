#pragma once

#include "core/CancelToken.h"
#include "core/HostResponse.h"

#include <QString>
#include <QStringList>
#include <QUrl>

#include <QCoroTask>

#include <exception>
#include <functional>
#include <memory>
#include <optional>

/// A configured relay: its address, this computer's bearer credential and the pin of the
/// relay's certificate (empty: the system's trust store decides).
struct RelayEndpoint {
    QUrl url;
    QString token;
    QString certificatePin = {};
};

/// The local end of a preview on the local port: the relay's local proxy, or an SSH forward.
class PreviewProxy {
public:
    virtual ~PreviewProxy() = default;
    /// Ends the listener and every connection; never fails.
    virtual void stop() = 0;
    /// Why the local end can carry nothing more (the relay turns the proxy's tunnels away for
    /// good: its credential was refused), or null while it can.
    virtual std::exception_ptr failure() const { return nullptr; }
    /// Has `handler` called once, on the thread that owns the local end, when it stops on its
    /// own: the relay starts turning the proxy's tunnels away for good (failure() then says
    /// why), or the SSH forward's process ends.
    virtual void whenTurnedAway(std::function<void()> /*handler*/) {}
};

/// The relay's side of the host client. The host library only knows this interface; the relay
/// library implements it, so the route can be chosen afresh for every command.
class RelayRoute {
public:
    virtual ~RelayRoute() = default;

    /// The relay as configured right now, or nullopt when commands go over SSH.
    virtual QCoro::Task<std::optional<RelayEndpoint>> configured() = 0;
    /// Runs one host command through the relay and returns the host tool's reply. `cancel`
    /// ends the exchange early with a CancelledError.
    virtual QCoro::Task<HostResponse> remote(RelayEndpoint relay, QStringList arguments,
                                             std::shared_ptr<CancelToken> cancel) = 0;
    /// Starts a local proxy on `localPort` that carries each connection to `remotePort` on
    /// the build host. Throws the listener's failure when it cannot start.
    virtual std::unique_ptr<PreviewProxy> startProxy(const RelayEndpoint& relay, qint64 remotePort,
                                                     qint64 localPort) = 0;
};
