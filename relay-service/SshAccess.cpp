/*
 * Works out, from the configured ssh command line, how the relay's key should be accepted on the
 * build host, and returns that as text for the administrator. The command is parsed for its
 * destination and its tool, and the tool decides whether the key can be tied to one forced
 * command. prepareSshAccess then finds or makes a key and words the advice by what it found. The
 * only thing changed on this machine is the service account's key and its .ssh directory.
 */
#include "relay-service/SshAccess.h"

#include "relay-service/HostWords.h"
#include "relay-service/RelayInit.h"

#include <cstdlib>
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
        // The group goes first: after setuid the process would no longer have the right to change
        // it.
        if (::setgid(account.pw_gid) != 0 || ::setuid(account.pw_uid) != 0)
            ::_exit(126);
        ::mkdir((std::string(account.pw_dir) + "/.ssh").c_str(), 0700);
        // The empty word after -N is the passphrase; without it ssh-keygen would stop to ask for
        // one.
        const char* argv[] = {"ssh-keygen",    "-q", "-t",        "ed25519", "-N", "", "-C",
                              kServiceAccount, "-f", key.c_str(), nullptr};
        ::execvp(argv[0], const_cast<char* const*>(argv));
        ::_exit(127);
    }
    // The child's failures, 126 for the account switch and 127 for a missing ssh-keygen, reach the
    // caller as false like any other nonzero exit.
    int status = 0;
    return ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}
} // namespace

std::string sshDestination(const std::vector<std::string>& hostCommand) {
    const std::string valued = "BbcDEeFIiJLlmOoPpQRSWw"; // ssh options that take a value
    // Starts at 1 to skip the program. In "ssh -p 2222 builder@mini", -p also skips 2222, so
    // builder@mini is returned; "-p2222" is longer than two characters and counts as one word.
    for (std::size_t i = 1; i < hostCommand.size(); ++i) {
        const std::string& word = hostCommand[i];
        if (word.size() == 2 && word[0] == '-' && valued.find(word[1]) != std::string::npos)
            ++i;
        else if (word.empty() || word[0] != '-')
            return word;
    }
    return {};
}

std::string remoteTool(const std::vector<std::string>& hostCommand) {
    const std::string destination = sshDestination(hostCommand);
    for (std::size_t i = 1; i + 1 < hostCommand.size(); ++i)
        if (hostCommand[i] == destination)
            return i + 2 == hostCommand.size() ? hostCommand[i + 1] : std::string();
    return {};
}

std::string forcedCommandOptions(const std::string& tool) {
    // The build account's login shell reads the command; a path that needs no quotes there
    // needs no escape in the option either.
    if (std::filesystem::path(tool).filename() != "tessik-vek-host" ||
        host_words::shellWord(tool) != tool)
        return {};
    // The forced command replaces whatever the client asks to run, and restrict turns off
    // forwarding and terminals for this key.
    return "restrict,command=\"" + tool + " ssh-command\"";
}

std::string prepareSshAccess(const std::vector<std::string>& hostCommand) {
    const std::string destination = sshDestination(hostCommand);
    const std::string tool = remoteTool(hostCommand);
    const std::string options = forcedCommandOptions(tool);
    // Only root can make a key for another account. Without root, or when the service account does
    // not exist, account stays null and the current user's HOME is searched instead.
    const passwd* account = ::geteuid() == 0 ? ::getpwnam(kServiceAccount) : nullptr;
    std::ostringstream advice;
    std::string key;
    if (account) {
        key = std::string(account->pw_dir) + "/.ssh/id_ed25519";
        // An existing key is kept, so running the setup again does not invalidate a line already
        // in authorized_keys.
        if (!std::filesystem::exists(key) && !makeKey(*account, key)) {
            advice << "Could not make an SSH key for " << kServiceAccount << " (ssh-keygen); make "
                   << key << " yourself.\n";
            return advice.str();
        }
    } else if (const char* home = std::getenv("HOME")) {
        // The relay runs as this account: its own key, when it has one.
        for (const char* name : {"id_ed25519", "id_ecdsa", "id_rsa"})
            if (std::filesystem::exists(std::string(home) + "/.ssh/" + name + ".pub")) {
                key = std::string(home) + "/.ssh/" + name;
                break;
            }
    }
    std::string line;
    if (!key.empty()) {
        // A missing or unreadable .pub file leaves line empty, which leads to the general advice
        // below instead of a line to copy.
        std::ifstream publicKey(key + ".pub");
        std::getline(publicKey, line);
    }
    const std::string who = account ? std::string(" as ") + kServiceAccount : std::string();
    // Three cases: no public key to show, a key without usable options, and a key with options,
    // where the printed line can be pasted as it is.
    if (line.empty()) {
        advice << "The relay runs the host tool over SSH: the account that runs the relay needs a "
                  "key that "
               << destination << " accepts, and the build host's key in its known_hosts.\n";
        if (!options.empty())
            advice << "Add that key to the build account's ~/.ssh/authorized_keys as one line that "
                      "begins with these options, so that it runs nothing but the host tool:\n  "
                   << options << " ssh-ed25519 AAAA…\n";
    } else if (options.empty()) {
        advice << "The relay runs the host tool over SSH" << who
               << ". Add its key to the build account's ~/.ssh/authorized_keys on the build "
                  "host:\n  "
               << line << "\n";
    } else {
        advice << "The relay runs the host tool over SSH" << who
               << ". Add this line to the build account's ~/.ssh/authorized_keys on the build "
                  "host; its key then runs nothing but the host tool:\n  "
               << options << " " << line << "\n";
    }
    if (options.empty())
        advice << "(With a host command that ends in the host tool's path, such as ssh "
               << destination
               << " /usr/bin/tessik-vek-host, that key can be kept to the host "
                  "tool alone.)\n";
    // The command runs as the service account because ssh records an accepted host key for the
    // user who runs it. Without a known tool it runs "true", which is enough to connect once.
    if (!line.empty())
        advice << "Then accept the build host's key once:\n  "
               << (account ? std::string("sudo -u ") + kServiceAccount + " " : std::string())
               << "ssh " << destination << " " << (tool.empty() ? "true" : tool + " status")
               << "\n";
    return advice.str();
}
