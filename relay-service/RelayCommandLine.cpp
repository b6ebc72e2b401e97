/*
 * Reads the relay's command line, runs one command and turns its end into the exit status. Options
 * are taken out first; the first word left is the command, and its operands are checked before a
 * configuration is looked for and loaded. Mistakes in usage travel as UsageError and end in 2,
 * other exceptions in 1. Except for init, the commands work on the store in the configuration's
 * folder. All of these but backup switch to the account that owns that folder before they open the
 * store, and serve does so only once it holds its port.
 */
#include "relay-service/RelayCommandLine.h"

#include "relay-service/HostToolRunner.h"
#include "relay-service/HostWords.h"
#include "relay-service/JoinLink.h"
#include "relay-service/PreviewStop.h"
#include "relay-service/RelayConfig.h"
#include "relay-service/RelayControl.h"
#include "relay-service/RelayInit.h"
#include "relay-service/RelayLog.h"
#include "relay-service/RelayServer.h"
#include "relay-service/RelayStore.h"
#include "relay-service/TlsIdentity.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {
constexpr const char* kUsage =
    "Usage: tessik-vek-relay [--config FILE] COMMAND\n"
    "\n"
    "The team's relay: invitations, devices, host commands and preview tunnels on one port.\n"
    "\n"
    "Commands:\n"
    "  init --public-url URL --host-command CMD [--self-signed] [--force]\n"
    "                                 write a new relay's configuration and state folder\n"
    "  serve                          run the relay\n"
    "  invite NAME [--expires 24h]    a new invitation for the member NAME: its code, join\n"
    "                                 link and connect command\n"
    "  devices                        list members and their devices\n"
    "  revoke DEVICE                  end a device's access and close its tunnels\n"
    "  backup FILE                    a consistent copy of the state while the relay runs\n"
    "\n"
    "Options:\n"
    "  --config FILE                  the configuration; the state (relay.db) is kept beside it\n"
    "  -h, --help                     show this help\n"
    "  -v, --version                  show the version\n"
    "\n"
    "Without --config, the commands use $XDG_CONFIG_HOME/tessik-vek-relay/relay.conf when it\n"
    "exists, else the installed service's /var/lib/tessik-vek-relay/relay.conf.\n"
    "\n"
    "Exit status: 0 done, 1 failed, 2 usage error.\n";

constexpr const char* kInitUsage =
    "Usage: tessik-vek-relay init --public-url URL --host-command CMD [--self-signed] [--force]";
constexpr const char* kInviteUsage = "Usage: tessik-vek-relay invite NAME [--expires 24h]";

// A type of its own lets runRelayCommandLine tell status 2 from status 1.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Takes seconds since the epoch and ignores the local time zone: 0 gives "1970-01-01 00:00 UTC".
// gmtime_r fills the caller's own struct instead of a shared one.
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

/// The state's file, in the configuration's folder.
std::filesystem::path storeFile(const RelayConfig& config) {
    return config.stateDirectory / "relay.db";
}

/// Opens the state in the configuration's folder, which only its owner may read.
RelayStore openStore(const RelayConfig& config) {
    ::umask(077);
    // The mask set above covers the folder as well as the files: a new folder's 0777 becomes 0700.
    // With ec, create_directories reports failure there instead of throwing, and a folder that
    // already exists is no error.
    std::error_code ec;
    std::filesystem::create_directories(config.stateDirectory, ec);
    return RelayStore(storeFile(config));
}

/// An invitation's lifetime: a number with its unit (90s, 30m, 24h, 7d, 2w).
std::chrono::seconds invitationLifetime(const std::string& value) {
    // "24" stops here for want of a unit, while "24h" goes on to parseDuration, which judges the
    // rest.
    if (value.empty() || !std::isalpha(static_cast<unsigned char>(value.back())))
        throw UsageError("--expires needs a unit: 30m, 24h or 7d, not \"" + value + "\".");
    try {
        return parseDuration(value);
    } catch (const ConfigError& error) {
        // Rethrown as a usage error, so that a bad --expires ends in 2; a ConfigError would end in
        // 1.
        throw UsageError(error.what());
    }
}

