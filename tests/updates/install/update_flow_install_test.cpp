// A check from the menu with the real update service and the package installer, against a local
// HTTPS server: the folder is replaced and "Update ready" shown, or the check fails and the old
// folder stays.
#include "support/fake_shell.h"
#include "support/temp_dir.h"
#include "updates/folder/installed_folder.h"
#include "updates/https_server.h"
#include "updates/install/download_installer.h"
#include "updates/package_builder.h"
#include "updates/restart/rollback.h"
#include "updates/signing.h"
#include "updates/update_flow.h"
#include "updates/update_service.h"

#include <atomic>
#include <cerrno>
#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace pellwick {
namespace {

namespace fs = std::filesystem;
using namespace pellwick::testing;

// The marker file lets the installer treat the folder as the program's own. The last test deletes
// it, and its check then fails before any package is fetched.
const std::map<std::string, std::string> OLD_FILES = {
    {"pellwick", "old program"}, {".pellwick-folder", updates::folder_marker_text()}};
// "lib/web.so" has no counterpart in the old folder, so a finished update must also have created a
// directory.
const std::map<std::string, std::string> NEW_FILES = {{"pellwick", "new program"},
                                                      {"lib/web.so", "new library"}};

// The fixture's member order matters. The certificate authority and the key are made from paths
// inside m_temp, and m_server is built from m_ca. Being last, m_server is destroyed first, while
// the counters and m_ca that its handlers and setup refer to still exist.
class CheckerInstalls : public ::testing::Test {
protected:
    void SetUp() override {
        write_folder(folder(), OLD_FILES);
        fs::create_directories(m_temp.path() / "tmp");
        m_old = folder_manifest(folder());
        fs::path package = m_temp.path() / "pellwick-0.3.0.tar.gz";
        write_bytes(package, make_package("pellwick-0.3.0", NEW_FILES));
        // The signature covers the same bytes that are served below, and its text names the
        // version that the manifest announces, 0.3.0.
        const std::string signature = m_key.sign(package, "timestamp:1\tversion:0.3.0");
        // The handlers run after SetUp has returned, so they capture the body and the signature by
        // value.
        const std::string body = read_file(package);
        m_server.routes().Get("/p.tar.gz",
                              [this, body](const httplib::Request&, httplib::Response& res) {
                                  ++m_package_requests;
                                  res.set_content(body, "application/octet-stream");
                              });
        m_server.routes().Get(
            "/latest.json", [this, signature](const httplib::Request&, httplib::Response& res) {
                ++m_manifest_requests;
                // The manifest is built for each request, so the server's URL is asked for only
                // once the server is running. The platform key comes from the running machine,
                // which makes the entry match wherever the test runs.
                nlohmann::json manifest = {
                    {"version", "0.3.0"},
                    {"platforms",
                     {{updates::Platform::running().keys()[0],
                       {{"url", m_server.url("/p.tar.gz")}, {"signature", signature}}}}}};
                res.set_content(manifest.dump(), "application/json");
            });
        m_server.start();
        options.install.temp_dir = m_temp.path() / "tmp";
        // The packages' programs are files, not programs that could start: the start check is
        // tested on its own and, with real releases, end to end.
        options.install.start_check = [](const fs::path&, std::string_view) {
            // A default Status counts as success, so the installation goes on past the start
            // check.
            return shell::Status{};
        };
    }

    fs::path folder() const { return m_temp.path() / "apps" / "Pellwick"; }

    // `config_base` stands for the user configuration folder; none when empty.
    std::unique_ptr<FakeApp> make_app(const fs::path& config_base = {}) {
        // The app trusts only what this fixture signs: both the endpoint and the public key are
        // replaced before the app is built.
        config::Config config = config::make_config();
        config.updates.endpoints = {m_server.url("/latest.json")};
        config.updates.pubkey = m_key.pubkey_text();
        shell::Builder builder;
        // FakeDialogs records what would be shown, and seen() reads it back. A test that changes
        // `options` must do so before make_app passes them to the factory here.
        builder.service(std::make_unique<FakeDialogs>())
            .service(std::make_unique<updates::UpdateService>(
                updates::package_installer_factory(folder() / "pellwick", options)));
        builder.manage<Updates>();
        auto app = std::make_unique<FakeApp>(std::move(builder), std::move(config),
                                             std::make_unique<shell::MenuFactory>());
        app->config_base = config_base;
        // EXPECT rather than ASSERT, because ASSERT returns without a value and this function has
        // to return the app.
        EXPECT_TRUE(app->initialize());
        // The server's certificate comes from the test's own authority, which the HTTP client has
        // to be given before the first check connects.
        app->service<updates::UpdateService>().override_http_for_testing(
            {.extra_ca_file = m_ca.ca_cert});
        return app;
    }

    static std::vector<std::pair<std::string, std::string>> seen(FakeApp& app) {
        std::vector<std::pair<std::string, std::string>> out;
        for (auto& shown : app.service<FakeDialogs>().snapshot())
            out.emplace_back(shown.dialog.title, shown.dialog.text);
        return out;
    }

