/*
 * Turns the relay's INI text into a checked RelayConfig, raising ConfigError at the first setting
 * it cannot accept. Control runs from load, which reads the file, to parse, which takes the raw
 * key-value pairs from iniSection and hands each to a converter for its kind: quoted lists, ports,
 * durations, counts or addresses. Those converters share parseStringList for the quoting rules and
 * parseNumber or std::from_chars for strict digits. Checks that involve two settings, or a
 * default, wait until every key has been applied. The finished object then answers questions about
 * preview ports and proxies without changing.
 */
#include "relay-service/RelayConfig.h"

#include <boost/asio/ip/address.hpp>

#include <cctype>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string_view>
#include <utility>

namespace {
// Text made of blanks alone gives an empty string here, so the second search below cannot fail.
std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos)
        return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

std::string lowered(std::string text) {
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The whole text has to be digits with an optional minus: from_chars skips no blanks and takes no
// plus sign, and "80x" stops short of the end and is refused. A number too large for long sets ec
// and ends in the same message.
long parseNumber(const std::string& text, const std::string& what) {
    long value = 0;
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (text.empty() || ec != std::errc() || ptr != end)
        throw ConfigError(what + " must be a whole number, not \"" + text + "\".");
    return value;
}

// Blanks around the number are dropped, so "47200 - 47299" works once it is split at the dash. The
// range is checked while the value is still a long, because 65536 cast to 16 bits would become 0.
// The caller sets the lower bound: 0 for listening, 1 for preview ports.
std::uint16_t parsePort(const std::string& text, const std::string& what, long lowest) {
    const long port = parseNumber(trimmed(text), what);
    if (port < lowest || port > 65535)
        throw ConfigError(what + " must be a port from " + std::to_string(lowest) +
                          " to 65535, not " + std::to_string(port) + ".");
    return static_cast<std::uint16_t>(port);
}

/// One value of the INI file: a single string (QSettings writes one unquoted, or quoted when it
/// holds a comma), or the first element of a list.
std::string singleValue(const std::string& raw) {
    // An unquoted comma makes two items and is refused rather than cut short. An empty value gives
    // an empty string, which replaces the setting's default.
    const auto list = parseStringList(raw);
    if (list.size() > 1)
        throw ConfigError("\"" + raw + "\" holds a list where one value belongs; quote it.");
    return list.empty() ? std::string() : list.front();
}

// The addresses are validated here but stay text; trustsProxy parses them again when it compares.
std::vector<std::string> parseAddresses(const std::string& raw, const std::string& what) {
    std::vector<std::string> addresses = parseStringList(raw);
    for (const std::string& address : addresses) {
        boost::system::error_code ec;
        boost::asio::ip::make_address(address, ec);
        if (ec)
            throw ConfigError(what + " takes IP addresses, not \"" + address + "\".");
    }
    return addresses;
}

// The upper bound of a million also guarantees that the cast from long to int loses nothing.
int positive(const std::string& raw, const std::string& what) {
    const long value = parseNumber(singleValue(raw), what);
    if (value < 1 || value > 1'000'000)
        throw ConfigError(what + " must be at least 1.");
    return static_cast<int>(value);
}
} // namespace

bool RelayConfig::allowsPreviewPort(long port) const {
    for (const PortRange& range : previewPorts)
        if (range.contains(port))
            return true;
    return false;
}

// Both sides are compared as parsed addresses, not as text, so two spellings of one IPv6 address
// match. A peer address that does not parse is not trusted.
bool RelayConfig::trustsProxy(const std::string& address) const {
    boost::system::error_code ec;
    auto peer = boost::asio::ip::make_address(address, ec);
    if (ec)
        return false;
    if (peer.is_v6() && peer.to_v6().is_v4_mapped())
        peer = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, peer.to_v6());
    // A failed make_address returns the unspecified address, so the error code has to be checked
    // as well, or a bad entry could equal a peer of 0.0.0.0.
    for (const std::string& proxy : trustedProxies)
        if (boost::asio::ip::make_address(proxy, ec) == peer && !ec)
            return true;
    return false;
}

