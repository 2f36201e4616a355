// The development site, started as its binary on a free port and asked over HTTP.
#include "devsite/harness.h"
#include "policy/app_paths.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

namespace pellwick {
namespace {

using namespace std::chrono_literals;

// Starts the site's binary afresh for each test and checks its pages, JSON answers and log from
// outside. SetUp must succeed before client or site is used, as it creates both. Most checks go
// through get_body or the client and look for exact pieces of HTML or JSON. The log test also asks
// the harness, which turns the site's log into entries that can be waited for by index. With a new
// site per test, alert counts and ids start from nothing and tests do not depend on their order.
class DevSiteTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto started = harness::DevSite::start(DEVSITE_PATH, 0);
        // A fatal failure here makes GoogleTest skip the test body, so tests can use site and
        // client without checking them for null.
        ASSERT_TRUE(started) << started.error();
        site = std::move(*started);
        // Port 0 asked for any free port; the client needs the one actually taken.
        client = std::make_unique<httplib::Client>("127.0.0.1", site->port());
    }

    // A wrong status is recorded but the body is still returned, so the caller's own checks run
    // too. Without an answer the body is empty and those checks fail as well.
    std::string get_body(const std::string& target, int expected_status = 200) {
        auto res = client->Get(target.c_str());
        EXPECT_TRUE(res) << target;
        if (!res)
            return {};
        EXPECT_EQ(res->status, expected_status) << target;
        return res->body;
    }

    // Members are destroyed in reverse order, so the client goes before the site it talks to.
    std::unique_ptr<harness::DevSite> site;
    std::unique_ptr<httplib::Client> client;
};

TEST_F(DevSiteTest, EveryInAppPathHasAPageInTheSharedLayout) {
    // The list comes from the policy code, so a path added there without a page in the site fails
    // here.
    for (std::string_view path : APP_PATHS) {
        auto res = client->Get(std::string(path).c_str());
        ASSERT_TRUE(res) << path;
        EXPECT_EQ(res->status, 200) << path;
        EXPECT_EQ(res->get_header_value("Content-Type"), "text/html; charset=utf-8") << path;
        for (std::string_view part :
             {"<header class=\"top\" data-drag-region>", "<nav id=\"sections\">",
              "<main id=\"content\"", "id=\"add-alert\"", "<script src=\"/static/site.js\" defer>"})
            EXPECT_NE(res->body.find(part), std::string::npos) << path << " lacks " << part;
    }

    struct Case {
        std::string target;
        int status;
        std::string content;
    };
    // For the escaped row, %3Cb%3E in the path decodes to <b>, which the page must show as
    // &lt;b&gt;.
    const Case cases[] = {
        // A sub-path names its item; escaped, since the path is the requester's.
        {"/apps/123", 200, "Item <code>123</code>"},
        {"/research/%3Cb%3E", 200, "Item <code>&lt;b&gt;</code>"},
        // The site root lives outside the app.
        {"/", 200, "<a id=\"open-app\" href=\"/apps\">"},
        // A prefix without its separator is another path altogether.
        {"/appsx", 404, "<h1>Not found</h1>"},
        {"/pricing", 404, "<h1>Not found</h1>"},
        // The sign-in stub sends nothing and moves on to the app.
        {"/login", 200, "<form id=\"login-form\" action=\"/apps\" method=\"get\">"},
    };
    for (const auto& c : cases) {
        std::string body = get_body(c.target, c.status);
        EXPECT_NE(body.find(c.content), std::string::npos) << c.target;
    }
    // Its fields have no names, so submitting it sends no credentials along.
    std::string login = get_body("/login");
    size_t form = login.find("<form"), end = login.find("</form>");
    // A missing form gives npos, the largest size_t, so it fails here before substr is given a bad
    // start.
    ASSERT_LT(form, end);
    // The leading space limits the match to an attribute called name, and the slice includes the
    // form tag itself.
    EXPECT_EQ(login.substr(form, end - form).find(" name="), std::string::npos);
}