    updates::PackageInstallerOptions options;
    std::map<std::string, std::string> m_old;
    // The server's handlers count on its own threads while the test body reads, hence the atomics.
    std::atomic<int> m_manifest_requests = 0;
    std::atomic<int> m_package_requests = 0;
    TempDir m_temp{"checker-install"};
    TestCa m_ca = make_test_ca(m_temp.path() / "ca");
    SigningKey m_key{m_temp.path() / "key"};
    HttpsServer m_server{m_ca};
};

TEST_F(CheckerInstalls, AMenuCheckReplacesTheFolderAndShowsUpdateReady) {
    auto app = make_app();
    run_check(*app, CheckMode::Manual);
    EXPECT_EQ(seen(*app),
              (std::vector<std::pair<std::string, std::string>>{
                  {"Update ready", "Pellwick 0.3.0 is installed. Restart to use it."}}));
    EXPECT_EQ(app->state<Updates>().installed_version, "0.3.0");
    EXPECT_EQ(read_file(folder() / "pellwick"), "new program");
    EXPECT_EQ(read_file(folder() / "lib/web.so"), "new library");
    // Neither the download nor the unpacked files may be left in the temporary folder after a
    // successful update.
    EXPECT_TRUE(names_in(m_temp.path() / "tmp").empty());
}

TEST_F(CheckerInstalls, TheReplacedFolderIsKeptAndAVersionPutBackIsNeverInstalledAgain) {
    auto app = make_app(m_temp.path() / "config");
    // The configuration folder is dereferenced, so this test has to pass a base to make_app; the
    // default gives none.
    const fs::path support = *app->config_dir();
    run_check(*app, CheckMode::Manual);
    ASSERT_EQ(read_file(folder() / "pellwick"), "new program");
    const fs::path kept = m_temp.path() / "apps" / "Pellwick (previous version)";
    EXPECT_EQ(folder_manifest(kept), m_old);
    // The record names the installed path, the kept path, the version just installed and the
    // version it replaced, in that order.
    EXPECT_EQ(updates::read_kept_record(support),
              (updates::KeptFolder{folder(), kept, "0.3.0", app->config().version}));

    // Put back: neither check installs it again; only the menu check says so.
    ASSERT_TRUE(updates::roll_back(*updates::read_kept_record(support), support));
    ASSERT_EQ(folder_manifest(folder()), m_old);
    // Each mode gets a new app on the same configuration base, as after a restart. The server
    // still offers 0.3.0, so only what the roll-back left on disk can hold the installation back.
    for (auto mode : {CheckMode::Background, CheckMode::Manual}) {
        auto again = make_app(app->config_base);
        run_check(*again, mode);
        EXPECT_EQ(folder_manifest(folder()), m_old);
        EXPECT_FALSE(again->state<Updates>().installed_version);
        auto dialogs = seen(*again);
        if (mode == CheckMode::Manual) {
            // This stops the test before dialogs[0] is read from an empty list.
            ASSERT_EQ(dialogs.size(), 1u);
            EXPECT_EQ(dialogs[0].first, "Couldn\u2019t update Pellwick");
        } else {
            EXPECT_TRUE(dialogs.empty());
        }
    }
}

TEST_F(CheckerInstalls, ARefusedAuthorisationFailsTheCheckAndKeepsTheOldFolder) {
    TempDir tools("checker-pkexec");
    fs::path pkexec = tools.path() / "pkexec";
    // The script stands for pkexec when authorisation is refused: a message on standard error and
    // exit status 127.
    std::ofstream(pkexec) << "#!/bin/sh\necho 'Not authorized' >&2\nexit 127\n";
    fs::permissions(pkexec, fs::perms::owner_all);
    options.install.pkexec = pkexec;
    // A swap that fails with EACCES sends the installer to pkexec, whatever rights the user
    // running the test has.
    options.install.swap = [](const fs::path&, const fs::path&) { return EACCES; };
    auto app = make_app();
    run_check(*app, CheckMode::Manual);
    EXPECT_EQ(seen(*app),
              (std::vector<std::pair<std::string, std::string>>{
                  {"Couldn\u2019t update Pellwick",
                   "Check your connection, and make sure the app is in its application folder."}}));
    EXPECT_FALSE(app->state<Updates>().installed_version);
    EXPECT_EQ(folder_manifest(folder()), m_old);
    EXPECT_TRUE(names_in(m_temp.path() / "tmp").empty());
}

TEST_F(CheckerInstalls, AFolderThatIsNotTheProgramsOwnFailsTheCheckBeforeThePackageIsFetched) {
    // The program copied into a folder of the user's: nothing there may be replaced.
    fs::remove(folder() / ".pellwick-folder");
    // write_folder adds to what is there, so the folder now holds the program beside the user's
    // files.
    write_folder(folder(), {{"my-script", "#!/bin/sh"}, {"notes.txt", "mine"}});
    // m_old was taken in SetUp and no longer describes this folder, so a new manifest is needed.
    const auto before = folder_manifest(folder());
    auto app = make_app();
    run_check(*app, CheckMode::Manual);
    EXPECT_EQ(seen(*app),
              (std::vector<std::pair<std::string, std::string>>{
                  {"Couldn\u2019t update Pellwick",
                   "Check your connection, and make sure the app is in its application folder."}}));
    // One manifest request and no package request show that the refusal comes after the update is
    // found but before its download.
    EXPECT_EQ(m_manifest_requests, 1);
    EXPECT_EQ(m_package_requests, 0);
    EXPECT_EQ(folder_manifest(folder()), before);
    EXPECT_TRUE(names_in(m_temp.path() / "tmp").empty());
}

} // namespace
} // namespace pellwick