/// The pin devices are to check, or an empty string when the system's store will do.
std::string pinToHandOut(const RelayConfig& config) {
    // The order matters: the trust check needs a certificate and a host name, so it comes after
    // the tests for TLS and for a public address. Without that address no link or connect command
    // is printed, so there is nothing to carry a pin.
    if (!config.usesTls() || config.publicURL.empty() ||
        tls_identity::trustedBySystem(config.tlsCertificate, urlHost(config.publicURL)))
        return {};
    return tls_identity::certificatePin(config.tlsCertificate);
}

/// Prints the code, and with a public address the join link and the connect command; the pin
/// goes with them when the system would not trust the relay's certificate.
void printInvitation(const RelayConfig& config, const std::string& code, const std::string& pin,
                     const std::string& name) {
    // The code, link and command go to standard output and the remarks to standard error, so a
    // script can capture the first without the second.
    std::cout << code << "\n";
    if (config.publicURL.empty()) {
        std::cerr << "Set publicURL in " << config.file.string()
                  << " to get a join link with the code.\n";
        return;
    }
    // The second line is meant to be pasted into a shell, where a & or ? in the address would have
    // a meaning of its own; hence shellWord. The link needs no such care, as joinLink encodes its
    // values.
    std::cout << joinLink(config.publicURL, code, pin, name) << "\n"
              << "tessik-vek connect " << host_words::shellWord(config.publicURL) << " " << code
              << (pin.empty() ? "" : " --pin " + pin) << "\n";
}

/// What `invite` was asked for; read before any configuration is looked for, so that a usage
/// error is one whatever the machine holds.
struct InviteRequest {
    std::string name;
    // Holds when --expires is not given.
    std::chrono::seconds expires = std::chrono::hours(24);
};

// Takes the name and --expires in either order. When --expires is repeated the last one counts; a
// second name, an empty word or another option ends in the usage line.
InviteRequest inviteRequest(const std::vector<std::string>& operands) {
    InviteRequest request;
    for (std::size_t i = 0; i < operands.size(); ++i) {
        const std::string& word = operands[i];
        // rfind with position 0 can match only at the start, so this asks whether the word begins
        // with "--expires=".
        if (word == "--expires" || word.rfind("--expires=", 0) == 0) {
            std::string value;
            if (word == "--expires") {
                if (i + 1 >= operands.size())
                    throw UsageError("--expires needs a duration, such as 24h.");
                // Moves i past the value too, or the next round would take "24h" for the member's
                // name.
                value = operands[++i];
            } else {
                // "--expires=" is 10 characters long, so "--expires=7d" leaves "7d". An empty rest
                // is refused by invitationLifetime.
                value = word.substr(10);
            }
            request.expires = invitationLifetime(value);
        } else if (request.name.empty() && !word.empty() && word.front() != '-') {
            request.name = word;
        } else {
            throw UsageError(kInviteUsage);
        }
    }
    if (request.name.empty())
        throw UsageError(kInviteUsage);
    if (const std::string problem = memberNameProblem(request.name); !problem.empty())
        throw UsageError(problem);
    return request;
}

int invite(const RelayConfig& config, const InviteRequest& request) {
    const std::string pin = pinToHandOut(config); // before a code exists: it may fail
    RelayStore store = openStore(config);
    // The clock is read once, so that the stored expiry and the printed one agree: with at = 1000
    // and 24h, both are 1000 + 86400 = 87400.
    const std::int64_t at = now();
    const std::string code = store.invite(request.name, at, at + request.expires.count());
    printInvitation(config, code, pin, request.name);
    std::cerr << "An invitation for " << printable(request.name) << ", valid once until "
              << formatTime(at + request.expires.count()) << ".\n";
    return 0;
}

