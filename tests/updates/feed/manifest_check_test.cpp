// The check against a real local HTTPS server whose CA only the test's client trusts.
#include "support/temp_dir.h"
#include "updates/feed/manifest_check.h"
#include "updates/https_server.h"

#include <functional>
#include <gtest/gtest.h>
#include <mutex>

namespace pellwick::updates {
namespace {

using namespace std::chrono_literals;
using testing::HttpsServer;
using testing::SilentServer;
using testing::TempDir;
using testing::TestCa;

// Checks run as this fixed platform unless a test passes another, which keeps the expected URLs
// the same on whatever machine builds the tests.
const Platform MAC{"darwin", "x86_64", "app"};

// The version goes into the JSON as given, so "v0.1.0" reaches the parser with its "v". The
// signature is only carried through here; nothing in these tests verifies it.
std::string offer_json(const std::string& version, const std::string& url = "https://d.example/p") {
    return R"({"version":")" + version + R"(","url":")" + url + R"(","signature":"c2ln"})";
}

// A port on which nothing listens.
int closed_port() {
    // The number outlives the server: `s` is destroyed as the function returns, after its port has
    // been read.
    SilentServer s;
    return s.port();
}

// The directory and the CA are made once for the suite, the server anew for each test. Handlers
// note each request in the vectors below while the test thread waits in check(), so both sides go
// through `mutex`. Tests name endpoints by path, and check() turns them into URLs of the current
// server.
class Check : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The directory has to come first, since the CA is made inside it.
        s_temp = new TempDir("check");
        s_ca = new TestCa(testing::make_test_ca(s_temp->path()));
    }
    // Reverse order of creation: the CA goes before the directory it was made in.
    static void TearDownTestSuite() {
        delete s_ca;
        delete s_temp;
    }