TEST_F(DevSiteTest, ConfirmationShowsTokenAndNextEscaped) {
    struct Case {
        std::string query;
        std::string token; // as it must appear in the page
        // What the page shows as next, even when continue_to falls back to /apps.
        std::string next;
        std::string continue_to;
    };
    // In the second row %26 keeps b inside next instead of making it a parameter of its own. The
    // value decodes to /apps?a=1&b="x", then & becomes &amp; and each quote &quot;. In the third
    // row the value starts with a slash, but a browser reads // as the start of a host name, so a
    // check of the first character alone would not do.
    const Case cases[] = {
        {"?token=abc&next=/alerts", "abc", "/alerts", "/alerts"},
        // Markup in either value stays text.
        {"?token=%3Cscript%3Ealert(1)%3C%2Fscript%3E&next=%2Fapps%3Fa%3D1%26b%3D%22x%22",
         "&lt;script&gt;alert(1)&lt;/script&gt;", "/apps?a=1&amp;b=&quot;x&quot;",
         "/apps?a=1&amp;b=&quot;x&quot;"},
        // Only a path of this site is offered as the continuation.
        {"?token=t&next=//evil.example/", "t", "//evil.example/", "/apps"},
        {"?token=t&next=https://evil.example/", "t", "https://evil.example/", "/apps"},
        {"", "<em>(none)</em>", "<em>(none)</em>", "/apps"},
    };
    for (const auto& c : cases) {
        std::string body = get_body("/auth/confirm" + c.query);
        EXPECT_NE(body.find("<dd id=\"token\">" + c.token + "</dd>"), std::string::npos) << c.query;
        EXPECT_NE(body.find("<dd id=\"next\">" + c.next + "</dd>"), std::string::npos) << c.query;
        EXPECT_NE(body.find("<a id=\"continue\" href=\"" + c.continue_to + "\">"),
                  std::string::npos)
            << c.query;
        // Catches the token's markup anywhere in the page, not just in the two fields checked
        // above.
        EXPECT_EQ(body.find("<script>alert"), std::string::npos) << c.query;
    }
}

TEST_F(DevSiteTest, OffersLinksOfEveryKindAndAFileDownload) {
    std::string body = get_body("/apps");
    // Covers links inside the app, to the site root, to another host, to other schemes and to a
    // new window, besides the script buttons and a plain download.
    for (std::string_view link :
         {"href=\"/apps/123\"", "href=\"/\"", "href=\"https://example.com/\"",
          "href=\"mailto:support@pellwick.com\"", "href=\"zoommtg://x\"",
          "href=\"/research\" target=\"_blank\"", "id=\"button-window-open\"",
          "id=\"button-blob-download\"", "href=\"/export/report.csv\""})
        EXPECT_NE(body.find(link), std::string::npos) << link;

    auto report = client->Get("/export/report.csv");
    ASSERT_TRUE(report);
    EXPECT_EQ(report->status, 200);
    // The attachment disposition makes a browser save the file under this name rather than display
    // it.
    EXPECT_EQ(report->get_header_value("Content-Disposition"),
              "attachment; filename=\"report.csv\"");
    EXPECT_TRUE(report->body.starts_with("keyword,store,rank\n"));

    std::string script = get_body("/static/site.js");
    for (std::string_view part :
         {"__PELLWICK__", "\"pellwick:navigate\"", "\"pellwick:refresh\"", "\"set_unread\""})
        EXPECT_NE(script.find(part), std::string::npos) << part;
}

