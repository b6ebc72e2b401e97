/*
 * Builds the argument vector for a run of the host tool. When the command goes through ssh, a
 * login shell reads the joined words again, so hostToolWords passes each argument through
 * shellWord; otherwise the arguments are appended untouched.
 */
#include "relay-service/HostWords.h"

#include <algorithm>
#include <filesystem>

namespace {
bool isPlainShellCharacter(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        return true;
    return std::string_view("_@%+=:,./-").find(c) != std::string_view::npos;
}
} // namespace

// An empty argument counts as not plain and becomes '', because a shell would otherwise drop the
// word and shift those after it.
std::string host_words::shellWord(std::string_view argument) {
    // zsh reads a word that starts with "=" as the path of a command ("=ls" is /usr/bin/ls).
    const bool plain = !argument.empty() && argument.front() != '=' &&
                       std::all_of(argument.begin(), argument.end(), isPlainShellCharacter);
    if (plain)
        return std::string(argument);
    std::string quoted;
    quoted.reserve(argument.size() + 2);
    quoted += '\'';
    for (const char c : argument) {
        // Nothing can be escaped inside single quotes, so this closes them, adds an escaped quote
        // and opens them again: it's becomes 'it'\''s'.
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    quoted += '\'';
    return quoted;
}

bool host_words::runsOverSsh(const std::vector<std::string>& command) {
    return !command.empty() && std::filesystem::path(command.front()).filename() == "ssh";
}

std::vector<std::string> host_words::hostToolWords(std::vector<std::string> command,
                                                   const std::vector<std::string>& arguments) {
    const bool quote = runsOverSsh(command);
    for (const std::string& argument : arguments)
        command.push_back(quote ? shellWord(argument) : argument);
    return command;
}
