// Every input the fuzz targets were seeded with or found a fault with, run through the same
// check: fuzz/seeds/<target>/ and tests/data/fuzz/<target>/, one file per input. A finding
// becomes a file in the second folder when its fault is fixed.

#include "checks/checks.h"
#include "checks/signing.h"
#include "updates/feed/verify.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <string>
#include <vector>

namespace pellwick::fuzz {
namespace {

namespace fs = std::filesystem;

struct Target {
    const char* name;
    Finding (*check)(std::string_view);
};

const Target TARGETS[] = {
    {"url", check_url},
    {"deep_link", check_deep_link},
    {"window_state", check_window_state},
    {"set_unread", check_set_unread},
    {"manifest", check_manifest},
    {"signature", check_signature},
    {"install", check_install},
};

void PrintTo(const Target& target, std::ostream* out) {
    *out << target.name;
}

std::vector<fs::path> inputs(const char* target) {
    std::vector<fs::path> out;
    for (fs::path dir :
         {fs::path(PELLWICK_FUZZ_SEED_DIR), fs::path(PELLWICK_TEST_DATA_DIR) / "fuzz"})
        if (fs::is_directory(dir / target))
            for (const auto& entry : fs::directory_iterator(dir / target))
                if (entry.is_regular_file())
                    out.push_back(entry.path());
    return out;
}

std::string bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class FuzzRegression : public ::testing::TestWithParam<Target> {};

TEST_P(FuzzRegression, KeptInputsHoldEveryProperty) {
    const auto files = inputs(GetParam().name);
    ASSERT_FALSE(files.empty()) << "no inputs for " << GetParam().name;
    for (const auto& file : files)
        EXPECT_EQ(GetParam().check(bytes(file)), std::nullopt) << file;
}

// The signature target starts from what the key signed, so that its mutations explore the side
// that verifies as well as the side that does not.
TEST(FuzzSeeds, SignaturesOfTheChecksKeyVerifyWithTheVersionTheyName) {
    const fs::path dir = fs::path(PELLWICK_FUZZ_SEED_DIR) / "signature";
    const auto key = public_key_text();
    ASSERT_EQ(bytes(dir / "public_key"), key);
    struct Row {
        const char* seed;
        bool verifies;
    } rows[] = {
        {"prehashed", true},
        {"legacy", true},
        {"other_version", false},
        {"no_version", false},
    };
    for (const auto& row : rows)
        EXPECT_EQ(updates::verify_package(bytes_of(PACKAGE), bytes(dir / row.seed), OFFERED_VERSION,
                                          key, updates::RequireSignedVersion::Yes)
                      .has_value(),
                  row.verifies)
            << row.seed;
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzRegression, ::testing::ValuesIn(TARGETS),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace pellwick::fuzz
