#pragma once

#include <filesystem>
#include <string>

/// The relay's TLS certificate as devices see it: its pin, whether the system trusts it, and a
/// self-signed one for a relay without a certificate of a public authority.
namespace tls_identity {

/// `sha256:` and the lower-case hex SHA-256 of the DER SubjectPublicKeyInfo of the first
/// certificate in the PEM file. Throws std::runtime_error when the file holds none.
std::string certificatePin(const std::filesystem::path& certificateFile);

/// Whether the chain in the PEM file verifies against the system's trust store for `hostName`
/// (a DNS name or an IP address), as a device's TLS client would check it.
bool trustedBySystem(const std::filesystem::path& certificateFile, const std::string& hostName);

/// Writes a new P-256 key (owner-only) and a self-signed certificate for `hostName`, valid for
/// ten years. Throws std::runtime_error.
void writeSelfSigned(const std::filesystem::path& keyFile,
                     const std::filesystem::path& certificateFile, const std::string& hostName);

/// Writes `text` to `file`, readable and writable by its owner only.
void writeOwnerOnly(const std::filesystem::path& file, const std::string& text);
} // namespace tls_identity
