// URL parsing throughput: every WPT urltestdata.json input against its base, and a corpus of
// URLs like the ones Pellwick handles. Prints ns per URL and URLs per second for each set.
// Build Release (-O2) to measure: ninja url_parse && bench/url_parse [seconds-per-set]

#include "url/url.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace {

using pellwick::url::Url;

struct Case {
    std::string input;
    const Url* base = nullptr;
};

struct Corpus {
    std::vector<Url> bases; // Owned here; cases point into it (reserved up front, never grows).
    std::vector<Case> cases;
};

Corpus wpt_corpus() {
    Corpus corpus;
    std::ifstream in(PELLWICK_WPT_URL_DATA_DIR "/urltestdata.json", std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "cannot open %s\n", PELLWICK_WPT_URL_DATA_DIR "/urltestdata.json");
        std::exit(1);
    }
    const nlohmann::json data = nlohmann::json::parse(in);
    corpus.bases.reserve(data.size());
    for (const auto& entry : data) {
        if (!entry.is_object())
            continue;
        Case c{entry.at("input").get<std::string>(), nullptr};
        if (!entry.at("base").is_null()) {
            auto base = Url::parse(entry.at("base").get<std::string>());
            if (!base)
                continue; // The case fails before the input is parsed.
            corpus.bases.push_back(std::move(*base));
            c.base = &corpus.bases.back();
        }
        corpus.cases.push_back(std::move(c));
    }
    return corpus;
}

Corpus realistic_corpus() {
    static const char* const absolute[] = {
        "http://localhost:3100/apps/123?tab=keywords&country=us",
        "http://localhost:3100/apps/123/reviews?sort=recent&page=2#review-991",
        "https://app.pellwick.com/",
        "https://app.pellwick.com/apps/4815162342?tab=rankings&country=gb&device=ipad",
        "https://app.pellwick.com/settings/billing#invoices",
        "https://download.pellwick.com/download/mac/latest.json",
        "https://download.pellwick.com/download/mac/Pellwick-0.2.0.dmg",
        "pellwick://auth/"
        "confirm?token=eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjMifQ.c2lnbmF0dXJl&next=%2Fapps%2F1",
        "pellwick://open/apps/123?tab=keywords",
        "https://accounts.google.com/o/oauth2/v2/auth?client_id=123.apps.googleusercontent.com"
        "&redirect_uri=https%3A%2F%2Fapp.pellwick.com%2Fauth%2Fcallback&response_type=code"
        "&scope=openid%20email&state=af0ifjsldkj",
        "https://apps.apple.com/us/app/example/id1234567890?mt=8",
        "https://play.google.com/store/apps/details?id=com.example.app&hl=en_US&gl=US",
        "https://www.example.com/search?q=url+parser&ie=UTF-8#results",
        "https://user:secret@api.example.com:8443/v2/items/42?fields=id,name",
        "https://cdn.example.net/assets/app.3f9a2c.js",
        "https://fonts.gstatic.com/s/inter/v12/"
        "UcCO3FwrK3iLTeHuS_fvQtMwCp50KnMw2boKoduKmMEVuLyfAZ9hiA.woff2",
        "mailto:support@pellwick.com?subject=Help%20with%20Pellwick",
        "about:blank",
        "data:text/plain;base64,SGVsbG8sIFdvcmxkIQ==",
        "blob:https://app.pellwick.com/3f9a2c1e-6b7d-4c1a-9e2f-0a1b2c3d4e5f",
        "file:///home/user/Downloads/report.csv",
        "ws://localhost:3100/socket?v=2",
        "http://127.0.0.1:8080/health",
        "http://[::1]:3100/apps",
        "https://bücher.example/kategorie/roman?seite=3",
        "https://münchen.de/veranstaltungen",
        "https://例え.テスト/パス?q=値",
        "https://xn--mnchen-3ya.de/",
        "https://EXAMPLE.com/a/./b/../c//d?x=%zz#frag ment",
        "  https://example.com/with spaces\t/and\ttabs  ",
    };
    static const char* const relative[] = {
        "/apps/123?tab=keywords", "../reviews#top",          "?page=3", "#section-2",
        "keywords?country=fr",    "//cdn.example.net/x.png",
    };
    Corpus corpus;
    corpus.bases.reserve(1);
    corpus.bases.push_back(*Url::parse("https://app.pellwick.com/apps/123/overview?tab=summary"));
    for (const char* s : absolute)
        corpus.cases.push_back({s, nullptr});
    for (const char* s : relative)
        corpus.cases.push_back({s, &corpus.bases.front()});
    return corpus;
}

// Parses the whole set `rounds` times; returns elapsed nanoseconds.
double run_rounds(const Corpus& corpus, std::size_t rounds, std::size_t& sink) {
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t r = 0; r < rounds; ++r) {
        for (const Case& c : corpus.cases) {
            const auto url = Url::parse(c.input, c.base);
            sink += url ? url->href().size() : 1;
        }
    }
    const auto end = std::chrono::steady_clock::now();
    return std::chrono::duration<double, std::nano>(end - start).count();
}

void measure(const char* name, const Corpus& corpus, double seconds) {
    std::size_t sink = 0;
    std::size_t succeeded = 0;
    for (const Case& c : corpus.cases)
        succeeded += Url::parse(c.input, c.base).has_value() ? 1 : 0;
    // Calibrate rounds to about a tenth of the budget, then keep the best of ten runs.
    std::size_t rounds = 1;
    while (run_rounds(corpus, rounds, sink) < seconds * 1e8)
        rounds *= 2;
    double best = 1e300;
    for (int i = 0; i < 10; ++i)
        best =
            std::min(best, run_rounds(corpus, rounds, sink) / double(rounds * corpus.cases.size()));
    std::printf("%-10s %5zu URLs (%zu parse): %8.1f ns/URL  %12.0f URLs/s   [sink %zu]\n", name,
                corpus.cases.size(), succeeded, best, 1e9 / best, sink % 10);
}

} // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 1.0;
    const Corpus wpt = wpt_corpus();
    const Corpus realistic = realistic_corpus();
    measure("WPT", wpt, seconds);
    measure("realistic", realistic, seconds);
    return 0;
}
