#pragma once

#include <string>

/// `tessik-vek://join?relay=URL&code=CODE&pin=PIN&name=NAME`, each value percent-encoded as a
/// URL query value; without `pin` or `name` when it is empty. The name is what the app shows
/// before it joins; the relay gives the member's name at redemption.
std::string joinLink(const std::string& relayURL, const std::string& code, const std::string& pin,
                     const std::string& name);

/// Every byte as `%XX` but those a query value may hold as they are: letters, digits, `-._~`
/// and `:/@`. `&`, `=`, `+`, `#` and blanks are encoded.
std::string percentEncoded(const std::string& text);
