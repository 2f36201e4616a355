/*
 * Tests package verification against signatures made by a signing helper over a real file. A
 * signature text is the base64 of a whole minisign file of four lines, two of which are base64
 * themselves; the helpers here take such a file apart, alter one part and put it together again.
 * The tests cover both signature algorithms, the key's layout, the version inside the trusted
 * comment, and agreement between verifying in one go and in chunks. The fixture signs the file on
 * disk but verifies the copy in memory, so the two must hold the same bytes.
 */
#include "support/temp_dir.h"
#include "updates/feed/verify.h"
#include "updates/signing.h"

#include <gtest/gtest.h>

namespace pellwick::updates {
namespace {

using testing::base64;
using testing::read_file;
using testing::SigningKey;
using testing::TempDir;
using testing::write_file;

// Fields are separated by tabs. The version matches the default that the fixture's verify()
// offers, so signatures over this comment pass the version rule.
constexpr const char* COMMENT = "timestamp:1766131200\tfile:pellwick.tar.gz\tversion:0.3.0";

// Only a view: the string has to outlive the span and must not be changed while it is in use.
std::span<const unsigned char> bytes(std::string_view s) {
    return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

// Splits at "\n" and keeps empty lines. Text after the last line break counts as a line, but a
// final line break does not add an empty one: "a\nb\n" gives "a" and "b".
std::vector<std::string> lines_of(const std::string& file) {
    std::vector<std::string> out;
    std::string line;
    for (char c : file) {
        if (c == '\n') {
            out.push_back(line);
            line.clear();
        } else {
            line += c;
        }
    }
    if (!line.empty())
        out.push_back(line);
    return out;
}

// Puts `eol` after the last line too, so joining the lines of a file that ends in a line break
// gives back the same file.
std::string join(const std::vector<std::string>& lines, const char* eol = "\n") {
    std::string out;
    for (const auto& l : lines)
        out += l + eol;
    return out;
}

// Decodes a base64 line, lets `change` alter the bytes, encodes it again.
std::string alter_line(const std::string& line, const std::function<void(std::string&)>& change) {
    auto decoded = decode_base64(line);
    EXPECT_TRUE(decoded);
    std::string raw(decoded->begin(), decoded->end());
    // The bytes may change in length as well as in value; dropping the last one turns a signature
    // line of 74 bytes into 73.
    change(raw);
    return base64(raw);
}

// Each test gets its own directory, key pair and package.
class Verify : public ::testing::Test {
protected:
    void SetUp() override {
        package.resize(300'000);
        // A fixed pattern, the same in each run. The shifted part changes every 128 bytes, so the
        // blocks are not all alike.
        for (size_t i = 0; i < package.size(); ++i)
            package[i] = static_cast<char>((i * 131) ^ (i >> 7));
        // The signer reads the package from this file, so it has to be written before anything is
        // signed.
        write_file(package_path(), package);
    }
    std::filesystem::path package_path() const { return temp.path() / "pellwick.tar.gz"; }

    // Verifies the unaltered package with the fixture's own key, leaving the signature, the
    // offered version and the version requirement to vary.
    shell::Status verify(const std::string& signature_text, const std::string& version = "0.3.0",
                         RequireSignedVersion require = RequireSignedVersion::Yes) {
        return verify_package(bytes(package), signature_text, version, key.pubkey_text(), require);
    }

    // Declared before `key`, which is made inside this directory; members are initialised in the
    // order of their declaration.
    TempDir temp{"verify"};
    SigningKey key{temp.path() / "a"};
    std::string package;
};

TEST_F(Verify, RealMinisignSignaturesVerify) {
    for (bool legacy : {false, true}) {
        SCOPED_TRACE(legacy ? "Ed (legacy)" : "ED (prehashed)");
        std::string file = key.sign_file(package_path(), COMMENT, legacy);
        auto line = decode_base64(lines_of(file)[1]);
        ASSERT_TRUE(line);
        // The first two bytes name the algorithm: "Ed" signs the package itself, "ED" a hash of
        // it.
        EXPECT_EQ(std::string(line->begin(), line->begin() + 2), legacy ? "Ed" : "ED");
        // The whole file is encoded once more, which is the form a manifest's signature has.
        EXPECT_TRUE(verify(base64(file)));
        // The same file with CRLF line breaks.
        EXPECT_TRUE(verify(base64(join(lines_of(file), "\r\n"))));
    }
}

TEST_F(Verify, EveryAlterationFails) {
    for (bool legacy : {false, true}) {
        SCOPED_TRACE(legacy ? "Ed (legacy)" : "ED (prehashed)");
        const std::string file = key.sign_file(package_path(), COMMENT, legacy);
        const auto lines = lines_of(file);
        // Untrusted comment, package signature, trusted comment, global signature. The rows below
        // address them by index.
        ASSERT_EQ(lines.size(), 4u);
        // Changes one line of a copy, so the rows do not affect each other.
        auto with_line = [&](size_t i, std::string replacement) {
            auto copy = lines;
            copy[i] = std::move(replacement);
            return base64(join(copy));
        };
        // A decoded signature line holds 2 bytes of algorithm, 8 of key id and 64 of signature.
        // Hence byte 1 hits the algorithm, byte 5 the key id and byte 40 the signature proper.
        // "trusted comment: " is 17 characters long, which is what substr(17) cuts off.
        struct Row {
            const char* what;
            std::string signature;
        } rows[] = {
            {"trusted comment changed",
             with_line(2, "trusted comment: timestamp:1766131200\tfile:other\tversion:0.3.0")},
            {"package signature byte",
             with_line(1, alter_line(lines[1], [](std::string& b) { b[40] ^= 1; }))},
            {"global signature byte",
             with_line(3, alter_line(lines[3], [](std::string& b) { b[0] ^= 0x80; }))},
            {"key id byte", with_line(1, alter_line(lines[1], [](std::string& b) { b[5] ^= 1; }))},
            {"unknown algorithm",
             with_line(1, alter_line(lines[1], [](std::string& b) { b[1] = 'x'; }))},
            {"signature line of 73 bytes",
             with_line(1, alter_line(lines[1], [](std::string& b) { b.pop_back(); }))},
            {"no trusted comment prefix", with_line(2, "trusted  comment: " + lines[2].substr(17))},
            {"missing line", base64(join({lines[0], lines[1], lines[3]}))},
            {"extra line", base64(join({lines[0], lines[1], lines[2], lines[3], "x"}))},
            {"not base64 outside", "!" + base64(file).substr(1)},
            {"base64 without padding",
             [&] {
                 std::string b = base64(file + "x"); // one byte more: "==" padding
                 return b.substr(0, b.find('='));
             }()},
            {"not UTF-8", base64("\xff" + file)},
            {"empty", ""},
        };
        for (const auto& row : rows) {
            SCOPED_TRACE(row.what);
            EXPECT_FALSE(verify(row.signature));
        }
        // A changed byte of the package.
        std::string changed = package;
        // A single flipped bit deep inside the package, with the signature left intact.
        changed[123'456] ^= 1;
        EXPECT_FALSE(verify_package(bytes(changed), base64(file), "0.3.0", key.pubkey_text(),
                                    RequireSignedVersion::Yes));
    }
}

TEST_F(Verify, AnotherKeyFailsOnTheKeyIdBeforeAnyCryptography) {
    // Made in a directory of its own, so that the two key pairs do not overwrite each other.
    SigningKey other(temp.path() / "b");
    auto verdict = verify(other.sign(package_path(), COMMENT));
    ASSERT_FALSE(verdict);
    EXPECT_EQ(verdict.error().message, "the signature was made with another key");
    // A signature whose key id names our key but whose bytes are another key's gets past the
    // id and fails on the signature itself.
    std::string ours = lines_of(read_file(key.pub_path()))[1];
    // The public key line also starts with 2 bytes of algorithm and 8 of key id, so bytes 2 to 9
    // can be copied to the same place in the signature line.
    auto id = *decode_base64(ours);
    auto theirs = lines_of(other.sign_file(package_path(), COMMENT));
    theirs[1] = alter_line(theirs[1], [&](std::string& b) {
        std::copy(id.begin() + 2, id.begin() + 10, b.begin() + 2);
    });
    verdict = verify(base64(join(theirs)));
    ASSERT_FALSE(verdict);
    // The different message proves that the forged id got past the first check and that the
    // signature itself was tested.
    EXPECT_EQ(verdict.error().message, "the package signature does not verify");
}

TEST(Base64, StrictAndCanonical) {
    // Only one spelling per value is accepted. In "QQ==" the second letter stands for 010000,
    // whose last four bits are unused and zero; "R" is 010001 and sets one of them, so "QR==" is
    // refused.
    struct Row {
        const char* text;
        std::optional<std::string> decoded;
    } rows[] = {
        {"", ""},
        {"QQ==", "A"},
        {"QUI=", "AB"},
        {"QUJD", "ABC"},
        {"QR==", std::nullopt}, // unused bits set: not the canonical encoding of "A"
        {"QUJ=", std::nullopt},
        {"QQ", std::nullopt}, // padding required
        {"QQ=", std::nullopt},
        {"QQ===", std::nullopt},
        {"Q===", std::nullopt},
        {"=QQ=", std::nullopt},
        {"QU=I", std::nullopt},
        {"QUJD\n", std::nullopt}, // no white space
        {"QU JD", std::nullopt},
        {"QUJ-", std::nullopt}, // not the URL-safe alphabet
        {"QUJ_", std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        auto out = decode_base64(row.text);
        // Stops at a mismatch, so the decoded bytes are read only when there are any.
        ASSERT_EQ(out.has_value(), row.decoded.has_value());
        if (out) {
            EXPECT_EQ(std::string(out->begin(), out->end()), *row.decoded);
        }
    }
}

TEST_F(Verify, PublicKeyLayout) {
    auto pub = lines_of(read_file(key.pub_path()));
    // A comment line and then the key line; with_key() below replaces only the second.
    ASSERT_EQ(pub.size(), 2u);
    std::string sig = key.sign(package_path(), COMMENT);
    // Signature, package and version stay good, which leaves the key line as the only reason for a
    // failure.
    auto with_key = [&](const std::string& line1) {
        return verify_package(bytes(package), sig, "0.3.0", base64(join({pub[0], line1})),
                              RequireSignedVersion::Yes);
    };
    EXPECT_TRUE(with_key(pub[1]));
    // The second letter of the key's algorithm in either case.
    EXPECT_TRUE(with_key(alter_line(pub[1], [](std::string& b) { b[1] = 'D'; })));
    // Unlike the second letter, the first is accepted in one case only.
    EXPECT_FALSE(with_key(alter_line(pub[1], [](std::string& b) { b[0] = 'e'; })));
    // The length has to be exact: a byte too few fails, and so does a byte too many.
    EXPECT_FALSE(with_key(alter_line(pub[1], [](std::string& b) { b.pop_back(); })));
    EXPECT_FALSE(with_key(alter_line(pub[1], [](std::string& b) { b += 'x'; })));
    EXPECT_FALSE(verify_package(bytes(package), sig, "0.3.0", base64(pub[0] + "\n"),
                                RequireSignedVersion::Yes));
    // The key in the package signature's place: decodes, but to the wrong sizes.
    EXPECT_FALSE(verify_package(bytes(package), sig, "0.3.0", sig, RequireSignedVersion::Yes));
}

TEST_F(Verify, SignedVersionRule) {
    // When the versions parse, they are compared as versions after a leading "v" is removed, so
    // "v0.3.0" matches "0.3.0". When they do not, as with "0.3", the texts must be equal to the
    // letter. A field counts only if it begins with "version:" in lower case right after a tab or
    // at the start of the comment.
    struct Row {
        const char* comment;
        const char* offered;
        RequireSignedVersion require;
        bool ok;
    } rows[] = {
        {"timestamp:1766131200\tfile:pellwick.tar.gz\tversion:v0.3.0", "0.3.0",
         RequireSignedVersion::Yes, true},
        {"timestamp:1766131200\tfile:pellwick.tar.gz\tversion:0.3.1", "0.3.0",
         RequireSignedVersion::Yes, false},
        {"timestamp:1766131200\tfile:pellwick.tar.gz", "0.3.0", RequireSignedVersion::Yes, false},
        {"timestamp:1766131200\tfile:pellwick.tar.gz", "0.3.0", RequireSignedVersion::No, true},
        {"version:0.3", "0.3.0", RequireSignedVersion::Yes, false},
        {"version:0.3", "0.3", RequireSignedVersion::Yes, true},   // text for text
        {"version:v0.3", "0.3", RequireSignedVersion::Yes, false}, // no "v" stripped then
        {"version:0.3.0+build.1", "0.3.0", RequireSignedVersion::Yes, false}, // every part
        {"version:1.0.0-beta.1", "v1.0.0-beta.1", RequireSignedVersion::Yes, true},
        {"version:0.3.0\tversion:0.4.0", "0.3.0", RequireSignedVersion::Yes, true}, // the first
        {"Version:0.3.0", "0.3.0", RequireSignedVersion::Yes, false},
        {"file:version:0.3.0", "0.3.0", RequireSignedVersion::Yes, false}, // field must begin so
        {"version:0.3.0 ", "0.3.0", RequireSignedVersion::Yes, false},
        {"version:", "", RequireSignedVersion::Yes, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.comment) + " / " + row.offered);
        // Called directly on the comment, without a signature, so each row tests the version rule
        // alone.
        EXPECT_EQ(check_signed_version(row.comment, row.offered, row.require).has_value(), row.ok);
    }
    // And through real signatures, end to end.
    EXPECT_TRUE(verify(key.sign(package_path(), rows[0].comment)));
    // Rows 1 and 2 carry a wrong version and none at all. The signatures themselves are good, so
    // it is the version rule that refuses them; row 2 passes below once the version is no longer
    // required.
    EXPECT_FALSE(verify(key.sign(package_path(), rows[1].comment)));
    EXPECT_FALSE(verify(key.sign(package_path(), rows[2].comment)));
    EXPECT_TRUE(
        verify(key.sign(package_path(), rows[2].comment), "0.3.0", RequireSignedVersion::No));
}

TEST_F(Verify, ChunkedAndWholeAgree) {
    std::string altered = package;
    altered[0] ^= 1;
    // Points to the package instead of copying it; `package` and `altered` both outlive the loop.
    struct Case {
        std::string signature;
        const std::string* package;
    } cases[] = {
        {key.sign(package_path(), COMMENT), &package},
        {key.sign(package_path(), COMMENT, true), &package},
        {key.sign(package_path(), COMMENT), &altered},
        {key.sign(package_path(), COMMENT, true), &altered},
        {key.sign(package_path(), "version:0.3.1"), &package},
    };
    for (const auto& c : cases) {
        // The verdict of the one-call form is the reference for all chunk sizes.
        bool whole = verify_package(bytes(*c.package), c.signature, "0.3.0", key.pubkey_text(),
                                    RequireSignedVersion::Yes)
                         .has_value();
        // Chunks of 7 leave a last piece of one byte, as 7 * 42,857 is 299,999. 1 << 20 is larger
        // than the package, which then arrives in a single update().
        for (size_t chunk : {1u, 7u, 4096u, 65536u, 1u << 20}) {
            SCOPED_TRACE(chunk);
            // A verifier serves one pass, so each chunk size starts with a new one.
            auto verifier = PackageVerifier::create(c.signature, "0.3.0", key.pubkey_text(),
                                                    RequireSignedVersion::Yes);
            // Creation succeeds for all five cases, even the one signed for 0.3.1, so that
            // mismatch may surface only in finish().
            ASSERT_TRUE(verifier);
            auto all = bytes(*c.package);
            for (size_t at = 0; at < all.size(); at += chunk)
                verifier->update(all.subspan(at, std::min(chunk, all.size() - at)));
            // finish() gives the verdict and comes after the last byte; update() reports nothing
            // that is looked at here.
            EXPECT_EQ(verifier->finish().has_value(), whole);
        }
    }
    // Agreement alone would also hold if both forms refused everything, or accepted everything.
    // These two checks pin one case that must pass and one that must fail.
    EXPECT_TRUE(verify(cases[0].signature));
    EXPECT_FALSE(verify_package(bytes(altered), cases[0].signature, "0.3.0", key.pubkey_text(),
                                RequireSignedVersion::Yes));
}

} // namespace
} // namespace pellwick::updates
