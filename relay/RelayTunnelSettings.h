#pragma once

#include "WebSocketGuard.h"

#include <QtGlobal>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

/// Timings and bounds of the tunnels of a relay local proxy.
struct RelayTunnelSettings {
    /// How long opening a tunnel WebSocket may take before it is given up.
    std::chrono::milliseconds handshakeTimeout{std::chrono::seconds(60)};
    /// How long an open tunnel may wait for the relay's ready message before it is ended.
    std::chrono::milliseconds readyTimeout{std::chrono::seconds(30)};
    /// How long the relay may take none of the bytes waiting for it before the tunnel is
    /// ended.
    std::chrono::milliseconds stallTimeout{std::chrono::seconds(60)};
    /// How long an ended tunnel waits for the relay to finish the closing handshake before
    /// its socket is dropped.
    std::chrono::milliseconds closeTimeout{std::chrono::seconds(5)};
    /// How long a tunnel that is ended by stop() may wait for the relay to take what its
    /// WebSocket still has queued, the close frame last.
    std::chrono::milliseconds drainTimeout{250};
    /// How often a tunnel whose relay side is held back looks at its sockets (their own
    /// signals are held with it).
    std::chrono::milliseconds heldPollInterval{10};
    /// Unsent bytes either socket of a tunnel may have before the other side is held back.
    qint64 maxPendingBytes = 1024 * 1024;
    /// The largest frame and message accepted from the relay.
    qint64 maxIncomingMessageSize = 2 * 1024 * 1024;
    /// Bytes the relay may send before its ready message. Nothing it sends then is used; a
    /// relay that sends more is flooding the tunnel, which is ended.
    qint64 maxBytesBeforeReady = 64 * 1024;
    /// Threads the tunnels run on; 0: as many as the machine has cores, at most 4.
    int workerThreads = 0;
    /// Tunnels the proxy keeps open ahead of time while it listens; each new local connection
    /// takes one, so that it need not wait for a WebSocket of its own. 0: each connection
    /// opens its own tunnel.
    int spareTunnels = 2;
    /// How long a spare may wait for a connection before it is replaced by a fresh one.
    std::chrono::milliseconds spareMaxIdle{std::chrono::seconds(20)};
    /// How long the proxy waits before it opens a spare again after one that failed or ended
    /// unused before its time; doubled after each further one, up to spareMaxIdle.
    std::chrono::milliseconds spareRetryDelay{std::chrono::seconds(1)};
    /// What the relay may make a tunnel WebSocket queue and how often it may ping; must leave
    /// room for maxPendingBytes and one message more.
    WebSocketLimits socketLimits;
    /// Set by a tunnel whose relay refused the credential; shared by the tunnels of one proxy,
    /// on whatever thread they run.
    std::shared_ptr<std::atomic<bool>> credentialRefused;
    /// Set, in the same way, by a tunnel whose relay showed a certificate other than the
    /// pinned one.
    std::shared_ptr<std::atomic<bool>> certificateChanged;
    /// Called by a tunnel that set either flag, on the thread it runs on.
    std::function<void()> turnedAway;
};
