/*
 * Turns the program's arguments into one of four commands, each of which opens the state database
 * for itself. The words are first split into the configuration file and the rest; the
 * configuration is then loaded, and the first remaining word picks the command. Commands report
 * bad operands by throwing, and the exit status is settled in one place at the end: 0 for success,
 * 2 for wrong usage, 1 for other failures. Commands run beside a serving relay as separate
 * processes, so they affect it only through the shared state.
 */
#include "RelayCommandLine.h"

#include "HostToolRunner.h"
#include "RelayConfig.h"
#include "RelayLog.h"
#include "RelayServer.h"
#include "RelayStore.h"

#include <csignal>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {
constexpr const char* kUsage =
    "Usage: tessik-vek-relay [--config FILE] COMMAND\n"
    "\n"
    "  serve                          run the relay\n"
    "  invite NAME [--expires 24h]    print a new invitation code for the member NAME\n"
    "  devices                        list members and their devices\n"
    "  revoke DEVICE                  end a device's access and close its tunnels\n"
    "\n"
    "The configuration defaults to $XDG_CONFIG_HOME/tessik-vek-relay/relay.conf; the state\n"
    "(relay.db) is kept beside it.\n";

// Kept apart from other runtime errors so that wrong usage ends with status 2 instead of 1.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

std::string formatTime(std::int64_t seconds) {
    const std::time_t t = seconds;
    std::tm utc{};
    gmtime_r(&t, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M UTC", &utc);
    return text;
}

std::int64_t now() {
    return static_cast<std::int64_t>(std::time(nullptr));
}

/// Opens the state in the configuration's folder, which only its owner may read.
RelayStore openStore(const RelayConfig& config) {
    ::umask(077);
    // The mask set just above applies to whatever this process creates from here on, so it has to
    // come before the folder and the database file are made.
    std::error_code ec;
    std::filesystem::create_directories(config.stateDirectory, ec);
    return RelayStore(config.stateDirectory / "relay.db");
}

int invite(const RelayConfig& config, const std::vector<std::string>& operands) {
    std::string name;
    std::chrono::seconds expires = std::chrono::hours(24);
    for (std::size_t i = 0; i < operands.size(); ++i) {
        const std::string& word = operands[i];
        // Both `--expires 24h` and `--expires=24h` are taken; the 10 below is the length of
        // `--expires=`.
        if (word == "--expires" || word.rfind("--expires=", 0) == 0) {
            std::string value;
            if (word == "--expires") {
                if (i + 1 >= operands.size())
                    throw UsageError("--expires needs a duration, such as 24h.");
                // Steps past the value, so the loop does not read it as a member name.
                value = operands[++i];
            } else {
                value = word.substr(10);
            }
            expires = parseDuration(value);
        } else if (name.empty() && !word.empty() && word.front() != '-') {
            // Only the first plain word becomes the name. A second one, an empty word or an
            // unknown option falls through to the usage error, so a name with blanks must be
            // quoted.
            name = word;
        } else {
            throw UsageError("Usage: tessik-vek-relay invite NAME [--expires 24h]");
        }
    }
    if (name.empty())
        throw UsageError("Usage: tessik-vek-relay invite NAME [--expires 24h]");
    if (const std::string problem = memberNameProblem(name); !problem.empty())
        throw UsageError(problem);
    RelayStore store = openStore(config);
    const std::int64_t at = now();
    // The expiry is stored as an absolute time in seconds: with the default of 24 hours it is `at`
    // + 86400. Only the code goes to standard output, so a script can capture it.
    std::cout << store.invite(name, at, at + expires.count()) << std::endl;
    return 0;
}

int devices(const RelayConfig& config) {
    RelayStore store = openStore(config);
    const auto members = store.members();
    if (members.empty()) {
        std::cout << "No members yet. Invite one with: tessik-vek-relay invite NAME\n";
        return 0;
    }
    for (const auto& member : members) {
        std::cout << printable(member.name);
        if (member.pendingInvitations > 0)
            std::cout << "  (" << member.pendingInvitations << " open invitation"
                      << (member.pendingInvitations == 1 ? "" : "s") << ")";
        std::cout << "\n";
        if (member.devices.empty())
            std::cout << "  no devices\n";
        for (const auto& device : member.devices) {
            std::cout << "  " << device.id << "\t" << printable(device.name) << "\tjoined "
                      << formatTime(device.created) << "\t"
                      << (device.lastSeen ? "last seen " + formatTime(*device.lastSeen)
                                          : std::string("never seen"));
            if (device.revoked)
                std::cout << "\trevoked " << formatTime(*device.revoked);
            std::cout << "\n";
        }
    }
    return 0;
}

int revoke(const RelayConfig& config, const std::vector<std::string>& operands) {
    if (operands.size() != 1)
        throw UsageError("Usage: tessik-vek-relay revoke DEVICE (the number `devices` shows)");
    // `used` receives how many characters the number took, which exposes trailing text: `12x`
    // gives 2 against a length of 3 and is refused.
    std::size_t used = 0;
    long long id = 0;
    try {
        id = std::stoll(operands[0], &used);
    } catch (const std::exception&) {
        // Text that is no number, or one too large for the type, ends here. An empty operand then
        // matches the length 0, and only the test for `id <= 0` below refuses it.
        used = 0;
    }
    if (used != operands[0].size() || id <= 0)
        throw UsageError("DEVICE is the number that `tessik-vek-relay devices` shows.");
    RelayStore store = openStore(config);
    if (!store.revoke(id, now())) {
        std::cerr << "There is no device " << id << ".\n";
        return 1;
    }
    // This process only records the revocation. The serving relay polls the state and ends the
    // tunnels when it sees the change.
    std::cout << "Device " << id << " is revoked; its open tunnels close now.\n";
    return 0;
}

int serve(const RelayConfig& config) {
    // Checked here and not for the other commands, which manage members and devices without
    // running the host tool.
    if (config.hostCommand.empty())
        throw ConfigError(config.file.string() + ": hostCommand is not set.");
    if (config.previewPorts.empty())
        std::cerr << "note: previewPorts is not set, so no tunnel can open.\n";
    RelayStore store = openStore(config);
    RelayLog log;
    if (config.publicURL.empty())
        log.line("note: publicURL is not set; devices get the address they used to redeem");
    // Without this, writing to a pipe or socket whose other end has gone could kill the whole
    // relay; ignored, the write fails with an error instead.
    std::signal(SIGPIPE, SIG_IGN);
    RelayServer server(config, store, log);
    server.run();
    // `run` returns only after its worker threads have ended, so host tools that outlasted the
    // shutdown period are dealt with here.
    terminateRunningHostTools();
    return 0;
}
} // namespace

