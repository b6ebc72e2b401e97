#pragma once

#include <filesystem>
#include <string>
#include <vector>

/// `tessik-vek-relay init`: a new relay's configuration and state folder.
struct RelayInit {
    std::filesystem::path configFile;
    std::string publicURL;
    /// The host command as typed, split like a shell would (quotes, no expansion).
    std::string hostCommand;
    bool selfSigned = false;
    /// Writes over an existing configuration.
    bool force = false;

    /// Writes the folder (owner-only), relay.conf and with `selfSigned` a key and certificate
    /// for the public URL's host. Returns what to do next. Throws std::runtime_error.
    std::string run() const;
};

/// The "Next:" lines after an `init` that wrote `configFile`: the service's commands for the
/// installed service's file, else the commands that run the relay on that file, with sudo
/// when run as root.
std::string nextSteps(const std::filesystem::path& configFile);

/// The words of a command typed as one string: blanks separate them, single and double quotes
/// and backslashes group as in a POSIX shell; nothing is expanded. Throws std::invalid_argument.
std::vector<std::string> splitCommand(const std::string& text);

/// The host name of an http(s) URL (without brackets for IPv6), or an empty string.
std::string urlHost(const std::string& url);

/// The account that the installed service runs as; its folder is RelayConfig::serviceFile()'s.
inline constexpr const char* kServiceAccount = "tessik-vek-relay";

/// When run as root on a folder that another account owns, becomes that account, so that the
/// files an admin command creates stay the service's own. Throws std::runtime_error.
void becomeOwnerOf(const std::filesystem::path& folder);
