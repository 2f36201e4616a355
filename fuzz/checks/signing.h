// The fuzz checks' own minisign key: a fixed key pair, and signature and public-key files made
// with it the way the release tool makes them.
#pragma once

#include <array>
#include <cstdlib>
#include <sodium.h>
#include <span>
#include <string>
#include <string_view>

namespace pellwick::fuzz {

// Written after the two-byte algorithm tag in both the key line and the signature line. The
// comment text in `public_key_text` spells out the same bytes, so the two change together.
inline constexpr std::array<unsigned char, 8> KEY_ID = {0x3A, 0x91, 0x5C, 0x07,
                                                        0xE2, 0x44, 0x18, 0xB6};
// Signatures are made over exactly these bytes, so editing them invalidates seed files already
// written.
inline constexpr std::string_view PACKAGE = "the fuzz checks' fixed package: any bytes will do\n";
// The trusted comments passed to `signature_text` spell this version out themselves and must
// follow a change here.
inline constexpr std::string_view OFFERED_VERSION = "0.3.0";

struct KeyPair {
    std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> public_key{};
    std::array<unsigned char, crypto_sign_SECRETKEYBYTES> secret_key{};
};

// Built once, on the first call, and shared from then on. `sodium_init` returns 1 when the library
// is already initialised, so only a negative result is a failure.
inline const KeyPair& key_pair() {
    static const KeyPair pair = [] {
        if (sodium_init() < 0)
            std::abort();
        KeyPair p;
        std::array<unsigned char, crypto_sign_SEEDBYTES> seed{};
        // The seed runs 1, 8, 15 and so on up to 218, which fits a byte. Being fixed, it gives the
        // same key pair in each process, so stored seeds keep verifying.
        for (size_t i = 0; i < seed.size(); ++i)
            seed[i] = static_cast<unsigned char>(i * 7 + 1);
        crypto_sign_seed_keypair(p.public_key.data(), p.secret_key.data(), seed.data());
        return p;
    }();
    return pair;
}

inline std::string base64(std::span<const unsigned char> bytes) {
    // The length counts the terminating NUL: three bytes need 5 characters here and leave 4 after
    // the `pop_back`.
    std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.pop_back(); // the terminating NUL
    return out;
}
inline std::string base64(std::string_view text) {
    return base64(std::span(reinterpret_cast<const unsigned char*>(text.data()), text.size()));
}

// The configured form: base64 of the whole public-key file.
inline std::string public_key_text() {
    // Tag, key id and key make 2 + 8 + 32 = 42 bytes, the layout `check_key_decoder` expects.
    std::string line = "Ed";
    line.append(KEY_ID.begin(), KEY_ID.end());
    line.append(key_pair().public_key.begin(), key_pair().public_key.end());
    // The hexadecimal id is `KEY_ID` read from its last byte to its first: B6 leads and 3A ends
    // it.
    return base64("untrusted comment: minisign public key B61844E2075C913A\n" + base64(line) +
                  "\n");
}

// The manifest's form: base64 of the whole signature file over `message`.
inline std::string signature_text(std::span<const unsigned char> message, bool prehashed,
                                  std::string_view trusted_comment) {
    // Declared outside the branch because `signed_bytes` may view it until the signing call.
    std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
    std::span<const unsigned char> signed_bytes = message;
    if (prehashed) {
        crypto_generichash(digest.data(), digest.size(), message.data(), message.size(), nullptr,
                           0);
        signed_bytes = digest;
    }
    std::array<unsigned char, crypto_sign_BYTES> signature{};
    crypto_sign_detached(signature.data(), nullptr, signed_bytes.data(), signed_bytes.size(),
                         key_pair().secret_key.data());
    // The second letter's case tells a reader whether the digest (D) or the message itself (d) was
    // signed. The line comes to 2 + 8 + 64 = 74 bytes.
    std::string line = prehashed ? "ED" : "Ed";
    line.append(KEY_ID.begin(), KEY_ID.end());
    line.append(signature.begin(), signature.end());

    // The second signature covers the first one's raw bytes followed by the comment without its
    // "trusted comment: " label, which ties the comment to this one signature.
    std::string global_message(signature.begin(), signature.end());
    global_message += trusted_comment;
    std::array<unsigned char, crypto_sign_BYTES> global{};
    crypto_sign_detached(global.data(), nullptr,
                         reinterpret_cast<const unsigned char*>(global_message.data()),
                         global_message.size(), key_pair().secret_key.data());
    // Base64 is applied twice, to the signature lines and then to the whole file. A newline inside
    // `trusted_comment` would break the four-line form.
    return base64("untrusted comment: signature from minisign secret key\n" + base64(line) +
                  "\ntrusted comment: " + std::string(trusted_comment) + "\n" + base64(global) +
                  "\n");
}

// Only a view: the text must outlive the span.
inline std::span<const unsigned char> bytes_of(std::string_view text) {
    return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

} // namespace pellwick::fuzz