    void SetUp() override {
        server = std::make_unique<HttpsServer>(*s_ca);
        // Builds a handler for a fixed answer. The inner lambda captures status and body by value
        // because it runs long after this call has returned.
        auto json = [this](int status, std::string body) {
            return [this, status, body](const httplib::Request& req, httplib::Response& res) {
                // Recorded before the answer is filled in, so a path is already in the list when
                // check() returns with its response.
                record(req);
                res.status = status;
                if (!body.empty())
                    res.set_content(body, "application/json");
            };
        };
        auto& r = server->routes();
        r.Get("/204", json(204, ""));
        r.Get("/404", json(404, "{}"));
        // The body is a valid and newer offer, so only the status can rule it out. If it were
        // accepted, the outcome would be the default URL instead of the one from /offer.
        r.Get("/500", json(500, offer_json("9.0.0")));
        // A URL of its own shows in the outcome that this endpoint made the offer.
        r.Get("/offer", json(200, offer_json("0.3.0", "https://d.example/offer.tar.gz")));
        r.Get("/same", json(200, offer_json("0.2.0")));
        r.Get("/older", json(200, offer_json("v0.1.0")));
        // Well-formed JSON without a signature. The check goes on to the next endpoint after this
        // one, whereas the body of /not-json ends it.
        r.Get("/invalid", json(200, R"({"version":"0.3.0","url":"https://d.example/p"})"));
        r.Get("/not-json", json(200, "<html>"));
        // The notes alone are 1,048,576 bytes, so the members around them push the body past 1
        // MiB. It is otherwise a valid offer, which leaves the size as the reason to fail.
        r.Get("/huge", json(200, R"({"version":"0.3.0","notes":")" + std::string(1 << 20, 'x') +
                                     R"(","url":"https://d.example/p","signature":"s"})"));
        // No "darwin-x86_64-app" entry, so MAC has to fall back to its second key and get the
        // intel URL.
        r.Get("/second-key", json(200, R"({"version":"0.3.0","platforms":{
            "darwin-aarch64":{"url":"https://d.example/arm","signature":"a"},
            "darwin-x86_64":{"url":"https://d.example/intel","signature":"i"}}})"));
        r.Get("/linux", json(200, R"({"version":"0.3.0","platforms":{
            "darwin-x86_64-app":{"url":"https://d.example/mac","signature":"m"},
            "linux-x86_64":{"url":"https://d.example/linux","signature":"l"},
            "linux-aarch64":{"url":"https://d.example/linux-arm","signature":"l"}}})"));
        // Takes the four filled placeholders as path segments. The 204 makes the check end without
        // an update; the recorded path is what matters.
        r.Get(R"(/t/([^/]+)/([^/]+)/([^/]+)/(.+))", json(204, ""));
        // A valid offer, then an unknown member nested 100,000 deep (200 KB).
        r.Get("/deep",
              json(200, offer_json("0.3.0").insert(1, R"("junk":)" + std::string(100'000, '[') +
                                                          std::string(100'000, ']') + ",")));
        // An offer a byte every 100 ms; and one at 80 KB/s, but for 4 s.
        r.Get("/crawl", testing::paced(offer_json("0.3.0"), 1, 100ms));
        // 320,000 bytes of notes in pieces of 4,000 make 80 pieces, and 80 pauses of 50 ms make
        // the 4 s.
        r.Get("/long",
              testing::paced(R"({"version":"0.3.0","notes":")" + std::string(320'000, 'x') +
                                 R"(","url":"https://d.example/p","signature":"s"})",
                             4000, 50ms));
        server->start();
    }

    void record(const httplib::Request& req) {
        std::lock_guard lock(mutex);
        requested.push_back(req.path);
        user_agents.push_back(req.get_header_value("User-Agent"));
        accepts.push_back(req.get_header_value("Accept"));
    }

    // Runs one check as version 0.2.0. An endpoint that starts with "https:" is used as it stands,
    // which lets a test name another server; anything else is a path on the fixture's server.
    // `limits` is applied last and can override any option set here, the stall timeout included.
    UpdateCheckResult check(std::vector<std::string> paths, const Platform& platform = MAC,
                            std::chrono::milliseconds stall = STALL_TIMEOUT,
                            const std::function<void(HttpOptions&)>& limits = {}) {
        config::UpdateSettings settings;
        for (auto& p : paths)
            settings.endpoints.push_back(p.starts_with("https:") ? p : server->url(p));
        HttpOptions http;
        http.user_agent = "pellwick-updater/0.2.0";
        http.extra_ca_file = s_ca->ca_cert;
        http.stall_timeout = stall;
        if (limits)
            limits(http);
        return check_for_update(settings, *Version::parse("0.2.0"), platform, http);
    }

    // Returns a copy taken under the lock, so the caller can compare it without holding the mutex.
    std::vector<std::string> paths() {
        std::lock_guard lock(mutex);
        return requested;
    }

    static inline TempDir* s_temp = nullptr;
    static inline TestCa* s_ca = nullptr;
    std::unique_ptr<HttpsServer> server;
    std::mutex mutex;
    std::vector<std::string> requested, user_agents, accepts;
};

TEST_F(Check, TheEndpointLoop) {
    // The port is closed, so this endpoint fails in transport and leaves no entry in `requested`.
    const std::string refused = "https://localhost:" + std::to_string(closed_port()) + "/x";
    struct Row {
        const char* what;
        std::vector<std::string> endpoints;
        const char* outcome; // "none", "fail" or the offered URL
        std::vector<std::string> requested;
    } rows[] = {
        {"204 first wins over a later offer", {"/204", "/offer"}, "none", {"/204"}},
        {"a non-2xx endpoint falls through",
         {"/404", "/500", "/offer"},
         "https://d.example/offer.tar.gz",
         {"/404", "/500", "/offer"}},
        {"every endpoint non-2xx", {"/404", "/500"}, "fail", {"/404", "/500"}},
        {"a transport failure is remembered", {refused, "/404"}, "fail", {"/404"}},
        {"a valid manifest clears a transport failure",
         {refused, "/offer"},
         "https://d.example/offer.tar.gz",
         {"/offer"}},
        {"an invalid manifest is remembered", {"/invalid", "/404"}, "fail", {"/invalid", "/404"}},
        {"a valid manifest after an invalid one",
         {"/invalid", "/offer"},
         "https://d.example/offer.tar.gz",
         {"/invalid", "/offer"}},
        {"a body that is not JSON ends the check", {"/not-json", "/offer"}, "fail", {"/not-json"}},
        {"a body over 1 MiB ends the check", {"/huge", "/offer"}, "fail", {"/huge"}},
        {"a body nested too deep ends the check", {"/deep", "/offer"}, "fail", {"/deep"}},
        {"the running version is no update", {"/same"}, "none", {"/same"}},
        {"an older version is no update", {"/older", "/offer"}, "none", {"/older"}},
        {"only the second target key", {"/second-key"}, "https://d.example/intel", {"/second-key"}},
        {"no endpoint", {}, "fail", {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        {
            std::lock_guard lock(mutex);
            // Only the paths are reset for each row. User agents and Accept headers pile up, and
            // the loops at the end check them for all rows together.
            requested.clear();
        }
        auto result = check(row.endpoints);
        // Three outcomes in two layers: no value is a failure, a value holding an empty optional
        // is "no update", and otherwise the offer's URL is compared.
        std::string outcome = !result ? "fail" : !*result ? "none" : (*result)->download_url;
        EXPECT_EQ(outcome, row.outcome) << (result ? "" : result.error().message);
        EXPECT_EQ(paths(), row.requested);
    }
    std::lock_guard lock(mutex);
    for (const auto& ua : user_agents)
        EXPECT_EQ(ua, "pellwick-updater/0.2.0");
    for (const auto& accept : accepts)
        EXPECT_EQ(accept, "application/json");
}

TEST_F(Check, TheOfferCarriesTheManifest) {
    // The older manifest is valid, so it settles the check: /offer, which has an update, is not
    // consulted.
    auto result = check({"/older", "/offer"});
    ASSERT_TRUE(result);
    EXPECT_FALSE(result->has_value());
    result = check({"/offer"});
    ASSERT_TRUE(result && *result);
    // Refers into `result`, which must not be assigned again while `offer` is in use.
    const UpdateOffer& offer = **result;
    EXPECT_EQ(offer.version, "0.3.0");
    EXPECT_EQ(offer.current_version, "0.2.0");
    EXPECT_EQ(offer.signature, "c2ln");
    EXPECT_EQ(offer.raw["url"], "https://d.example/offer.tar.gz");
}

TEST_F(Check, ThisBuildsPlatformAndThePlaceholdersReachTheServer) {
    auto result = check({"/linux"}, Platform::running());
    ASSERT_TRUE(result && *result) << (result ? "no update" : result.error().message);
#if defined(__x86_64__)
    EXPECT_EQ((*result)->download_url, "https://d.example/linux");
#endif
    result =
        check({"/t/{{target}}/{{arch}}/{{bundle_type}}/{{current_version}}"}, Platform::running());
    ASSERT_TRUE(result);
    Platform here = Platform::running();
    // On x86_64 this is "/t/linux/x86_64/folder/0.2.0". back() is the latest request, as /linux
    // was recorded before it.
    EXPECT_EQ(paths().back(), "/t/linux/" + here.arch + "/folder/0.2.0");
}

TEST_F(Check, AStalledServerIsAbandonedForTheNextEndpoint) {
    SilentServer silent;
    auto started = std::chrono::steady_clock::now();
    auto result = check({silent.url("/latest.json"), "/offer"}, MAC, 1500ms);
    ASSERT_TRUE(result && *result) << (result ? "no update" : result.error().message);
    // Only a lower bound: the offer must come after the full stall timeout, not from giving up
    // early.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 1500ms);
    // One connection means no second try at the silent server within a check. It has to be read
    // before the next check adds another.
    EXPECT_EQ(silent.connections(), 1);
    // Alone, it is a failure.
    EXPECT_FALSE(check({silent.url("/latest.json")}, MAC, 1500ms));
}

TEST_F(Check, ACrawlingOrOverlongAnswerFailsWithItsReason) {
    struct Row {
        const char* path;
        std::function<void(HttpOptions&)> limits;
        const char* reason;
    } rows[] = {
        {"/crawl",
         [](HttpOptions& http) {
             // One byte every 100 ms is about 10 bytes a second, far below 1,024, yet the
             // connection is never silent for long. The low-speed rule has to catch it.
             http.low_speed_limit = 1024;
             http.low_speed_window = 1s;
         },
         "too slow"},
        {"/long", [](HttpOptions& http) { http.deadline = 1500ms; }, "timed out"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.path);
        auto result = check({row.path}, MAC, STALL_TIMEOUT, row.limits);
        ASSERT_FALSE(result) << (*result ? (*result)->version : "no update");
        EXPECT_EQ(result.error().kind, shell::Error::Kind::Network);
        // The message names the endpoint first and then the reason.
        EXPECT_TRUE(result.error().message.starts_with(server->url(row.path) + ": "))
            << result.error().message;
        EXPECT_NE(result.error().message.find(row.reason), std::string::npos)
            << result.error().message;
    }
}

TEST(CheckLog, UrlsLoseWhatMayBeSecret) {
    // User, password and fragment vanish without a trace, while a query leaves "?..." to show
    // there was one. Port and path stay.
    EXPECT_EQ(url_for_log("https://u:p@d.example:8443/a/b.json?token=t#f"),
              "https://d.example:8443/a/b.json?...");
    EXPECT_EQ(url_for_log("https://d.example/latest.json"), "https://d.example/latest.json");
    // Text that does not parse is replaced as a whole, not echoed.
    EXPECT_EQ(url_for_log("not a url"), "(not a URL)");
}

} // namespace
} // namespace pellwick::updates
