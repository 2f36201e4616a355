/*
 * Checks a package against a signature file and a public key with libsodium. Both texts pass
 * through the same steps: base64, UTF-8, an exact line count, then binary fields of fixed size.
 * PackageVerifier::create parses them and compares the key ids, update hashes or stores the
 * chunks, and finish verifies the package, then the trusted comment, and only then reads the
 * version out of that comment. Chunks have to be fed in package order, between create and a single
 * finish.
 */
#include "updates/feed/verify.h"

#include "text/utf8.h"
#include "updates/feed/semver.h"

#include <cstring>

namespace pellwick::updates {

namespace {

using shell::Error;
using shell::fail;

constexpr std::string_view TRUSTED_PREFIX = "trusted comment: ";

// Lines at LF; a CR right before an LF belongs to the line break. The file's final LF ends the
// last line rather than starting an empty one.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        size_t lf = text.find('\n');
        std::string_view line = text.substr(0, lf);
        // A CR at the very end of the text, with no LF after it, stays in its line: "b" and CR
        // come back as two characters.
        if (lf != std::string_view::npos && line.ends_with('\r'))
            line.remove_suffix(1);
        lines.push_back(line);
        if (lf == std::string_view::npos)
            break;
        text.remove_prefix(lf + 1);
    }
    return lines;
}

// Base64 of a minisign file: decoded, it must be UTF-8 of exactly `count` lines.
shell::Result<std::vector<std::string>> decode_file(std::string_view text, size_t count,
                                                    std::string_view what) {
    auto bytes = decode_base64(text);
    if (!bytes)
        return fail(Error::invalid(std::string(what) + " is not valid base64"));
    std::string decoded(bytes->begin(), bytes->end());
    // Key and signature files are refused whole when they are not UTF-8.
    if (!utf8::is_well_formed(decoded))
        return fail(Error::invalid(std::string(what) + " is not UTF-8"));
    auto lines = split_lines(decoded);
    if (lines.size() != count)
        return fail(Error::invalid(std::string(what) + " does not have " + std::to_string(count) +
                                   " lines"));
    // The lines are views into decoded, which ends with this function, so they are copied into
    // strings of their own.
    return std::vector<std::string>(lines.begin(), lines.end());
}

template <size_t N>
shell::Result<std::array<unsigned char, N>> decode_exact(std::string_view line,
                                                         std::string_view what) {
    auto bytes = decode_base64(line);
    if (!bytes || bytes->size() != N)
        return fail(Error::invalid(std::string(what) + " is not the base64 of " +
                                   std::to_string(N) + " bytes"));
    std::array<unsigned char, N> out;
    std::memcpy(out.data(), bytes->data(), N);
    return out;
}

} // namespace

std::optional<std::vector<unsigned char>> decode_base64(std::string_view text) {
    // sodium_init returns 1 when the library is already running, so only a negative result is a
    // failure and repeated calls do no harm.
    if (sodium_init() < 0)
        return std::nullopt;
    // libsodium's standard variant requires the padding, refuses unused bits that are not zero
    // (so every byte string has one encoding) and, without an end pointer, anything after it.
    std::vector<unsigned char> out(text.size() / 4 * 3 + 3);
    size_t length = 0;
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length,
                          nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
        return std::nullopt;
    // Eight characters reserve 8 / 4 * 3 + 3 = 9 bytes but decode to between 4 and 6, so the
    // buffer is cut to what was written.
    out.resize(length);
    return out;
}

shell::Result<PublicKey> parse_public_key(std::string_view text) {
    auto lines = decode_file(text, 2, "the public key");
    if (!lines)
        return fail(lines.error());
    // The file's first line is a comment and is not examined. The 42 bytes are 2 of algorithm, 8
    // of key id and 32 of key, which gives the offsets 2 and 10 below.
    auto bytes = decode_exact<42>((*lines)[1], "the public key line");
    if (!bytes)
        return fail(bytes.error());
    // minisign writes "Ed"; the second letter is accepted in either case.
    if ((*bytes)[0] != 'E' || ((*bytes)[1] != 'd' && (*bytes)[1] != 'D'))
        return fail(Error::invalid("the public key is not an Ed25519 key"));
    PublicKey key;
    std::memcpy(key.key_id.data(), bytes->data() + 2, 8);
    std::memcpy(key.key.data(), bytes->data() + 10, 32);
    return key;
}

shell::Result<Signature> parse_signature(std::string_view text) {
    auto lines = decode_file(text, 4, "the signature");
    if (!lines)
        return fail(lines.error());
    // 74 bytes: 2 of algorithm, 8 of key id and 64 of signature.
    auto bytes = decode_exact<74>((*lines)[1], "the signature line");
    if (!bytes)
        return fail(bytes.error());
    Signature sig;
    // Here the case of the second letter matters, unlike in the key: it selects what the signature
    // covers, and so how update and finish treat the package.
    if ((*bytes)[0] == 'E' && (*bytes)[1] == 'd')
        sig.prehashed = false;
    else if ((*bytes)[0] == 'E' && (*bytes)[1] == 'D')
        sig.prehashed = true;
    else
        return fail(Error::invalid("the signature algorithm is neither Ed nor ED"));
    std::memcpy(sig.key_id.data(), bytes->data() + 2, 8);
    std::memcpy(sig.signature.data(), bytes->data() + 10, 64);
    const std::string& comment = (*lines)[2];
    if (!comment.starts_with(TRUSTED_PREFIX))
        return fail(Error::invalid("the signature has no trusted comment"));
    // Kept exactly as it stands, because the global signature covers these bytes; trimming them
    // would make finish fail.
    sig.trusted_comment = comment.substr(TRUSTED_PREFIX.size());
    auto global = decode_exact<64>((*lines)[3], "the global signature line");
    if (!global)
        return fail(global.error());
    sig.global_signature = *global;
    return sig;
}