int runRelayCommandLine(int argc, char** argv) {
    std::vector<std::string> words(argv + 1, argv + argc);
    std::filesystem::path configFile;
    std::vector<std::string> rest;
    try {
        for (std::size_t i = 0; i < words.size(); ++i) {
            const std::string& word = words[i];
            // Help wins wherever it stands before a faulty `--config`, and needs no readable
            // configuration.
            if (word == "--help" || word == "-h") {
                std::cout << kUsage;
                return 0;
            }
            if (word == "--config") {
                if (i + 1 >= words.size())
                    throw UsageError("--config needs a file.");
                configFile = words[++i];
            } else if (word.rfind("--config=", 0) == 0) {
                configFile = word.substr(9);
            } else {
                // Options that belong to a command are kept in order for it to parse, so
                // `--config` may stand before or after the command.
                rest.push_back(word);
            }
        }
        if (rest.empty())
            throw UsageError(std::string("Name a command.\n") + kUsage);
        if (configFile.empty())
            configFile = RelayConfig::defaultFile();
        const RelayConfig config = RelayConfig::load(configFile);
        const std::string command = rest.front();
        const std::vector<std::string> operands(rest.begin() + 1, rest.end());
        // `serve` and `devices` take no operands; with any, they fall through to the unknown
        // command error.
        if (command == "serve" && operands.empty())
            return serve(config);
        if (command == "invite")
            return invite(config, operands);
        if (command == "devices" && operands.empty())
            return devices(config);
        if (command == "revoke")
            return revoke(config, operands);
        throw UsageError("Unknown command \"" + command + "\".\n" + kUsage);
    } catch (const UsageError& error) {
        // This handler must stay ahead of the general one, which would also match a usage error
        // and return 1.
        std::cerr << error.what() << "\n";
        return 2;
    } catch (const std::exception& error) {
        std::cerr << error.what() << "\n";
        return 1;
    }
}
