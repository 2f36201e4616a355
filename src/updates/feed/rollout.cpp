/*
 * Decides whether this installation gets a staged release by drawing a random number once, keeping
 * it in a small text file and comparing it with the released share.
 */
#include "updates/feed/rollout.h"

#include "base/atomic_write.h"

#include <charconv>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/random.h>

namespace pellwick::updates {

namespace {

constexpr const char* FILE_NAME = "rollout-bucket";

std::optional<uint32_t> read_bucket(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::string text(std::istreambuf_iterator<char>(in), {});
    if (!text.empty() && text.back() == '\n')
        text.pop_back();
    uint32_t value = 0;
    auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first character that is no digit, so the end check turns away "12x"
    // and the range check "10000"; a missing file reads as empty text and ends here too.
    if (text.empty() || err != std::errc() || end != text.data() + text.size() || value >= BUCKETS)
        return std::nullopt;
    return value;
}

} // namespace

std::optional<uint32_t> installation_bucket(const std::filesystem::path& support_dir) {
    if (support_dir.empty())
        return std::nullopt;
    const auto path = support_dir / FILE_NAME;
    if (auto kept = read_bucket(path))
        return kept;
    uint32_t random = 0;
    if (::getrandom(&random, sizeof random, 0) != ssize_t(sizeof random))
        return std::nullopt;
    const uint32_t drawn = random % BUCKETS;
    std::error_code ignored;
    std::filesystem::create_directories(support_dir, ignored);
    // A number that cannot be kept would be drawn afresh at every check: none instead.
    if (!base::write_file_atomically(path, std::to_string(drawn) + "\n"))
        return std::nullopt;
    return drawn;
}

bool in_rollout(double percent, std::optional<uint32_t> bucket) {
    if (percent >= 100)
        return true;
    // At 12.5 percent the limit is 12.5 * 100 = 1250, so numbers 0 to 1249 are in; without a
    // number the answer is no.
    return bucket && double(*bucket) < percent * (BUCKETS / 100.0);
}

} // namespace pellwick::updates
