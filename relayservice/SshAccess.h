#pragma once

#include <string>
#include <vector>

/// For a relay that runs the host tool over SSH: makes the service account's key when root sets
/// up the installed service, and says how the build account is to accept it.
std::string prepareSshAccess(const std::vector<std::string>& hostCommand);

/// The destination of an ssh command line (`builder@mini`), or an empty string.
std::string sshDestination(const std::vector<std::string>& hostCommand);
