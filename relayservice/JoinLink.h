#pragma once

#include <string>

/// `tessik-vek://join?relay=URL&code=CODE&pin=PIN`, each value percent-encoded as a URL query
/// value; without `pin` when it is empty.
std::string joinLink(const std::string& relayURL, const std::string& code, const std::string& pin);

/// Every byte as `%XX` but those a query value may hold as they are: letters, digits, `-._~`
/// and `:/@`. `&`, `=`, `+`, `#` and blanks are encoded.
std::string percentEncoded(const std::string& text);
