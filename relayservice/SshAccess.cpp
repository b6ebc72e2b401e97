/*
 * Prepares the key with which the service account reaches the build host, and returns the
 * instructions the operator has to follow. prepareSshAccess finds the destination in the host
 * command, then makes a key if it runs as root, the account exists and no key is there yet.
 * Otherwise, or when ssh-keygen fails, the text says what to do by hand.
 */
#include "SshAccess.h"

#include "RelayInit.h"

#include <filesystem>
#include <fstream>
#include <pwd.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {
/// Runs ssh-keygen as `account` for a key without passphrase at `key`. False when it failed.
bool makeKey(const passwd& account, const std::string& key) {
    const pid_t child = ::fork();
    if (child < 0)
        return false;
    if (child == 0) {
        // The group goes first: after setuid the process no longer has the right to change it.
        // Dropping root before mkdir and ssh-keygen makes the account the owner of what they
        // create.
        if (::setgid(account.pw_gid) != 0 || ::setuid(account.pw_uid) != 0)
            ::_exit(126);
        ::mkdir((std::string(account.pw_dir) + "/.ssh").c_str(), 0700);
        const char* argv[] = {"ssh-keygen",    "-q", "-t",        "ed25519", "-N", "", "-C",
                              kServiceAccount, "-f", key.c_str(), nullptr};
        ::execvp(argv[0], const_cast<char* const*>(argv));
        ::_exit(127);
    }
    int status = 0;
    return ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}
} // namespace

std::string sshDestination(const std::vector<std::string>& hostCommand) {
    const std::string valued = "BbcDEeFIiJLlmOoPpQRSWw"; // ssh options that take a value
    // Starts at 1 to pass over the program's name. In `ssh -p 22 -oBatchMode=yes builder@mini`, -p
    // also skips 22, the joined option is one word, and builder@mini is returned.
    for (std::size_t i = 1; i < hostCommand.size(); ++i) {
        const std::string& word = hostCommand[i];
        if (word.size() == 2 && word[0] == '-' && valued.find(word[1]) != std::string::npos)
            ++i;
        else if (word.empty() || word[0] != '-')
            return word;
    }
    return {};
}

std::string prepareSshAccess(const std::vector<std::string>& hostCommand) {
    const std::string destination = sshDestination(hostCommand);
    // Only root can switch to the service account, so for other users the account stays null and
    // just the general advice is given.
    const passwd* account = ::geteuid() == 0 ? ::getpwnam(kServiceAccount) : nullptr;
    std::ostringstream advice;
    if (!account) {
        advice << "The relay runs the host tool over SSH: the account that runs the relay needs a "
                  "key that "
               << destination << " accepts, and the build host's key in its known_hosts.\n";
        return advice.str();
    }
    const std::string key = std::string(account->pw_dir) + "/.ssh/id_ed25519";
    // An existing key is kept, so a build host that already accepts it goes on doing so.
    if (!std::filesystem::exists(key) && !makeKey(*account, key)) {
        advice << "Could not make an SSH key for " << kServiceAccount << " (ssh-keygen); make "
               << key << " yourself.\n";
        return advice.str();
    }
    std::ifstream publicKey(key + ".pub");
    std::string line;
    std::getline(publicKey, line);
    advice << "The relay runs the host tool over SSH as " << kServiceAccount
           << ". Add its key to the build account's ~/.ssh/authorized_keys on the build host:\n  "
           << line << "\nthen accept the build host's key once:\n  sudo -u " << kServiceAccount
           << " ssh " << destination << " true\n";
    return advice.str();
}