/// The file `backup` writes to.
std::string backupTarget(const std::vector<std::string>& operands) {
    // A leading "-" is refused, so that a mistyped option does not become a file's name; "./-name"
    // still reaches such a file.
    if (operands.size() != 1 || operands[0].empty() || operands[0].front() == '-')
        throw UsageError("Usage: tessik-vek-relay backup FILE");
    return operands[0];
}

int backup(const RelayConfig& config, const std::string& target) {
    // Run as root it stays root to write FILE, so it must not be the one to create the store.
    const std::filesystem::path file = storeFile(config);
    if (!std::filesystem::exists(file))
        throw std::runtime_error("There is no relay state at " + file.string() + " yet.");
    // Opened directly, as openStore would create the folder when it is absent.
    RelayStore store(file);
    store.backupTo(target);
    std::cout << "Wrote a copy of " << file.string() << " to " << target << ".\n";
    return 0;
}

// Collects the options into a RelayInit and lets it do the work. It gets the target path from
// initTarget, as no configuration need exist yet.
int init(const std::filesystem::path& configFile, const std::vector<std::string>& operands) {
    RelayInit setup;
    setup.configFile = configFile;
    for (std::size_t i = 0; i < operands.size(); ++i) {
        const std::string& word = operands[i];
        // Captures i by reference: a call returns the next word and moves the loop past it, so it
        // must run at most once per option.
        auto value = [&]() -> std::string {
            if (i + 1 >= operands.size())
                throw UsageError(word + " needs a value.");
            return operands[++i];
        };
        if (word == "--public-url")
            setup.publicURL = value();
        else if (word == "--host-command")
            setup.hostCommand = value();
        else if (word == "--self-signed")
            setup.selfSigned = true;
        else if (word == "--force")
            setup.force = true;
        else
            throw UsageError(kInitUsage);
    }
    if (setup.publicURL.empty() || setup.hostCommand.empty())
        throw UsageError(kInitUsage);
    // These two types are taken to mean that a given value was bad, and become usage errors.
    // Whatever else run() throws passes through and ends in 1.
    try {
        std::cout << setup.run();
    } catch (const std::invalid_argument& error) {
        throw UsageError(error.what());
    } catch (const ConfigError& error) {
        throw UsageError(error.what());
    }
    return 0;
}

// Prints each member on a line of their own with their devices indented below, fields separated by
// tabs. A member who has only been invited is listed too, with "no devices", and a revoked device
// keeps its line, with the time it was revoked.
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
            // The number in the first column is what revoke takes as DEVICE.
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

/// The device number `revoke` was given.
long long revokedDevice(const std::vector<std::string>& operands) {
    if (operands.size() != 1)
        throw UsageError("Usage: tessik-vek-relay revoke DEVICE (the number `devices` shows)");
    // Counts the characters stoll has read. It stops quietly at the first one that is no digit:
    // "12abc" gives 12 with used = 2, and the comparison with the length of 5 refuses it.
    std::size_t used = 0;
    long long id = 0;
    try {
        id = std::stoll(operands[0], &used);
    } catch (const std::exception&) {
        // Reached when there is no number or it is too large. For an empty operand 0 equals its
        // length, so there it is the test for id <= 0 that refuses it.
        used = 0;
    }
    if (used != operands[0].size() || id <= 0)
        throw UsageError("DEVICE is the number that `tessik-vek-relay devices` shows.");
    return id;
}