TEST_F(DevSiteTest, AlertsGrowAndAreReportedWithTheNewest) {
    // Without an answer this returns a null JSON value. Indexing it yields more nulls, so the
    // comparisons that follow fail instead of throwing.
    auto post = [&](const char* path) {
        auto res = client->Post(path, "", "text/plain");
        EXPECT_TRUE(res && res->status == 200) << path;
        return res ? nlohmann::json::parse(res->body) : nlohmann::json();
    };
    EXPECT_EQ(nlohmann::json::parse(get_body("/api/alerts"))["latest"], nullptr);
    post("/api/alerts");
    auto two = post("/api/alerts");
    // Ids count up from 1, so after two posts the count and the newest id are both 2.
    EXPECT_EQ(two["count"], 2);
    EXPECT_EQ(two["latest"]["id"], 2);
    EXPECT_TRUE(two["latest"]["title"].is_string());
    EXPECT_TRUE(two["latest"]["body"].is_string());
    EXPECT_EQ(two["alerts"].size(), 2u);

    // Reading them clears the count; the newest stays the newest, so no id is announced twice.
    auto read = post("/api/alerts/read");
    EXPECT_EQ(read["count"], 0);
    EXPECT_EQ(read["latest"]["id"], 2);
    // The next id is 3 although the count was cleared to 0: ids do not start again with the count.
    EXPECT_EQ(post("/api/alerts")["latest"]["id"], 3);

    // The panel of a full page load shows the same count.
    EXPECT_NE(get_body("/alerts").find("<output id=\"unread-count\">1</output>"),
              std::string::npos);
}

TEST_F(DevSiteTest, LogsOneLinePerRequestAndPageReport) {
    const std::string agent = "Agent \"quoted\" \\ back";
    // Taken before the first request, so the waits below start after whatever the site logged
    // while starting.
    size_t from = site->size();
    ASSERT_TRUE(client->Get("/apps?x=1&y=%20", {{"User-Agent", agent}}));
    // The log is written by another process and may arrive after the response, hence a wait rather
    // than a direct look.
    auto request = site->wait_for([](const auto& e) { return e.is_get("/apps"); }, 10s, from);
    ASSERT_TRUE(request);
    // The target stays as sent, with its query and %20 undecoded, while is_get matched on the path
    // alone.
    EXPECT_EQ(request->second.target, "/apps?x=1&y=%20");
    EXPECT_EQ(request->second.status, 200);
    EXPECT_EQ(request->second.user_agent, agent);

    // What a page reports comes back whole, line breaks and spaces included.
    nlohmann::json report = {{"page", "id 1"}, {"path", "/apps"}, {"text", "two\nlines \\ \"q\""}};
    auto res = client->Post("/dev/page-log", report.dump(), "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 204);
    auto page = site->wait_for(
        [](const auto& e) { return e.kind == harness::LogEntry::Kind::Page; }, 10s, from);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->second.page_id, "id 1");
    EXPECT_EQ(page->second.path, "/apps");
    EXPECT_EQ(page->second.text, "two\nlines \\ \"q\"");
    // The text has a line break, yet the entry must take up one log line, or its second half would
    // be read as an entry of its own.
    EXPECT_EQ(page->second.line.find('\n'), std::string::npos);

    // A malformed report is refused and leaves no page line.
    for (std::string body : {"not json", "{\"page\":1,\"path\":\"/\",\"text\":\"x\"}", "[]"}) {
        auto bad = client->Post("/dev/page-log", body, "application/json");
        ASSERT_TRUE(bad);
        EXPECT_EQ(bad->status, 400) << body;
    }
    size_t seen = page->first;
    // Each search starts one past the last match, so three separate refusals must be found and not
    // the same one three times. Only then are the entries searched for stray page lines.
    for (int i = 0; i < 3; ++i) {
        auto refused = site->wait_for(
            [](const auto& e) { return e.method == "POST" && e.status == 400; }, 10s, seen + 1);
        ASSERT_TRUE(refused);
        seen = refused->first;
    }
    for (const auto& e : site->entries()) {
        if (e.kind == harness::LogEntry::Kind::Page) {
            EXPECT_EQ(e.page_id, "id 1");
        }
    }
}

} // namespace
} // namespace pellwick
