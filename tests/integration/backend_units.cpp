// The GTK backend's pure pieces, without a display: download reservations, the
// embedded-asset scheme's answers, and the bridge's reading of a page call.
#include "config/app_config.h"
#include "shell/gtk/asset_scheme.h"
#include "shell/gtk/bridge.h"
#include "shell/gtk/downloads.h"
#include "shell/gtk/open_requests.h"

#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

namespace pellwick::gtk {
namespace {

// Gives each test a new, empty folder under /tmp, so names reserved by one test cannot push
// another on to " (1)".
class DownloadFolder : public ::testing::Test {
protected:
    void SetUp() override {
        // An array and not a pointer to a literal, because mkdtemp writes the name it chose over
        // the X's.
        char dir[] = "/tmp/pellwick-downloads-XXXXXX";
        ASSERT_TRUE(mkdtemp(dir));
        m_root = dir;
    }
    void TearDown() override { std::filesystem::remove_all(m_root); }
    // A file that cannot be opened reads as empty text, so compare with text that is not empty to
    // prove a file is there.
    static std::string read(const std::filesystem::path& path) {
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    std::filesystem::path m_root;
};

TEST_F(DownloadFolder, ReservesANewFileBesideExistingOnes) {
    auto folder = m_root / "Downloads"; // created on demand
    auto first = reserve_download_path(folder, "report.csv");
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ(*first, folder / "report.csv");
    // Gives the first file some content, so that the check below would notice a later reservation
    // emptying it.
    std::ofstream(*first) << "first";

    auto second = reserve_download_path(folder, "report.csv");
    // Nothing was written to the second path, yet the third call must pass over it: reserving a
    // name creates the file at once, and that is what holds the name.
    auto third = reserve_download_path(folder, "report.csv");
    ASSERT_TRUE(second && third);
    EXPECT_EQ(*second, folder / "report (1).csv");
    EXPECT_EQ(*third, folder / "report (2).csv");
    EXPECT_EQ(read(*first), "first"); // untouched
    EXPECT_TRUE(std::filesystem::is_regular_file(*third));
    EXPECT_EQ(std::filesystem::file_size(*third), 0u);
}

// ".wkdownload" takes 11 bytes, which leaves 244 for the name. So 244 is the longest name that
// fits as it is and 245 the first that has to be cut. The second file needs 4 bytes more for "
// (1)", so it is cut even at 244.
TEST_F(DownloadFolder, ALongNameIsShortenedSoWebKitsPartialFileFitsToo) {
    // WebKit writes "<name>.wkdownload" first: 255 bytes at most on this file system.
    for (size_t length : {244u, 245u, 250u, 255u, 300u}) {
        // The ending is 4 bytes of the length, so the whole name is exactly `length` bytes long.
        std::string name = std::string(length - 4, 'x') + ".csv";
        auto first = reserve_download_path(m_root, name);
        auto second = reserve_download_path(m_root, name);
        ASSERT_TRUE(first && second) << length;
        for (const auto& path : {*first, *second}) {
            std::string written = path.filename().string();
            EXPECT_LE(written.size() + std::string_view(".wkdownload").size(), 255u) << written;
            // The cut has to come out of the stem, as the ending tells what kind of file it is.
            EXPECT_TRUE(written.ends_with(".csv")) << written;
            EXPECT_TRUE(std::filesystem::is_regular_file(path));
        }
        EXPECT_NE(*first, *second);
        EXPECT_TRUE(second->filename().string().ends_with(" (1).csv")) << *second;
        // Long names are cut to the same few results, so a file left from one length would take
        // the name of the next, and the second file would no longer end in " (1).csv".
        std::filesystem::remove(*first);
        std::filesystem::remove(*second);
    }
}

TEST_F(DownloadFolder, AFolderThatCannotBeMadeIsAnError) {
    // A plain file stands where a parent folder is needed, so making the folder fails whatever
    // rights the test runs with.
    std::ofstream(m_root / "file") << "not a folder";
    EXPECT_FALSE(reserve_download_path(m_root / "file" / "Downloads", "x.txt"));
}

TEST(AssetScheme, ServesTheStartPageAndNothingElse) {
    config::Config config = config::make_config();
    struct Row {
        const char* uri;
        int status;
        const char* content_type;
        // Set for the HTML documents that are served; scripts, styles and 404 answers are expected
        // with an empty policy.
        bool with_policy;
    };
    const Row rows[] = {
        {"app://pellwick/index.html", 200, "text/html", true},
        {"app://pellwick/index.html?from=menu#top", 200, "text/html", true},
        {"app://pellwick/start.js", 200, "text/javascript", false},
        {"app://pellwick/start.css", 200, "text/css", false},
        {"app://pellwick/stopped.html", 200, "text/html", true}, // every document of ours
        {"app://pellwick/stopped.js", 200, "text/javascript", false},
        {"app://pellwick/load-again", 404, "text/plain", false}, // a request, not a page
        {"app://pellwick/", 404, "text/plain", false},
        {"app://pellwick/missing.js", 404, "text/plain", false},
        {"app://other/index.html", 404, "text/plain", false},         // another host
        {"app://PELLWICK/index.html", 404, "text/plain", false},      // hosts keep their case here
        {"app://pellwick:8080/index.html", 404, "text/plain", false}, // a port
        {"http://pellwick/index.html", 404, "text/plain", false},     // another scheme
        {"not a url", 404, "text/plain", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.uri);
        AssetResponse answer = asset_response(row.uri, config);
        EXPECT_EQ(answer.status, row.status);
        EXPECT_EQ(answer.content_type, row.content_type);
        EXPECT_EQ(answer.content_security_policy,
                  row.with_policy ? config.content_security_policy : "");
        // Works both ways: a 200 must bring content, and a 404 must bring none.
        EXPECT_EQ(answer.body.empty(), row.status != 200);
    }
    // Looks for a phrase of the page itself, as the rows above would accept any text that is not
    // empty.
    EXPECT_NE(asset_response("app://pellwick/index.html", config).body.find("You're offline."),
              std::string::npos);
}

TEST(AssetScheme, FirstContent) {
    // A path is put under the embedded scheme and host, while a full URL, as in the next check, is
    // passed on as it is.
    EXPECT_EQ(first_content_uri("/index.html"), "app://pellwick/index.html");
    EXPECT_EQ(first_content_uri("http://localhost:3100/apps"), "http://localhost:3100/apps");
}

TEST(BridgePayload, ReadsACallAndRefusesAnythingElse) {
    struct Row {
        const char* payload;
        bool valid;
        const char* command;
        const char* args;
    };
    // The arguments are JSON text inside a JSON string. Only the outer layer is read here:
    // {\"count\":1} loses its escapes, while "not json" is passed on unread for a later step to
    // judge. A call without arguments gets the text "null".
    const Row rows[] = {
        {R"({"id":1,"command":"set_unread","args":"{\"count\":1}"})", true, "set_unread",
         R"({"count":1})"},
        {R"({"id":2,"command":"window:start_dragging"})", true, "window:start_dragging", "null"},
        {R"({"command":"set_unread","args":"not json"})", true, "set_unread", "not json"},
        {R"({"command":"set_unread","args":{"count":1}})", false, "", ""}, // args not as text
        {R"({"command":7})", false, "", ""},
        {R"({"args":"{}"})", false, "", ""},
        {R"(["set_unread","{}"])", false, "", ""},
        {"{", false, "", ""},
        {"", false, "", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.payload);
        auto call = parse_bridge_payload(row.payload);
        // Stops at a wrong result, since the branches below read either the call or the error,
        // whichever is there.
        ASSERT_EQ(bool(call), row.valid);
        if (call) {
            EXPECT_EQ(call->command, row.command);
            EXPECT_EQ(call->args_json, row.args);
        } else {
            EXPECT_EQ(call.error().kind, shell::Error::Kind::Invalid);
        }
    }
}

TEST(BridgeScripts, AreFilledIn) {
    for (const std::string& script : {page_interface_script(), relay_script()}) {
        // No '@' may be left over in a script after filling in.
        EXPECT_EQ(script.find('@'), std::string::npos) << script;
        // Both scripts must contain the same message name, quotes included, or what one sends the
        // other would not recognise.
        EXPECT_NE(script.find("\"pellwick-bridge:call\""), std::string::npos);
    }
    EXPECT_NE(relay_script().find("\"window:start_dragging\""), std::string::npos);
}

TEST(OpenRequests, OnlyUrlsOfTheApplicationsSchemesAreTaken) {
    const std::vector<std::string> schemes{"pellwick"};
    EXPECT_EQ(open_requests({"pellwick://auth/confirm?token=a%2Fb+c#frag", "--help",
                             "https://example.com/", "/home/user/file.txt", "PELLWICK://auth/x",
                             "pellwick:", "not a url", ""},
                            schemes),
              (std::vector<std::string>{"pellwick://auth/confirm?token=a%2Fb+c#frag",
                                        "PELLWICK://auth/x", "pellwick:"}));
    // A start with options alone yields an empty list, not an error.
    EXPECT_TRUE(open_requests({"--gapplication-service"}, schemes).empty());
    // Bytes that are not UTF-8 become U+FFFD, as the URL parser reads them.
    EXPECT_EQ(open_requests({"pellwick://auth/confirm?next=/apps/\xff\xfe"}, schemes),
              std::vector<std::string>{"pellwick://auth/confirm?next=/apps/\uFFFD\uFFFD"});
}

} // namespace
} // namespace pellwick::gtk
