#pragma once

#include "relay-service/RelayConfig.h"

class RelayLog;
class RelayStore;

/// The relay's network side: one port for redemption over HTTP and the RPC and tunnel
/// WebSockets, with TLS when the configuration names a certificate. Runs until SIGTERM or
/// SIGINT, then lets running commands finish, closes the tunnels and returns.
class RelayServer {
public:
    RelayServer(const RelayConfig& config, RelayStore& store, RelayLog& log);

    /// Serves until asked to stop. Throws std::runtime_error when it cannot listen.
    void run();

private:
    const RelayConfig& m_config;
    RelayStore& m_store;
    RelayLog& m_log;
};
