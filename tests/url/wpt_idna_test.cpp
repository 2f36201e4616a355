// WPT toascii.json and IdnaTestV2.json: domain to ASCII on its own and as the host of an
// https: URL, the way the WPT harness runs it.

#include "url/url.h"
#include "wpt_data.h"

#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <string>

namespace pellwick::url {
namespace {

using testing::load_wpt_json;
using testing::optional_string;
using testing::printable;
using testing::printable_or_null;

// Input -> reason, from unicode15_expected_failures.json.
std::map<std::string, std::string> load_expected_failures() {
    // The path is a macro holding a string literal, which lets the message below join it at
    // compile time.
    std::ifstream in(PELLWICK_URL_EXPECTED_FAILURES, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot open " PELLWICK_URL_EXPECTED_FAILURES);
    const nlohmann::json list = nlohmann::json::parse(in);
    std::map<std::string, std::string> out;
    // at() throws when a key is absent, so a malformed list stops the test instead of passing as
    // an empty one. emplace keeps the first reason if an input is listed twice.
    for (const auto& entry : list.at("cases"))
        out.emplace(entry.at("input").get<std::string>(), entry.at("reason").get<std::string>());
    return out;
}

// Checks one case both ways; returns what disagrees, empty when nothing does.
std::string check_domain_case(const std::string& input,
                              const std::optional<std::string>& expected) {
    std::string report;
    // The direct call uses the default, lenient mode, so both routes are held to the same expected
    // value.
    const std::optional<std::string> direct = domain_to_ascii(input);
    if (direct != expected)
        report += "\n  domain_to_ascii gives " + printable_or_null(direct);

    // The fixed path "/x" shows whether the input stayed inside the host. An input holding "/" or
    // "?" would end the host early and change the pathname, even if the part before it were a
    // valid domain.
    const std::string url_text = "https://" + input + "/x";
    const auto url = Url::parse(url_text);
    // With no expected output both routes must fail, so a URL that parses is itself the
    // disagreement.
    if (!expected) {
        if (url)
            report += "\n  " + printable(url_text) + " parses to " + printable(url->href());
    } else if (!url) {
        report += "\n  " + printable(url_text) + " fails to parse";
    } else if (url->host_and_port() != *expected || url->hostname() != *expected ||
               url->pathname() != "/x") {
        // host_and_port() and hostname() must both equal the expected domain; a ":" in the input
        // that was read as a port would set them apart.
        report += "\n  " + printable(url_text) + " gives host " + printable(url->host_and_port()) +
                  ", hostname " + printable(url->hostname()) + ", pathname " +
                  printable(url->pathname());
    }
    return report;
}

void check_file(const char* file, std::size_t minimum_cases) {
    // A function-local static is loaded on the first call and then shared by both tests. If
    // loading throws, it stays uninitialised and the next call tries again.
    static const std::map<std::string, std::string> expected_failures = load_expected_failures();
    std::size_t cases = 0;
    std::size_t passed = 0;
    std::size_t expected_failed = 0;
    const nlohmann::json data = load_wpt_json(file);
    for (const auto& entry : data) {
        // Entries that are not objects are skipped before the count, so they do not help to reach
        // minimum_cases.
        if (!entry.is_object())
            continue;
        ++cases;
        const std::string input = entry.at("input").get<std::string>();
        const std::optional<std::string> expected = optional_string(entry.at("output"));
        // This case is counted in cases but in neither passed nor expected_failed, so the printed
        // figures need not add up.
        if (input.empty()) {
            // UTS #46 maps "" to "", but the URL Standard's domain parser fails on an empty result
            // (and the host parser never passes it ""); a URL cannot carry this case either.
            EXPECT_EQ(domain_to_ascii(input), std::nullopt) << file << ": empty input";
            continue;
        }
        const std::string report = check_domain_case(input, expected);
        // The lookup uses the exact input text. Together with the report it gives four outcomes:
        // unlisted inputs must agree and listed ones must disagree.
        const auto listed = expected_failures.find(input);
        if (listed == expected_failures.end()) {
            if (report.empty())
                ++passed;
            else
                ADD_FAILURE() << file << ": input " << printable(input) << ", expected "
                              << printable_or_null(expected) << report;
        } else if (report.empty()) {
            // A listed input that now agrees fails the test, which keeps outdated entries from
            // staying in the list.
            ADD_FAILURE() << file << ": input " << printable(input)
                          << " is listed as an expected failure (" << listed->second
                          << ") but passes; remove it from unicode15_expected_failures.json";
        } else {
            ++expected_failed;
        }
    }
    // Without a lower bound, an empty or shortened data file would pass with few or no checks. It
    // is not an exact count, so the data can grow.
    EXPECT_GE(cases, minimum_cases) << file << " looks truncated";
    std::cout << file << ": " << cases << " cases, " << passed << " match, " << expected_failed
              << " expected failures (Unicode data older than the test data)\n";
}

TEST(WptToAscii, EveryCaseMatchesDirectlyAndAsUrlHost) {
    check_file("toascii.json", 80);
}

TEST(WptIdnaTestV2, EveryCaseMatchesDirectlyAndAsUrlHost) {
    // The expected-failure list is shared with the test above, so an input listed there applies to
    // both data files.
    check_file("IdnaTestV2.json", 2600);
}

} // namespace
} // namespace pellwick::url
