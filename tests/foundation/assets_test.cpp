/*
 * Compares the files embedded in the program with their sources: the tests read an asset from the
 * source tree and expect the same bytes from assets::find, and they hash start.js again to check
 * the stored script hash. An asset edited without being embedded again therefore fails here.
 */
#include "shell/assets.h"

#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <sodium.h>

namespace pellwick {
namespace {

// A file that cannot be opened reads as an empty string, so the round trip asserts that the
// original is not empty.
std::string source_asset(const std::string& name) {
    std::ifstream in(std::string(PELLWICK_SOURCE_DIR) + "/assets/" + name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(EmbeddedAssets, EveryAssetRoundTrips) {
    struct Row {
        const char* path;
        const char* mime;
    } rows[] = {
        {"/index.html", "text/html"},       {"/start.js", "text/javascript"},
        {"/start.css", "text/css"},         {"/stopped.html", "text/html"},
        {"/stopped.js", "text/javascript"},
    };
    // An asset added to the table without a row here fails at once, before the loop could pass
    // over it.
    ASSERT_EQ(assets::ASSET_COUNT, std::size(rows));
    for (const auto& row : rows) {
        auto asset = assets::find(row.path);
        ASSERT_TRUE(asset) << row.path;
        EXPECT_EQ(asset->mime_type, row.mime);
        std::string original = source_asset(std::string(row.path).substr(1));
        ASSERT_FALSE(original.empty()) << row.path;
        EXPECT_EQ(asset->content, original) << row.path;
    }
}

TEST(EmbeddedAssets, StoredCompressed) {
    for (size_t i = 0; i < assets::ASSET_COUNT; ++i)
        EXPECT_LT(assets::ASSETS[i].size, assets::ASSETS[i].original_size)
            << assets::ASSETS[i].path;
}

// The lookup is exact: no default page for "/", no case folding, no query or extra slash removed.
TEST(EmbeddedAssets, AnyOtherPathFindsNothing) {
    for (const char* path : {"/", "", "index.html", "/index.htm", "/INDEX.HTML", "/../index.html",
                             "/index.html?x", "/start.js/", "//start.js"})
        EXPECT_FALSE(assets::find(path)) << path;
}

TEST(EmbeddedAssets, ScriptHashSourceMatchesTheScript) {
    ASSERT_GE(sodium_init(), 0);
    std::string script = source_asset("start.js");
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(script.data()),
                       script.size());
    char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
    sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
    // The single quotes belong to the value, as a Content-Security-Policy hash source is written
    // with them.
    EXPECT_EQ(assets::START_SCRIPT_HASH, "'sha256-" + std::string(b64) + "'");
}

} // namespace
} // namespace pellwick
