#pragma once

#include <string>
#include <vector>

/// For a relay that runs the host tool over SSH: makes the service account's key when root sets
/// up the installed service, and says how the build account is to accept it.
std::string prepareSshAccess(const std::vector<std::string>& hostCommand);

/// The word after the destination of an ssh command line when it is the last one (the host
/// tool's path on the build host), or an empty string.
std::string remoteTool(const std::vector<std::string>& hostCommand);

/// The authorized_keys options that keep a key to `tool ssh-command`, or an empty string when
/// `tool` is not a plain path of the host tool.
std::string forcedCommandOptions(const std::string& tool);

/// The destination of an ssh command line (`builder@mini`), or an empty string.
std::string sshDestination(const std::vector<std::string>& hostCommand);