// Marks the device revoked in the store, falls back on the running relay when that cannot be
// saved, and stops the member's preview when no other device is left. Status 0 means that every
// step needed went through.
int revoke(const RelayConfig& config, long long id) {
    RelayStore store = openStore(config);
    // An empty result means that the store knows no such device, which is a failure but not a
    // usage error.
    const auto revocation = store.revoke(id, now());
    if (!revocation) {
        std::cerr << "There is no device " << id << ".\n";
        return 1;
    }
    int status = 0;
    // A text in unsaved is the reason the store could not keep the revocation. Only a running
    // relay can then enforce it, so without one the command gives up here and leaves the preview
    // alone.
    if (!revocation->unsaved.empty()) {
        // The running relay refuses the device from its memory, and saves it when it can.
        if (!relay_control::tellRevoked(config.stateDirectory, id)) {
            std::cerr << "The revocation of device " << id << " could not be saved ("
                      << revocation->unsaved
                      << "), and no running relay took it: the device can still connect. Free "
                         "space for the relay's state, then run revoke again.\n";
            return 1;
        }
        std::cerr << "The revocation could not be saved (" << revocation->unsaved
                  << "). The running relay refuses the device from now on and saves the "
                     "revocation once it can; should it stop before that, run revoke again.\n";
        // The relay holds the revocation only in memory so far, so the command goes on but will
        // still report failure.
        status = 1;
    }
    std::cout << "Device " << id << " is revoked; its open tunnels close now.\n";
    // The preview belongs to the member, not to the device: with even one other device left it
    // keeps running.
    if (revocation->otherDevices > 0)
        return status;
    // Either failure must show: a saved revocation (0) with a preview that could not be stopped
    // (1) gives 1, and so does the reverse.
    return std::max(status, stopPreviewOf(config, revocation->member, std::cout, std::cerr));
}

// Runs the relay until its server ends. The steps before that depend on their order: settings are
// checked first, then the port is taken, the account switched, and the store opened.
int serve(const RelayConfig& config) {
    if (config.hostCommand.empty())
        throw ConfigError(config.file.string() + ": hostCommand is not set.");
    // Only a note, since the relay's other work does not need these ports.
    if (config.previewPorts.empty())
        std::cerr << "note: previewPorts is not set, so no tunnel can open.\n";
    // Started as root, the relay takes its port first (one below 1024 needs root), then runs
    // as the account that owns its folder.
    ListeningSocket socket = ListeningSocket::open(config);
    becomeOwnerOf(config.stateDirectory);
    // Opened after the switch, so that files created here belong to the folder's owner and not to
    // root; the commands that run later as that account could not use them otherwise.
    RelayStore store = openStore(config);
    RelayLog log;
    if (config.publicURL.empty())
        log.line("note: publicURL is not set; devices get the address they used to redeem");
    // A write to a connection the other side has closed would by default end the whole process
    // with SIGPIPE; ignored, it fails with EPIPE for that connection alone.
    std::signal(SIGPIPE, SIG_IGN);
    RelayServer server(config, store, log);
    server.run(std::move(socket));
    // Host tools run in process groups of their own, so a signal sent to the relay's group does
    // not reach them; those still going are told to stop here.
    terminateRunningHostTools();
    return 0;
}

/// The configuration the commands use: the one named, else the user's own, else the installed
/// service's. Throws when there is none, naming where it looked.
std::filesystem::path existingConfig(const std::filesystem::path& named) {
    // A file named with --config is the sole candidate: when it is absent, the search fails and
    // does not fall back on another relay's configuration.
    const std::vector<std::filesystem::path> candidates =
        named.empty() ? std::vector<std::filesystem::path>{RelayConfig::defaultFile(),
                                                           RelayConfig::serviceFile()}
                      : std::vector<std::filesystem::path>{named};
    std::string tried;
    for (const std::filesystem::path& file : candidates) {
        // Asks only whether the file exists; whether it can be read and parsed shows when it is
        // loaded.
        if (::access(file.c_str(), F_OK) == 0)
            return file;
        // errno must be read before any other call can change it. EACCES means that a folder on
        // the way may not be searched, so the file may well exist; going on could pick a different
        // configuration or wrongly say there is none.
        if (errno == EACCES)
            throw std::runtime_error("Cannot read " + file.string() +
                                     ": run this as root (sudo) or as its owner.");
        // Builds the list for the message below: "A", then "A or B".
        tried += (tried.empty() ? "" : " or ") + file.string();
    }
    throw std::runtime_error("There is no relay configuration at " + tried +
                             ". Set one up with \"tessik-vek-relay init\", or name one with "
                             "--config FILE.");
}

