#pragma once

#include <QtGlobal>

#include <chrono>

/// Timings and bounds of the tunnels of a relay local proxy.
struct RelayTunnelSettings {
    /// How long opening a tunnel WebSocket may take before it is given up.
    std::chrono::milliseconds handshakeTimeout{std::chrono::seconds(60)};
    /// How often a tunnel whose relay side is held back looks at its sockets (their own
    /// signals are held with it).
    std::chrono::milliseconds heldPollInterval{10};
    /// Unsent bytes either socket of a tunnel may have before the other side is held back.
    qint64 maxPendingBytes = 1024 * 1024;
    /// The largest frame and message accepted from the relay.
    qint64 maxIncomingMessageSize = 2 * 1024 * 1024;
};
