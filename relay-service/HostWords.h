#pragma once

#include <string>
#include <string_view>
#include <vector>

/// How the words of a request reach the host tool.
namespace host_words {
/// Writes `argument` as one word for sh, bash and zsh, by the app's rule for its own SSH route:
/// a non-empty word of characters that none of them treats as special, and that does not start
/// with "=", stays as it is; anything else is put in single quotes, each inner quote written as
/// '\''.
std::string shellWord(std::string_view argument);

/// Whether `command` runs the host tool through ssh (its program's name is `ssh`), which joins
/// the words after the destination with blanks for the remote account's login shell to read.
bool runsOverSsh(const std::vector<std::string>& command);

/// The argument vector that runs the host tool with `arguments`: `command` followed by them,
/// each as one shell word when the command runs over ssh, so that they arrive unchanged.
std::vector<std::string> hostToolWords(std::vector<std::string> command,
                                       const std::vector<std::string>& arguments);
} // namespace host_words
