#pragma once

#include "relay-service/RelayConfig.h"

class RelayLog;
class RelayStore;

/// The relay's listening socket. It is opened before the relay, started as root, becomes the
/// account that owns its folder, so that a port below 1024 (443) can be served by that account.
class ListeningSocket {
public:
    /// Binds and listens on the configuration's `listen`. Throws std::runtime_error.
    static ListeningSocket open(const RelayConfig& config);

    ListeningSocket(ListeningSocket&& other) noexcept;
    ListeningSocket& operator=(ListeningSocket&&) = delete;
    ~ListeningSocket();

    /// Hands the descriptor over; the socket no longer closes it.
    int release();
    bool isV6() const { return m_v6; }

private:
    ListeningSocket(int descriptor, bool v6);
    int m_descriptor;
    bool m_v6;
};

/// The relay's network side: one port for redemption over HTTP and the RPC and tunnel
/// WebSockets, with TLS when the configuration names a certificate. Runs until SIGTERM or
/// SIGINT, then lets running commands finish, closes the tunnels and returns.
class RelayServer {
public:
    RelayServer(const RelayConfig& config, RelayStore& store, RelayLog& log);

    /// Serves on `socket` until asked to stop.
    void run(ListeningSocket socket);

private:
    const RelayConfig& m_config;
    RelayStore& m_store;
    RelayLog& m_log;
};
