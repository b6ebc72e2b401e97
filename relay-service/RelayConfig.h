#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

/// A configuration problem, with a message for the person running the relay.
struct ConfigError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

/// An inclusive range of TCP ports.
struct PortRange {
    std::uint16_t first = 0;
    std::uint16_t last = 0;
    bool contains(long port) const { return port >= first && port <= last; }
};

/// The relay's settings, read from the `[General]` section of its INI file.
struct RelayConfig {
    /// Address and port to listen on; port 0 picks a free one.
    std::string listenAddress = "127.0.0.1";
    std::uint16_t listenPort = 8443;
    /// The address handed to devices at redemption (`relay_url`).
    std::string publicURL;
    /// The argument vector that runs the host tool; the request's arguments follow it.
    std::vector<std::string> hostCommand;
    /// Where previews run, and the ports a tunnel may reach there.
    std::string previewHost = "127.0.0.1";
    /// The default is the host tool's default `ports`.
    std::vector<PortRange> previewPorts{PortRange{47200, 47299}};
    /// TLS certificate chain and private key (PEM); both empty for plain HTTP.
    std::string tlsCertificate;
    std::string tlsKey;

    /// How long the one message of a host command may take to arrive, all its frames.
    std::chrono::milliseconds requestTimeout{std::chrono::seconds(60)};
    /// How long the host tool may run for one request.
    std::chrono::milliseconds hostTimeout{std::chrono::seconds(50)};
    /// Open tunnels one device may have at a time.
    int maxTunnelsPerDevice = 256;
    /// A tunnel or RPC peer that sends nothing (not even a pong) for this long is dropped;
    /// a ping goes out halfway.
    std::chrono::milliseconds idleTimeout{std::chrono::seconds(60)};
    /// Redemption attempts one address may make per window, and all together per second.
    int redeemAttempts = 10;
    std::chrono::milliseconds redeemWindow{std::chrono::minutes(10)};
    int redeemPerSecond = 20;
    /// Host commands one device may have under way at a time.
    int maxRpcsPerDevice = 8;
    /// Connections one address may hold before it has shown a valid credential, and how long
    /// a request's header (and body) may take to arrive.
    int maxConnectionsPerAddress = 64;
    std::chrono::milliseconds headerTimeout{std::chrono::seconds(10)};
    /// Connections from all addresses together that may wait for their credential (fewer
    /// when the open files run short); past it the oldest of them is ended.
    int maxWaitingConnections = 2048;
    /// Tunnels of all devices together (fewer when the open files run short).
    int maxTunnels = 4096;
    /// Host-tool processes running at once, and how long a command waits for its turn when
    /// they all run.
    int maxHostTools = 16;
    std::chrono::milliseconds hostToolWait{std::chrono::seconds(10)};
    /// Host commands one device may send in a burst, and how many a second after it; `status`
    /// answers from a run shared by all devices and is not counted.
    int commandBurst = 30;
    int commandsPerSecond = 2;
    /// Reverse proxies whose X-Forwarded-For names the client; nobody else's is believed.
    std::vector<std::string> trustedProxies;
    /// Worker threads of the server.
    int threads = 4;

    /// The file the settings came from and the state directory beside it.
    std::filesystem::path file;
    std::filesystem::path stateDirectory;

    bool usesTls() const { return !tlsCertificate.empty(); }
    bool allowsPreviewPort(long port) const;
    /// Whether `address` (a peer's IP address in text) is one of trustedProxies.
    bool trustsProxy(const std::string& address) const;

    /// Reads `file`. A missing file gives the defaults. Throws ConfigError.
    static RelayConfig load(const std::filesystem::path& file);
    /// Parses INI text. Throws ConfigError.
    static RelayConfig parse(const std::string& text);
    /// `$XDG_CONFIG_HOME/tessik-vek-relay/relay.conf`, or under `~/.config`.
    static std::filesystem::path defaultFile();
    /// The installed service's: `/var/lib/tessik-vek-relay/relay.conf`.
    static std::filesystem::path serviceFile();
};

/// The keys of one INI section, raw values as written (after the `=`, trimmed).
std::map<std::string, std::string> iniSection(const std::string& text, const std::string& section);

/// A string list as QSettings writes it to INI: `a, b, "c d"`, with backslash escapes inside
/// quotes. Throws ConfigError for an unterminated quote.
std::vector<std::string> parseStringList(const std::string& value);

/// `24h`, `30m`, `90s`, `7d`, `2w` or plain seconds. Throws ConfigError.
std::chrono::seconds parseDuration(const std::string& text);

/// `49152-49407`, `8080`, or several of those as a list. Throws ConfigError.
std::vector<PortRange> parsePortRanges(const std::string& value);
