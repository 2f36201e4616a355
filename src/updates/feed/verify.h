// Package signatures: minisign signature files checked against a minisign public key.
//
// Both texts arrive base64-encoded (the manifest's "signature", the configured public key). The
// package may be given whole or fed in chunks while it downloads; both give the same verdict.
//
//   auto verifier = PackageVerifier::create(signature, "0.3.0", pubkey, RequireSignedVersion::Yes);
//   if (!verifier) return fail(verifier.error());
//   for (auto chunk : chunks) verifier->update(chunk);
//   if (auto ok = verifier->finish(); !ok) ...
#pragma once

#include "base/result.h"

#include <array>
#include <optional>
#include <sodium.h>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pellwick::updates {

enum class RequireSignedVersion { No, Yes };

// Strict RFC 4648 base64 (standard alphabet, "=" padding required, canonical, nothing else).
[[nodiscard]] std::optional<std::vector<unsigned char>> decode_base64(std::string_view text);

struct PublicKey {
    std::array<unsigned char, 8> key_id{};
    std::array<unsigned char, 32> key{};
};
// The configured text: base64 of a minisign public-key file.
[[nodiscard]] shell::Result<PublicKey> parse_public_key(std::string_view text);

struct Signature {
    bool prehashed = false; // "ED": over the BLAKE2b-512 digest; "Ed": over the bytes
    std::array<unsigned char, 8> key_id{};
    std::array<unsigned char, 64> signature{};
    std::string trusted_comment;
    std::array<unsigned char, 64> global_signature{};
};
// The manifest's text: base64 of a minisign signature file.
[[nodiscard]] shell::Result<Signature> parse_signature(std::string_view text);

// The signed-version rule: the trusted comment's first "version:" field must name the offered
// version (compared as semantic versions after leading "v"s, else byte for byte).
[[nodiscard]] shell::Status check_signed_version(std::string_view trusted_comment,
                                                 std::string_view offered_version,
                                                 RequireSignedVersion require);

// Verifies one package. Keys, signature layout and key id are checked by `create`, before any
// cryptography; `finish` checks the package signature, the global signature and the signed
// version. A "ED" signature is hashed as the chunks arrive. A legacy "Ed" signature is Ed25519
// over the whole message, which cannot be computed incrementally, so its chunks are kept until
// `finish`.
class PackageVerifier {
public:
    [[nodiscard]] static shell::Result<PackageVerifier> create(std::string_view signature_text,
                                                               std::string_view version_text,
                                                               std::string_view public_key_text,
                                                               RequireSignedVersion require);

    void update(std::span<const unsigned char> chunk);
    // Once; the verifier is spent afterwards.
    [[nodiscard]] shell::Status finish();

private:
    PackageVerifier() = default;
    PublicKey m_key;
    Signature m_signature;
    std::string m_version;
    RequireSignedVersion m_require = RequireSignedVersion::Yes;
    crypto_generichash_state m_hash{};
    std::vector<unsigned char> m_message; // "Ed" only
    bool m_finished = false;
};

// The whole package at once; the same steps as PackageVerifier.
[[nodiscard]] shell::Status verify_package(std::span<const unsigned char> package,
                                           std::string_view signature_text,
                                           std::string_view version_text,
                                           std::string_view public_key_text,
                                           RequireSignedVersion require);

} // namespace pellwick::updates
