// Every case of the WPT urltestdata.json: parse `input` against `base` and compare each
// component the case gives, or expect failure.

#include "url/url.h"
#include "wpt_data.h"

#include <gtest/gtest.h>
#include <optional>
#include <string>

namespace pellwick::url {
namespace {

using testing::load_wpt_json;
using testing::optional_string;
using testing::printable;

// An empty url has two meanings: with base_failed set the base did not parse, otherwise the input
// itself failed.
struct Outcome {
    bool base_failed = false;
    std::optional<Url> url;
};

// Like the WPT harness: the base is parsed first and its failure fails the case.
Outcome parse_case(const nlohmann::json& entry) {
    Outcome outcome;
    // at() throws if the key is absent, so a case without a base must say so with an explicit
    // null.
    const auto base_text = optional_string(entry.at("base"));
    std::optional<Url> base;
    if (base_text) {
        base = Url::parse(*base_text);
        if (!base) {
            outcome.base_failed = true;
            // Returning here leaves url empty, so callers that look only at url see a failed base
            // as a failed case. Going on with no base could let an absolute input succeed.
            return outcome;
        }
    }
    // &*base turns the optional into a plain pointer, with nullptr for no base. base is declared
    // outside the if block so that it is still alive during this call.
    outcome.url = Url::parse(entry.at("input").get<std::string>(), base ? &*base : nullptr);
    return outcome;
}

// dump() prints both values as JSON, so a null base shows as null and a text base in quotes.
std::string describe(const nlohmann::json& entry) {
    return "input " + entry.at("input").dump() + " base " + entry.at("base").dump();
}

// Returns the components that differ from the case, empty when all match.
std::string mismatches(const nlohmann::json& entry, const Url& url) {
    std::string report;
    // A component that the case does not give is skipped, not treated as empty. Each difference is
    // appended, so one run shows all of them for a case.
    auto check = [&](const char* key, const std::string& actual) {
        if (!entry.contains(key))
            return;
        const std::string expected = entry.at(key).get<std::string>();
        if (expected != actual)
            report += std::string("\n  ") + key + ": expected " + printable(expected) + ", got " +
                      printable(actual);
    };
    check("href", std::string(url.href()));
    check("protocol", url.protocol());
    check("username", std::string(url.username()));
    check("password", std::string(url.password()));
    // "host" in the test data includes the port and "hostname" does not, which is why "host" is
    // compared with host_and_port().
    check("host", url.host_and_port());
    check("hostname", url.hostname());
    check("port", url.port_text());
    check("pathname", url.pathname());
    check("search", url.search());
    check("hash", url.hash());
    check("origin", url.origin().serialize());
    return report;
}

class UrlTestData : public ::testing::Test {
protected:
    // googletest calls this once before the first test of the suite, so the large file is read and
    // parsed once and shared by the tests, which only read it.
    static void SetUpTestSuite() { s_data = new nlohmann::json(load_wpt_json("urltestdata.json")); }
    static void TearDownTestSuite() {
        delete s_data;
        // Clearing the pointer lets a repeated run set the suite up again without a stale pointer
        // in between.
        s_data = nullptr;
    }
    // Valid only between SetUpTestSuite and TearDownTestSuite, since the pointer is dereferenced
    // unchecked.
    static const nlohmann::json& data() { return *s_data; }

    static nlohmann::json* s_data;
};

nlohmann::json* UrlTestData::s_data = nullptr;

TEST_F(UrlTestData, EveryCaseGivesTheExpectedComponentsOrFailure) {
    std::size_t cases = 0;
    for (const auto& entry : data()) {
        if (!entry.is_object())
            continue; // Comment strings.
        ++cases;
        const Outcome outcome = parse_case(entry);
        // A case without the "failure" key counts as one that must succeed.
        if (entry.value("failure", false)) {
            // A failed base satisfies an expected failure as well, because url is empty then too.
            if (outcome.url)
                ADD_FAILURE() << describe(entry) << "\n  expected failure, got "
                              << printable(outcome.url->href());
            continue;
        }
        // This has to come before the comparison below, which dereferences the optional.
        if (!outcome.url) {
            ADD_FAILURE() << describe(entry) << "\n  expected " << entry.at("href").dump()
                          << ", got failure" << (outcome.base_failed ? " of the base" : "");
            continue;
        }
        // The report lives in the if statement, so the text that was tested is also the text that
        // is printed.
        if (const std::string report = mismatches(entry, *outcome.url); !report.empty())
            ADD_FAILURE() << describe(entry) << report;
    }
    EXPECT_GT(cases, 800u) << "urltestdata.json looks truncated";
}

// The serialisation of a parsed URL parses again to itself.
TEST_F(UrlTestData, HrefOfEverySuccessReparsesToItself) {
    for (const auto& entry : data()) {
        if (!entry.is_object() || entry.value("failure", false))
            continue;
        const Outcome outcome = parse_case(entry);
        if (!outcome.url)
            continue; // Reported by the test above.
        // No base is passed, so the href has to be complete by itself even when the input was
        // relative.
        const auto again = Url::parse(outcome.url->href());
        if (!again)
            ADD_FAILURE() << describe(entry) << "\n  href " << printable(outcome.url->href())
                          << " does not parse";
        else if (again->href() != outcome.url->href())
            ADD_FAILURE() << describe(entry) << "\n  href " << printable(outcome.url->href())
                          << " reparses to " << printable(again->href());
    }
}

// "searchParams" is the query as application/x-www-form-urlencoded, parsed and serialised.
TEST_F(UrlTestData, SearchParamsRoundTripThroughTheFormParser) {
    std::size_t cases = 0;
    for (const auto& entry : data()) {
        if (!entry.is_object() || !entry.contains("searchParams"))
            continue;
        ++cases;
        const Outcome outcome = parse_case(entry);
        if (!outcome.url) {
            ADD_FAILURE() << describe(entry) << "\n  does not parse";
            continue;
        }
        // A null query and an empty one both become "", which parses to no pairs and serialises
        // back to "".
        const std::string query(outcome.url->query().value_or(""));
        EXPECT_EQ(serialize_form_urlencoded(parse_form_urlencoded(query)),
                  entry.at("searchParams").get<std::string>())
            << describe(entry);
    }
    // Guards against a pass with nothing checked, for example if the key were missing from all the
    // cases.
    EXPECT_GT(cases, 0u);
}

} // namespace
} // namespace pellwick::url
