#pragma once

#include <cstddef>
#include <string>
#include <string_view>

/// Random values and the hashes under which the relay keeps them.
namespace secrets {

/// `count` bytes from OpenSSL's generator. Throws std::runtime_error when it has none.
std::string randomBytes(std::size_t count);

/// URL-safe base64 without padding.
std::string base64Url(std::string_view bytes);

/// Lower-case hexadecimal SHA-256 of `text`.
std::string sha256Hex(std::string_view text);

/// A device credential: 32 random bytes, URL-safe.
std::string newCredential();

/// An invitation code of three groups of four characters from an alphabet without look-alikes
/// (`K7PX-42QD-M9TR`): about 59 random bits.
std::string newInvitationCode();

/// The form in which a typed code is compared and hashed: upper case, without dashes or blanks.
std::string normalizedCode(std::string_view typed);

} // namespace secrets