// A key given twice keeps its last value, and a section that is opened again adds to its earlier
// keys. Malformed lines raise an error even in sections the caller did not ask for. The map sorts
// its keys, so callers see them by name and not in file order.
std::map<std::string, std::string> iniSection(const std::string& text, const std::string& section) {
    std::map<std::string, std::string> keys;
    std::istringstream lines(text);
    std::string line;
    // Keys that come before any header count as part of General.
    std::string current = "General";
    while (std::getline(lines, line)) {
        line = trimmed(line);
        // Comments are recognised at the start of a line; a ; or # after a value stays part of
        // that value.
        if (line.empty() || line.front() == ';' || line.front() == '#')
            continue;
        if (line.front() == '[') {
            if (line.back() != ']')
                throw ConfigError("The section header \"" + line + "\" is not closed.");
            current = trimmed(line.substr(1, line.size() - 2));
            continue;
        }
        // The split is at the first equals sign, so a value may contain more of them.
        const auto equals = line.find('=');
        if (equals == std::string::npos)
            throw ConfigError("The line \"" + line + "\" is not of the form key=value.");
        if (current == section)
            keys[trimmed(line.substr(0, equals))] = trimmed(line.substr(equals + 1));
    }
    return keys;
}

// A small state machine over the characters. For a, "b, c" ,d it gives three items: a, then b, c
// with its inner comma and blank kept, then d. An empty value gives no items, but a trailing comma
// adds an empty last item. Text directly after a closing quote is joined to the same item.
std::vector<std::string> parseStringList(const std::string& value) {
    if (value == "@Invalid()" || trimmed(value).empty())
        return {};
    std::vector<std::string> items;
    std::string item;
    bool quoted = false;    // inside "..."
    bool wasQuoted = false; // this item had a quoted part; keep its blanks
    for (std::size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        if (c == '"') {
            if (!quoted && !wasQuoted)
                item = trimmed(item); // blanks before the opening quote are not part of it
            quoted = !quoted;
            wasQuoted = true;
        } else if (c == '\\' && i + 1 < value.size()) {
            const char next = value[++i];
            switch (next) {
            case 'n':
                item += '\n';
                break;
            case 't':
                item += '\t';
                break;
            case 'r':
                item += '\r';
                break;
            case '0':
                item += '\0';
                break;
            default:
                item += next;
                break; // \\ \" \, \; and the like stand for themselves
            }
        } else if (c == ',' && !quoted) {
            items.push_back(wasQuoted ? item : trimmed(item));
            item.clear();
            wasQuoted = false;
        } else if (!quoted && (c == ' ' || c == '\t') && wasQuoted) {
            // blanks after a closing quote separate nothing
        } else {
            item += c;
        }
    }
    if (quoted)
        throw ConfigError("The value " + value + " has an unterminated quote.");
    items.push_back(wasQuoted ? item : trimmed(item));
    return items;
}

// For 2w the factor is 604800 and the amount 2, giving 1209600 seconds. The unit may be upper or
// lower case and must touch the number: "10 m" leaves a blank among the digits and is refused, as
// is a unit with no number.
std::chrono::seconds parseDuration(const std::string& text) {
    const std::string t = trimmed(text);
    if (t.empty())
        throw ConfigError("A duration is empty.");
    long factor = 1;
    std::string digits = t;
    switch (std::tolower(static_cast<unsigned char>(t.back()))) {
    case 's':
        factor = 1;
        digits.pop_back();
        break;
    case 'm':
        factor = 60;
        digits.pop_back();
        break;
    case 'h':
        factor = 3600;
        digits.pop_back();
        break;
    case 'd':
        factor = 86400;
        digits.pop_back();
        break;
    case 'w':
        factor = 7 * 86400;
        digits.pop_back();
        break;
    default:
        break;
    }
    long amount = 0;
    const char* end = digits.data() + digits.size();
    const auto [ptr, ec] = std::from_chars(digits.data(), end, amount);
    // The limit is ten years of 365 days, divided by the factor before anything is multiplied, so
    // the product below cannot overflow. For weeks this allows up to 521. Zero and negative
    // amounts are refused.
    if (digits.empty() || ec != std::errc() || ptr != end || amount <= 0 ||
        amount > 3650L * 86400 / factor)
        throw ConfigError("\"" + t + "\" is not a duration such as 90s, 30m, 24h or 7d.");
    return std::chrono::seconds(amount * factor);
}

