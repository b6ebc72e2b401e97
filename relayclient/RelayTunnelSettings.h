#pragma once

#include "relayclient/WebSocketGuard.h"

#include <QtGlobal>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

/// Timings and bounds of the tunnels of a relay local proxy.
/// The query item with which a tunnel asks the relay to connect to the preview only once its
/// first bytes arrive.
inline constexpr char kLateConnectQuery[] = "connect=late";
/// The close code with which a relay ends a tunnel whose late connect to the preview failed.
inline constexpr int kLateConnectFailedCode = 4502;

struct RelayTunnelSettings {
    /// How long opening a tunnel WebSocket may take before it is given up.
    std::chrono::milliseconds handshakeTimeout{std::chrono::seconds(60)};
    /// How long an open tunnel may wait for the relay's ready message before it is ended.
    std::chrono::milliseconds readyTimeout{std::chrono::seconds(30)};
    /// How long a tunnel may wait, once the local client's first bytes went to the relay, for
    /// the relay to show that it reads before the tunnel is ended and its local connection
    /// reset: any message in the first half, else the answer to a ping sent then.
    std::chrono::milliseconds takeTimeout{std::chrono::seconds(15)};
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
    /// Tunnels the proxy keeps open ahead of time while it listens, as many as a browser opens
    /// to one host at once; each new local connection takes one, so that it need not wait for
    /// a WebSocket of its own. Spares ask the relay to connect to the preview only once bytes
    /// arrive; a relay that connects at once gets none, as a spare would hold a connection
    /// of the preview's. 0: each connection opens its own tunnel.
    int spareTunnels = 6;
    /// How long a spare may wait for a connection before it is replaced by a fresh one.
    std::chrono::milliseconds spareMaxIdle{std::chrono::seconds(20)};
    /// How long the proxy waits before it opens a spare again after one that failed or ended
    /// unused before its time; doubled after each further one, up to spareMaxIdle.
    std::chrono::milliseconds spareRetryDelay{std::chrono::seconds(1)};
    /// How long a local connection may wait for a tunnel while the relay turns tunnels away
    /// (it has as many open as it allows) before it is reset.
    std::chrono::milliseconds queueTimeout{std::chrono::seconds(30)};
    /// How long the proxy waits to ask again after the relay turned a tunnel away, unless one
    /// of its own tunnels ends first; doubled after each further refusal, up to
    /// longestRefusalPause.
    std::chrono::milliseconds refusalPause{250};
    std::chrono::milliseconds longestRefusalPause{std::chrono::seconds(4)};
    /// What the relay may make a tunnel WebSocket queue and how often it may ping; must leave
    /// room for maxPendingBytes and one message more.
    WebSocketLimits socketLimits;
    /// Set by a tunnel whose relay refused the credential; shared by the tunnels of one proxy,
    /// on whatever thread they run.
    std::shared_ptr<std::atomic<bool>> credentialRefused;
    /// Set, in the same way, by a tunnel whose relay showed a certificate other than the
    /// pinned one.
    std::shared_ptr<std::atomic<bool>> certificateChanged;
    /// Set, in the same way, once a spare's relay said it was ready without saying that it
    /// connects late: it connected to the preview at once, and no more spares are opened.
    std::shared_ptr<std::atomic<bool>> relayConnectsEarly;
    /// Called by a tunnel that set either flag, on the thread it runs on.
    std::function<void()> turnedAway;
};