shell::Status check_signed_version(std::string_view trusted_comment,
                                   std::string_view offered_version, RequireSignedVersion require) {
    std::optional<std::string_view> signed_version;
    // Fields are separated by tabs. With "timestamp:5", "version:v0.3.0" and "file:x" the second
    // field yields "v0.3.0" and the third is not looked at.
    for (std::string_view rest = trusted_comment;;) {
        size_t tab = rest.find('\t');
        std::string_view field = rest.substr(0, tab);
        if (field.starts_with("version:")) {
            signed_version = field.substr(8);
            break;
        }
        if (tab == std::string_view::npos)
            break;
        rest.remove_prefix(tab + 1);
    }
    // An absent field passes when none is required, whereas an empty "version:" counts as present
    // and is compared.
    if (!signed_version) {
        if (require == RequireSignedVersion::Yes)
            return fail(Error::invalid("the signature names no version"));
        return {};
    }
    auto s = Version::parse(strip_leading_v(*signed_version));
    auto a = Version::parse(strip_leading_v(offered_version));
    // "v0.3.0" equals "0.3.0" because both parse once the "v" is gone, but "v1.2" and "1.2" do not
    // parse and differ as bytes. Version equality includes build metadata, so "1.0.0+a" does not
    // match "1.0.0+b".
    bool equal = s && a ? *s == *a : *signed_version == offered_version;
    if (!equal)
        return fail(Error::invalid("the signature is for version " + std::string(*signed_version) +
                                   ", not " + std::string(offered_version)));
    return {};
}

shell::Result<PackageVerifier> PackageVerifier::create(std::string_view signature_text,
                                                       std::string_view version_text,
                                                       std::string_view public_key_text,
                                                       RequireSignedVersion require) {
    if (sodium_init() < 0)
        return fail(Error::platform("libsodium could not start"));
    auto key = parse_public_key(public_key_text);
    if (!key)
        return fail(key.error());
    auto signature = parse_signature(signature_text);
    if (!signature)
        return fail(signature.error());
    // Another key's signature is refused before any cryptography.
    if (signature->key_id != key->key_id)
        return fail(Error::invalid("the signature was made with another key"));
    PackageVerifier v;
    v.m_key = *key;
    v.m_signature = std::move(*signature);
    v.m_version = version_text;
    v.m_require = require;
    // The digest length given here must match the one in finish, since BLAKE2b makes it part of
    // the hash. Legacy signatures leave the hash state unused.
    if (v.m_signature.prehashed)
        crypto_generichash_init(&v.m_hash, nullptr, 0, crypto_generichash_BYTES_MAX);
    return v;
}

void PackageVerifier::update(std::span<const unsigned char> chunk) {
    if (m_finished || chunk.empty())
        return;
    if (m_signature.prehashed)
        crypto_generichash_update(&m_hash, chunk.data(), chunk.size());
    else
        m_message.insert(m_message.end(), chunk.begin(), chunk.end());
}

shell::Status PackageVerifier::finish() {
    if (m_finished)
        return fail(Error::invalid("the verifier was already used"));
    // Set before the checks, so a failed verification spends the verifier too: by then the hash
    // state is finalised or the stored message released, and a second pass would judge something
    // else.
    m_finished = true;
    int rc;
    if (m_signature.prehashed) {
        std::array<unsigned char, crypto_generichash_BYTES_MAX> digest;
        crypto_generichash_final(&m_hash, digest.data(), digest.size());
        rc = crypto_sign_verify_detached(m_signature.signature.data(), digest.data(), digest.size(),
                                         m_key.key.data());
    } else {
        rc = crypto_sign_verify_detached(m_signature.signature.data(), m_message.data(),
                                         m_message.size(), m_key.key.data());
        // Swapping with an empty vector gives the package's memory back at once; clear would keep
        // the capacity.
        std::vector<unsigned char>().swap(m_message);
    }
    if (rc != 0)
        return fail(Error::invalid("the package signature does not verify"));
    // The global signature covers the 64 signature bytes followed by the trusted comment, which
    // ties that comment to this package signature.
    std::vector<unsigned char> global(m_signature.signature.begin(), m_signature.signature.end());
    global.insert(global.end(), m_signature.trusted_comment.begin(),
                  m_signature.trusted_comment.end());
    if (crypto_sign_verify_detached(m_signature.global_signature.data(), global.data(),
                                    global.size(), m_key.key.data()) != 0)
        return fail(Error::invalid("the global signature does not verify"));
    // This comes last because the version in the comment means something only once the global
    // signature has vouched for it.
    return check_signed_version(m_signature.trusted_comment, m_version, m_require);
}

shell::Status verify_package(std::span<const unsigned char> package,
                             std::string_view signature_text, std::string_view version_text,
                             std::string_view public_key_text, RequireSignedVersion require) {
    auto verifier = PackageVerifier::create(signature_text, version_text, public_key_text, require);
    if (!verifier)
        return fail(verifier.error());
    verifier->update(package);
    return verifier->finish();
}

} // namespace pellwick::updates