// A lone port becomes a range with equal ends, so 8080 is stored as 8080 to 8080. An empty value
// gives no ranges; as parse assigns the result over the default, allowsPreviewPort then refuses
// every port.
std::vector<PortRange> parsePortRanges(const std::string& value) {
    std::vector<PortRange> ranges;
    for (const std::string& item : parseStringList(value)) {
        const auto dash = item.find('-');
        PortRange range;
        if (dash == std::string::npos) {
            range.first = range.last = parsePort(item, "previewPorts", 1);
        } else {
            range.first = parsePort(item.substr(0, dash), "previewPorts", 1);
            range.last = parsePort(item.substr(dash + 1), "previewPorts", 1);
        }
        if (range.first > range.last)
            throw ConfigError("The previewPorts range " + item + " runs backwards.");
        ranges.push_back(range);
    }
    return ranges;
}

namespace {
/// The settings that are a positive whole number, and those that are a duration, by name.
const std::pair<std::string_view, int RelayConfig::*> kCounts[] = {
    {"maxTunnelsPerDevice", &RelayConfig::maxTunnelsPerDevice},
    {"redeemAttempts", &RelayConfig::redeemAttempts},
    {"redeemPerSecond", &RelayConfig::redeemPerSecond},
    {"maxRpcsPerDevice", &RelayConfig::maxRpcsPerDevice},
    {"maxConnectionsPerAddress", &RelayConfig::maxConnectionsPerAddress},
    {"maxWaitingConnections", &RelayConfig::maxWaitingConnections},
    {"maxTunnels", &RelayConfig::maxTunnels},
    {"maxHostTools", &RelayConfig::maxHostTools},
    {"commandBurst", &RelayConfig::commandBurst},
    {"commandsPerSecond", &RelayConfig::commandsPerSecond},
    {"threads", &RelayConfig::threads},
};
// These members hold milliseconds while parseDuration returns whole seconds; the assignment in
// parse converts without loss. A new duration setting needs an entry here, or parse rejects its
// name as unknown.
const std::pair<std::string_view, std::chrono::milliseconds RelayConfig::*> kDurations[] = {
    {"requestTimeout", &RelayConfig::requestTimeout}, {"hostTimeout", &RelayConfig::hostTimeout},
    {"idleTimeout", &RelayConfig::idleTimeout},       {"redeemWindow", &RelayConfig::redeemWindow},
    {"headerTimeout", &RelayConfig::headerTimeout},   {"hostToolWait", &RelayConfig::hostToolWait},
};

/// The member that `table` gives the setting `key`, or none.
template <class Value, std::size_t size>
Value RelayConfig::*
memberNamed(const std::pair<std::string_view, Value RelayConfig::*> (&table)[size],
            std::string_view key) {
    // The tables are short, so a linear search will do. The null member pointer returned for no
    // match tests false in the if conditions of parse, which then tries its next branch.
    for (const auto& [name, member] : table)
        if (name == key)
            return member;
    return nullptr;
}
} // namespace

