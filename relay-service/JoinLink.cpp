/*
 * Assembles the link that hands an invitation to the app, encoding each value so that a & or =
 * inside it cannot end its parameter early.
 */
#include "relay-service/JoinLink.h"

#include <cctype>
#include <string_view>

std::string percentEncoded(const std::string& text) {
    static const char* const kHex = "0123456789ABCDEF";
    std::string encoded;
    for (const char c : text) {
        // A plain char may be negative, which isalnum does not accept and which would index kHex
        // out of range below. The two bytes C3 A9 come out as %C3%A9.
        const auto byte = static_cast<unsigned char>(c);
        if (std::isalnum(byte) || std::string_view("-._~:/@").find(c) != std::string_view::npos) {
            encoded += c;
        } else {
            encoded += '%';
            encoded += kHex[byte >> 4];
            encoded += kHex[byte & 0xf];
        }
    }
    return encoded;
}

std::string joinLink(const std::string& relayURL, const std::string& code, const std::string& pin,
                     const std::string& name) {
    std::string link =
        "tessik-vek://join?relay=" + percentEncoded(relayURL) + "&code=" + percentEncoded(code);
    if (!pin.empty())
        link += "&pin=" + percentEncoded(pin);
    if (!name.empty())
        link += "&name=" + percentEncoded(name);
    return link;
}
