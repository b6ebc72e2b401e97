/*
 * Turns the answers given to init into a checked configuration file, with an optional key and
 * certificate beside it, and into the text telling the owner what to run next. RelayInit::run
 * drives this: it checks the URL and the command first, then builds the settings in memory, reads
 * them back through RelayConfig and only then writes them. Ownership of the folder is handed over
 * after that, so that the new files are included. The command and URL helpers work on plain
 * strings and touch no disk. becomeOwnerOf stands apart from that path: it drops root's identity
 * for the rest of the process.
 */
#include "relay-service/RelayInit.h"

#include "relay-service/HostWords.h"
#include "relay-service/RelayConfig.h"
#include "relay-service/SshAccess.h"
#include "relay-service/TlsIdentity.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace {
/// A value as QSettings writes it to INI: quoted when it holds anything that would split it.
std::string iniValue(const std::string& value) {
    // An empty value is quoted as well, so that it still shows as an item in a list.
    if (value.find_first_of(",;\"\\ \t") == std::string::npos && !value.empty())
        return value;
    std::string quoted = "\"";
    for (const char c : value) {
        // Escaped so that the value's own quote does not end the quoting: a"b is written as
        // "a\"b".
        if (c == '"' || c == '\\')
            quoted += '\\';
        quoted += c;
    }
    return quoted + '"';
}

std::string iniList(const std::vector<std::string>& items) {
    std::string list;
    // Each item is quoted by itself, so the separating comma stays outside: the words ssh, host
    // and "a b" give ssh, host, "a b".
    for (const std::string& item : items)
        list += (list.empty() ? "" : ", ") + iniValue(item);
    return list;
}

/// An ssh host command gets the options the relay relies on: no prompt, a bounded connect.
std::vector<std::string> withSshOptions(std::vector<std::string> words) {
    if (!host_words::runsOverSsh(words))
        return words;
    // Looks for the name anywhere in a word, so both "-o BatchMode=no" and "-oBatchMode=no" count
    // as given, and the owner's own choice is kept.
    const auto has = [&](const std::string& option) {
        for (const std::string& word : words)
            if (word.find(option) != std::string::npos)
                return true;
        return false;
    };
    std::vector<std::string> options;
    if (!has("BatchMode"))
        options.insert(options.end(), {"-o", "BatchMode=yes"});
    if (!has("ConnectTimeout"))
        options.insert(options.end(), {"-o", "ConnectTimeout=5"});
    // ssh takes its options before the destination, so they go right behind the program: "ssh box
    // tool" becomes "ssh -o BatchMode=yes -o ConnectTimeout=5 box tool". The list must not be
    // empty here; run() refuses an empty command earlier.
    words.insert(words.begin() + 1, options.begin(), options.end());
    return words;
}

/// Run as root for the installed service: hands the folder to the service's account.
void giveToServiceAccount(const std::filesystem::path& folder) {
    // Without root, or on a system that lacks the account, the folder stays with whoever ran init.
    const passwd* account = ::getpwnam(kServiceAccount);
    if (::geteuid() != 0 || !account)
        return;
    // lchown changes a symbolic link itself, not the file it points to, which may lie outside the
    // folder. The iterator does not visit the folder itself, hence the separate chown below.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
        if (::lchown(entry.path().c_str(), account->pw_uid, account->pw_gid) != 0)
            throw std::runtime_error("Cannot hand " + entry.path().string() + " to " +
                                     kServiceAccount + ".");
    if (::chown(folder.c_str(), account->pw_uid, account->pw_gid) != 0)
        throw std::runtime_error("Cannot hand " + folder.string() + " to " + kServiceAccount + ".");
}
} // namespace

std::vector<std::string> splitCommand(const std::string& text) {
    std::vector<std::string> words;
    std::string word;
    // Kept apart from word.empty() so that a quoted empty argument survives: a '' b gives three
    // words, the middle one empty.
    bool inWord = false;
    char quote = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // Tested before the backslash, which is an ordinary character between single quotes.
        if (quote == '\'') {
            if (c == '\'')
                quote = 0;
            else
                word += c;
        } else if (c == '\\' && i + 1 < text.size() &&
                   (quote == 0 || text[i + 1] == '"' || text[i + 1] == '\\')) {
            // Takes the next character as it is and steps over it, so an escaped quote or blank
            // neither opens a quote nor ends the word. Between double quotes this happens only
            // before a double quote or a backslash; "a\n" keeps its backslash. So does a backslash
            // that ends the text.
            word += text[++i];
            inWord = true;
        } else if (quote == '"') {
            if (c == '"')
                quote = 0;
            else
                word += c;
        } else if (c == '\'' || c == '"') {
            quote = c;
            inWord = true;
        } else if (c == ' ' || c == '\t' || c == '\n') {
            if (inWord)
                words.push_back(word);
            word.clear();
            inWord = false;
        } else {
            word += c;
            inWord = true;
        }
    }
    if (quote != 0)
        throw std::invalid_argument("The host command has an unterminated quote.");
    // The last word has no blank behind it to end it.
    if (inWord)
        words.push_back(word);
    return words;
}