// Starts from the member defaults and overwrites those the text names, so empty text yields a
// default configuration.
RelayConfig RelayConfig::parse(const std::string& text) {
    RelayConfig config;
    for (const auto& [key, raw] : iniSection(text, "General")) {
        if (key == "listen") {
            const std::string listen = singleValue(raw);
            // The last colon separates the port, since an IPv6 address has colons of its own:
            // [::1]:8443 splits into [::1] and 8443. The brackets are then removed because
            // make_address does not accept them.
            const auto colon = listen.rfind(':');
            if (colon == std::string::npos)
                throw ConfigError("listen must be ADDRESS:PORT, such as 127.0.0.1:8443.");
            std::string address = listen.substr(0, colon);
            if (address.size() >= 2 && address.front() == '[' && address.back() == ']')
                address = address.substr(1, address.size() - 2);
            boost::system::error_code ec;
            boost::asio::ip::make_address(address, ec);
            if (ec)
                throw ConfigError("listen needs an IP address, not \"" + address + "\".");
            config.listenAddress = address;
            config.listenPort = parsePort(listen.substr(colon + 1), "The listen port", 0);
        } else if (key == "publicURL") {
            config.publicURL = singleValue(raw);
        } else if (key == "hostCommand") {
            config.hostCommand = parseStringList(raw);
        } else if (key == "previewHost") {
            config.previewHost = singleValue(raw);
        } else if (key == "previewPorts") {
            config.previewPorts = parsePortRanges(raw);
        } else if (key == "tlsCertificate") {
            config.tlsCertificate = singleValue(raw);
        } else if (key == "tlsKey") {
            config.tlsKey = singleValue(raw);
        } else if (const auto count = memberNamed(kCounts, key)) {
            config.*count = positive(raw, key);
        } else if (const auto duration = memberNamed(kDurations, key)) {
            config.*duration = parseDuration(singleValue(raw));
        } else if (key == "trustedProxies") {
            config.trustedProxies = parseAddresses(raw, "trustedProxies");
        } else {
            // An unknown key is an error, so a misspelt setting cannot silently leave its default
            // in force.
            throw ConfigError("Unknown setting \"" + key + "\".");
        }
    }
    // This has to follow the loop, as the two keys arrive one at a time. Comparing the two empty()
    // results is true when exactly one is set.
    if (config.tlsCertificate.empty() != config.tlsKey.empty())
        throw ConfigError("tlsCertificate and tlsKey go together: set both, or neither.");
    const std::string scheme = lowered(config.publicURL.substr(0, config.publicURL.find(':')));
    if (!config.publicURL.empty() && scheme != "http" && scheme != "https")
        throw ConfigError("publicURL must start with https:// or http://.");
    boost::system::error_code ec;
    boost::asio::ip::make_address(config.previewHost, ec);
    if (ec)
        throw ConfigError("previewHost needs an IP address, not \"" + config.previewHost + "\".");
    return config;
}

RelayConfig RelayConfig::load(const std::filesystem::path& file) {
    std::string text;
    std::ifstream in(file, std::ios::binary);
    if (in) {
        std::ostringstream content;
        content << in.rdbuf();
        text = content.str();
    } else if (std::filesystem::exists(file)) {
        throw ConfigError("Cannot read " + file.string() + ".");
    }
    RelayConfig config;
    try {
        config = parse(text);
    } catch (const ConfigError& error) {
        throw ConfigError(file.string() + ": " + error.what());
    }
    // These are set after parsing, because parse returns a fresh object that knows nothing of the
    // file.
    config.file = file;
    config.stateDirectory = file.parent_path();
    // Testing the certificate alone is enough, since parse ensures that the key is set whenever
    // the certificate is.
    if (!config.tlsCertificate.empty()) {
        // Relative paths are taken from the configuration's folder.
        auto resolve = [&](std::string& path) {
            if (std::filesystem::path(path).is_relative())
                path = (config.stateDirectory / path).string();
        };
        resolve(config.tlsCertificate);
        resolve(config.tlsKey);
    }
    return config;
}

std::filesystem::path RelayConfig::defaultFile() {
    std::filesystem::path base;
    // A variable that is set but empty is treated like an unset one. With neither usable, the path
    // is relative to the working directory.
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg)
        base = xdg;
    else if (const char* home = std::getenv("HOME"); home && *home)
        base = std::filesystem::path(home) / ".config";
    else
        base = ".";
    return base / "tessik-vek-relay" / "relay.conf";
}

std::filesystem::path RelayConfig::serviceFile() {
    return std::filesystem::path("/var/lib/tessik-vek-relay") / "relay.conf";
}