/// Where `init` writes without --config: the installed service's folder for root.
std::filesystem::path initTarget(const std::filesystem::path& named) {
    if (!named.empty())
        return named;
    // The effective user decides, so init under sudo writes the service's file.
    return ::geteuid() == 0 ? RelayConfig::serviceFile() : RelayConfig::defaultFile();
}

int runCommand(const std::filesystem::path& named, const std::string& command,
               const std::vector<std::string>& operands) {
    static const std::vector<std::string> known{"serve",  "invite", "devices",
                                                "revoke", "backup", "init"};
    // Comes before everything else, so that the branches below can rely on one of the six names.
    if (std::find(known.begin(), known.end(), command) == known.end())
        throw UsageError("Unknown command \"" + command + "\"; see tessik-vek-relay --help.");
    if ((command == "serve" || command == "devices") && !operands.empty())
        throw UsageError("Usage: tessik-vek-relay " + command);
    // Leaves before existingConfig, which would throw on a machine that has no configuration yet.
    if (command == "init")
        return init(initTarget(named), operands);
    // The operands are read before the configuration is looked for: a usage error is one on
    // every machine.
    std::optional<InviteRequest> invitation;
    // These two also steer the end of the function: whichever holds a value names the command to
    // run.
    std::optional<long long> device;
    std::string target;
    if (command == "invite")
        invitation = inviteRequest(operands);
    else if (command == "revoke")
        device = revokedDevice(operands);
    else if (command == "backup")
        target = backupTarget(operands);
    const std::filesystem::path file = existingConfig(named);
    const RelayConfig config = RelayConfig::load(file);
    // Returns before the switch of account below, so that FILE can go wherever the caller may
    // write.
    if (command == "backup")
        return backup(config, target);
    // Makes the switch itself, since it may need root for its port first.
    if (command == "serve")
        return serve(config);
    // The remaining commands open the store as the folder's owner, so that running them with sudo
    // leaves no files of root's in it.
    becomeOwnerOf(config.stateDirectory);
    if (invitation)
        return invite(config, *invitation);
    if (device)
        return revoke(config, *device);
    // Only devices is left here: the other five have returned by now.
    return devices(config);
}
} // namespace

// Skips the program's own name in argv[0], so argc must be at least 1.
int runRelayCommandLine(int argc, char** argv) {
    std::vector<std::string> words(argv + 1, argv + argc);
    std::filesystem::path configFile;
    std::vector<std::string> rest;
    try {
        // Options are recognised anywhere, also after the command, and never reach its operands.
        // Help and version answer as soon as they are met, before later words are looked at. The
        // other words keep their order in rest.
        for (std::size_t i = 0; i < words.size(); ++i) {
            const std::string& word = words[i];
            if (word == "--help" || word == "-h") {
                std::cout << kUsage;
                return 0;
            }
            if (word == "--version" || word == "-v") {
                std::cout << "tessik-vek-relay " << TESSIK_VEK_VERSION << "\n";
                return 0;
            }
            if (word == "--config") {
                if (i + 1 >= words.size())
                    throw UsageError("--config needs a file.");
                // A later --config replaces an earlier one. The path stays empty when none is
                // given, which existingConfig and initTarget read as "not named".
                configFile = words[++i];
            } else if (word.rfind("--config=", 0) == 0) {
                // "--config=" is 9 characters long; what follows is the path.
                configFile = word.substr(9);
            } else {
                rest.push_back(word);
            }
        }
        if (rest.empty())
            throw UsageError("Name a command; see tessik-vek-relay --help.");
        return runCommand(configFile, rest.front(),
                          std::vector<std::string>(rest.begin() + 1, rest.end()));
    } catch (const UsageError& error) {
        // This handler must stay ahead of the next one, which would also catch a UsageError and
        // return 1.
        std::cerr << error.what() << "\n";
        return 2;
    } catch (const std::exception& error) {
        std::cerr << error.what() << "\n";
        return 1;
    }
}