/// The host and port of an http(s) URL, without its scheme, path or user part.
static std::string urlAuthority(const std::string& url) {
    const auto scheme = url.find("://");
    if (scheme == std::string::npos)
        return {};
    std::string authority = url.substr(scheme + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    const auto user = authority.find('@');
    return user == std::string::npos ? authority : authority.substr(user + 1);
}

std::string urlHost(const std::string& url) {
    const std::string authority = urlAuthority(url);
    // An IPv6 address has colons of its own, so its end is the bracket: [::1]:8443 gives ::1.
    // Without a closing bracket the host is empty, which run() refuses.
    if (!authority.empty() && authority.front() == '[') {
        const auto close = authority.find(']');
        return close == std::string::npos ? std::string() : authority.substr(1, close - 1);
    }
    return authority.substr(0, authority.find(':'));
}

/// The explicit port of an http(s) URL, or `fallback`.
static std::string urlPort(const std::string& url, const std::string& fallback) {
    const std::string authority = urlAuthority(url);
    const auto close = authority.rfind(']');
    const auto colon = authority.rfind(':');
    // A last colon before the closing bracket belongs to the address: in [::1] it is at 2 and the
    // bracket at 4, so there is no port. A colon with nothing behind it counts as no port either.
    if (colon == std::string::npos || (close != std::string::npos && colon < close) ||
        colon + 1 == authority.size())
        return fallback;
    return authority.substr(colon + 1);
}

std::string RelayInit::run() const {
    // Goes through the relay's own parser, so that the host, the scheme and the written setting
    // all come from the URL as the relay will read it.
    const RelayConfig check = RelayConfig::parse("publicURL=" + iniValue(publicURL) + "\n");
    const std::string host = urlHost(check.publicURL);
    if (host.empty())
        throw std::invalid_argument("--public-url needs an address such as "
                                    "https://relay.example.com.");
    // Split before anything is written, so that an open quote or an empty command leaves the disk
    // as it was.
    const std::vector<std::string> command = splitCommand(hostCommand);
    if (command.empty())
        throw std::invalid_argument("--host-command needs the command that runs the host tool.");
    if (std::filesystem::exists(configFile) && !force)
        throw std::runtime_error(configFile.string() +
                                 " exists already; give --force to write a new one.");

    // The umask comes before the first file is made, so nothing new is open to group or others
    // even briefly. It stays in force for the process. The permissions call also narrows a folder
    // that existed before.
    const std::filesystem::path folder = configFile.parent_path();
    ::umask(077);
    std::filesystem::create_directories(folder);
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
    std::ostringstream conf;
    conf << "; The relay's settings; the relay reads them at start.\n[General]\n"
         << "publicURL=" << iniValue(check.publicURL) << "\n"
         << "hostCommand=" << iniList(withSshOptions(command)) << "\n"
         << "previewPorts=47200-47299\n";
    // True when the URL begins with "https:"; it only picks the port used when the URL names none.
    const bool https = check.publicURL.rfind("https:", 0) == 0;
    if (selfSigned) {
        tls_identity::writeSelfSigned(folder / "tls-key.pem", folder / "tls-certificate.pem", host);
        conf << "listen=0.0.0.0:" << urlPort(check.publicURL, https ? "443" : "80") << "\n"
             << "tlsCertificate=tls-certificate.pem\ntlsKey=tls-key.pem\n";
    } else {
        conf << "; Behind a reverse proxy that terminates TLS; see the relay's documentation.\n"
             << "listen=127.0.0.1:8443\n";
    }
    // Comes before the write: if the parser throws, the configuration file is left untouched,
    // though a new key and certificate may already be in the folder.
    RelayConfig::parse(conf.str()); // what init writes, the relay reads back as meant
    tls_identity::writeOwnerOnly(configFile, conf.str());
    // Must follow the writes above, since files made later would stay root's.
    giveToServiceAccount(folder);

    std::ostringstream next;
    next << "Wrote " << configFile.string() << ".\n";
    if (selfSigned)
        next << "Made a self-signed certificate for " << host
             << "; invitations carry its pin, so devices trust it without the system's store.\n";
    if (host_words::runsOverSsh(command))
        next << prepareSshAccess(command);
    next << nextSteps(configFile);
    return next.str();
}

std::string nextSteps(const std::filesystem::path& configFile) {
    // Root's commands are given with sudo, as the owner types them from their own account.
    const std::string sudo = ::geteuid() == 0 ? "sudo " : "";
    std::ostringstream next;
    next << "Next:\n";
    // The installed service's file needs no --config, and its commands carry sudo whoever runs
    // init.
    if (configFile == RelayConfig::serviceFile()) {
        next << "  sudo systemctl enable --now tessik-vek-relay   start the relay service\n"
             << "  sudo tessik-vek-relay invite NAME              an invitation for a teammate\n";
        return next.str();
    }
    // The admin commands find the user's own configuration without being told.
    const std::string relay =
        sudo + "tessik-vek-relay" +
        (configFile == RelayConfig::defaultFile()
             ? std::string()
             : " --config " + host_words::shellWord(configFile.string()));
    // Run as root on the default file, this reads "sudo tessik-vek-relay serve"; for another file
    // --config and its path, quoted for the shell, stand before serve.
    next << "  " << relay << " serve         run the relay on " << configFile.string() << "\n"
         << "  " << relay << " invite NAME   an invitation for a teammate\n";
    return next.str();
}

void becomeOwnerOf(const std::filesystem::path& folder) {
    struct stat info {};
    // Returns quietly when there is nothing to switch: the caller is not root, the folder cannot
    // be looked up, or root owns it.
    if (::geteuid() != 0 || ::stat(folder.c_str(), &info) != 0 || info.st_uid == 0)
        return;
    const passwd* account = ::getpwuid(info.st_uid);
    // The order matters: setting the groups needs root, which setuid gives up for good, so it
    // comes last. A failure part-way may leave the groups already changed, so it throws instead of
    // carrying on.
    const bool switched = account && ::initgroups(account->pw_name, account->pw_gid) == 0 &&
                          ::setgid(account->pw_gid) == 0 && ::setuid(account->pw_uid) == 0;
    if (!switched)
        throw std::runtime_error("Cannot switch to the account that owns " + folder.string() + ".");
}
