// The minisign decoders on arbitrary text, and the package verification over a fixed package:
// whatever verifies must carry signatures that libsodium itself accepts under the one key.

#include "checks.h"
#include "signing.h"
#include "updates/feed/verify.h"

#include <cstring>
#include <vector>

namespace pellwick::fuzz {

namespace {

using updates::RequireSignedVersion;

// An independent reading of a minisign file's base64: the decoded lines (LF-separated, a CR before
// the LF dropped), or nothing when libsodium refuses the base64.
std::optional<std::vector<std::string>> reference_lines(std::string_view text) {
    std::vector<unsigned char> bytes(text.size());
    size_t length = 0;
    if (sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), nullptr, &length,
                          nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
        return std::nullopt;
    std::string decoded(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(length));
    std::vector<std::string> lines;
    for (size_t start = 0; start < decoded.size();) {
        size_t end = decoded.find('\n', start);
        std::string line = decoded.substr(start, end - start);
        if (end != std::string::npos && !line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(line);
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return lines;
}

std::optional<std::vector<unsigned char>> reference_bytes(std::string_view line) {
    std::vector<unsigned char> bytes(line.size());
    size_t length = 0;
    if (sodium_base642bin(bytes.data(), bytes.size(), line.data(), line.size(), nullptr, &length,
                          nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
        return std::nullopt;
    bytes.resize(length);
    return bytes;
}

Finding check_key_decoder(std::string_view input) {
    const auto key = updates::parse_public_key(input);
    if (!key)
        return std::nullopt;
    const auto lines = reference_lines(input);
    if (!lines || lines->size() != 2)
        return std::string("accepted a public key that is not two lines of base64");
    const auto bytes = reference_bytes((*lines)[1]);
    if (!bytes || bytes->size() != 42 || (*bytes)[0] != 'E' ||
        std::memcmp(bytes->data() + 2, key->key_id.data(), 8) != 0 ||
        std::memcmp(bytes->data() + 10, key->key.data(), 32) != 0)
        return std::string("the public key read differs from the file's second line");
    return std::nullopt;
}

Finding check_signature_decoder(std::string_view input) {
    const auto signature = updates::parse_signature(input);
    if (!signature)
        return std::nullopt;
    const auto lines = reference_lines(input);
    if (!lines || lines->size() != 4)
        return std::string("accepted a signature that is not four lines of base64");
    const auto line = reference_bytes((*lines)[1]);
    const auto global = reference_bytes((*lines)[3]);
    if (!line || line->size() != 74 || !global || global->size() != 64)
        return std::string("accepted a signature whose lines have the wrong sizes");
    const bool prehashed = (*line)[0] == 'E' && (*line)[1] == 'D';
    if (prehashed != signature->prehashed ||
        std::memcmp(line->data() + 2, signature->key_id.data(), 8) != 0 ||
        std::memcmp(line->data() + 10, signature->signature.data(), 64) != 0 ||
        std::memcmp(global->data(), signature->global_signature.data(), 64) != 0 ||
        (*lines)[2] != "trusted comment: " + signature->trusted_comment)
        return std::string("the signature read differs from the file's lines");
    return std::nullopt;
}

// What a verified signature must be: made by the one key over the fixed package, with a global
// signature over its trusted comment that names the offered version.
Finding check_verified(std::string_view input) {
    const auto signature = updates::parse_signature(input);
    if (!signature)
        return std::string("verified a signature that does not decode");
    if (signature->key_id != KEY_ID)
        return std::string("verified a signature with another key id");
    const auto& key = key_pair().public_key;
    std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash(digest.data(), digest.size(), bytes_of(PACKAGE).data(), PACKAGE.size(),
                       nullptr, 0);
    const auto message =
        signature->prehashed ? std::span<const unsigned char>(digest) : bytes_of(PACKAGE);
    if (crypto_sign_verify_detached(signature->signature.data(), message.data(), message.size(),
                                    key.data()) != 0)
        return std::string("verified a package signature the key did not make");
    std::string global(signature->signature.begin(), signature->signature.end());
    global += signature->trusted_comment;
    if (crypto_sign_verify_detached(signature->global_signature.data(), bytes_of(global).data(),
                                    global.size(), key.data()) != 0)
        return std::string("verified a trusted comment the key did not sign");
    std::string_view comment = signature->trusted_comment;
    std::string_view field;
    for (;;) {
        field = comment.substr(0, comment.find('\t'));
        if (field.starts_with("version:") || field.size() == comment.size())
            break;
        comment.remove_prefix(field.size() + 1);
    }
    if (!field.starts_with("version:"))
        return std::string("verified a signature that names no version");
    field.remove_prefix(8);
    while (field.starts_with('v'))
        field.remove_prefix(1);
    if (field != OFFERED_VERSION)
        return "verified a signature for version " + std::string(field);
    return std::nullopt;
}

Finding check_text(std::string_view input) {
    if (auto finding = check_key_decoder(input))
        return finding;
    if (auto finding = check_signature_decoder(input))
        return finding;

    // With the program's setting: the signed version is required.
    const std::string key_text = public_key_text();
    constexpr auto require = RequireSignedVersion::Yes;
    const auto whole =
        updates::verify_package(bytes_of(PACKAGE), input, OFFERED_VERSION, key_text, require);
    // A download may feed the package in chunks as they arrive.
    bool streamed = false;
    if (auto verifier =
            updates::PackageVerifier::create(input, OFFERED_VERSION, key_text, require)) {
        for (size_t at = 0; at < PACKAGE.size(); at += 7)
            verifier->update(bytes_of(PACKAGE.substr(at, 7)));
        streamed = verifier->finish().has_value();
    }
    if (whole.has_value() != streamed)
        return std::string("the whole and the chunked package get different verdicts");
    if (whole)
        if (auto finding = check_verified(input))
            return finding;

    // The input as the public key, against a signature the key made: only the key itself may
    // verify it.
    static const std::string genuine =
        signature_text(bytes_of(PACKAGE), true, "timestamp:1\tfile:p.tar.gz\tversion:0.3.0");
    if (updates::verify_package(bytes_of(PACKAGE), genuine, OFFERED_VERSION, input,
                                RequireSignedVersion::Yes)) {
        const auto key = updates::parse_public_key(input);
        if (!key || key->key_id != KEY_ID || key->key != key_pair().public_key)
            return std::string("a key other than the signer's verified its signature");
    }
    return std::nullopt;
}

} // namespace

Finding check_signature(std::string_view input) {
    if (auto finding = check_text(input))
        return finding;
    // The input also stands for the decoded file, so that mutations reach its lines and its
    // trusted comment rather than only its outer base64.
    if (auto finding = check_text(base64(input)))
        return "(input as the decoded file) " + *finding;
    return std::nullopt;
}

} // namespace pellwick::fuzz
