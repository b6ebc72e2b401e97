/*
 * Makes random secrets and turns them into text. Credentials and invitation codes both draw on
 * randomBytes, the first through base64Url, the second through an alphabet of their own. A new
 * code contains dashes, so it has to pass through normalizedCode, as the typed one does, before
 * sha256Hex can give both the same hash.
 */
#include "relay-service/Secrets.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cctype>
#include <stdexcept>

namespace secrets {

std::string randomBytes(std::size_t count) {
    std::string bytes(count, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(count)) != 1)
        throw std::runtime_error("The system's random number generator is unavailable.");
    return bytes;
}

std::string base64Url(std::string_view bytes) {
    static constexpr char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    // Three bytes give 4 characters, a rest of one gives 2 and a rest of two gives 3: 32 bytes
    // make (128 + 2) / 3 = 43.
    out.reserve((bytes.size() * 4 + 2) / 3);
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        const unsigned n = (static_cast<unsigned char>(bytes[i]) << 16) |
                           (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                           static_cast<unsigned char>(bytes[i + 2]);
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += alphabet[(n >> 6) & 63];
        out += alphabet[n & 63];
    }
    // The one or two bytes left go into the high bits; the zeros below them fill up the last
    // character.
    if (i < bytes.size()) {
        unsigned n = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size())
            n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        if (i + 1 < bytes.size())
            out += alphabet[(n >> 6) & 63];
    }
    return out;
}

std::string sha256Hex(std::string_view text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 is unavailable.");
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    return out;
}

std::string newCredential() {
    return base64Url(randomBytes(32));
}

std::string newInvitationCode() {
    // 31 symbols: no 0/O, 1/I/L, so a code read aloud or typed survives.
    static constexpr char alphabet[] = "ABCDEFGHJKMNPQRSTUVWXYZ23456789";
    static_assert(sizeof(alphabet) - 1 == 31);
    std::string code;
    // Rejection sampling keeps every symbol equally likely.
    while (code.size() < 14) {
        // Dashes count towards the length: they land at indexes 4 and 9, and 12 symbols plus 2
        // dashes make 14.
        if (code.size() == 4 || code.size() == 9) {
            code += '-';
            continue;
        }
        const unsigned char byte = static_cast<unsigned char>(randomBytes(1)[0]);
        // 248 is the largest multiple of 31 that fits a byte. Without drawing 248 to 255 again,
        // the first 8 symbols would come up more often.
        if (byte >= 31 * 8)
            continue;
        code += alphabet[byte % 31];
    }
    return code;
}

std::string normalizedCode(std::string_view typed) {
    std::string out;
    for (const char c : typed) {
        if (c == '-' || std::isspace(static_cast<unsigned char>(c)))
            continue;
        // The inner cast is needed because toupper is undefined for a negative char.
        out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return out;
}

} // namespace secrets
