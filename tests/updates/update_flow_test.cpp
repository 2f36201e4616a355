// The checker against a fake update service and the fake dialogs, and once against the real
// service and a local HTTPS server.
#include "support/fake_shell.h"
#include "support/temp_dir.h"
#include "support/test_clock.h"
#include "updates/feed/rollout.h"
#include "updates/https_server.h"
#include "updates/update_flow.h"
#include "updates/update_service.h"

#include <condition_variable>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <thread>

namespace pellwick {
namespace {

using namespace std::chrono_literals;
using testing::FakeApp;
using testing::FakeDialogs;
using Clock = std::chrono::steady_clock;

const std::string FAILED = "Couldn\u2019t update Pellwick";
const std::string FAILED_TEXT =
    "Check your connection, and make sure the app is in its application folder.";
const std::string UP_TO_DATE = "You\u2019re up to date";

// What the fake service's updaters do, and what was asked of them.
struct Script {
    enum class Check { NoUpdate, Offer, Fail };
    bool make_fails = false;
    Check check = Check::NoUpdate;
    bool install_fails = false;
    std::chrono::milliseconds check_takes{0}; // of `clock`
    testing::TestClock clock;
    std::optional<std::string> notes;
    std::optional<double> rollout;
    // The download: these chunks of `total`; then, with `until_stopped`, it waits for the check
    // to stop it; then the installation is announced and `while_installing` runs.
    std::vector<uint64_t> chunks;
    std::optional<uint64_t> total;
    bool until_stopped = false;
    std::function<void()> while_installing;
    bool stopped = false;                   // the download ended because it was asked to
    std::optional<bool> went_on_to_install; // what `installing` answered
    bool given_callbacks = false;           // any progress callback was given

    std::mutex mutex;
    std::condition_variable changed;
    bool held = false; // check() waits while true
    int made = 0, checks = 0, installs = 0;
    std::vector<base::Clock::time_point> started, ended;

    void release() {
        std::lock_guard lock(mutex);
        held = false;
        changed.notify_all();
    }
    bool wait_for_checks(int n, std::chrono::milliseconds timeout = 30s) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, timeout, [&] { return checks >= n; });
    }
};

class FakeUpdater : public updates::Updater {
public:
    explicit FakeUpdater(std::shared_ptr<Script> script) : m_script(std::move(script)) {}
    updates::UpdateCheckResult check() override {
        std::unique_lock lock(m_script->mutex);
        ++m_script->checks;
        m_script->started.push_back(m_script->clock.now());
        m_script->changed.notify_all();
        m_script->changed.wait(lock, [&] { return !m_script->held; });
        lock.unlock();
        m_script->clock.advance(m_script->check_takes);
        lock.lock();
        m_script->ended.push_back(m_script->clock.now());
        m_script->changed.notify_all();
        switch (m_script->check) {
        case Script::Check::Fail:
            return shell::fail(shell::Error::network("unreachable"));
        case Script::Check::NoUpdate:
            return std::nullopt;
        case Script::Check::Offer:
            break;
        }
        updates::UpdateOffer offer;
        offer.notes = m_script->notes;
        offer.rollout_percent = m_script->rollout;
        offer.version = "0.3.0";
        offer.current_version = "0.2.0";
        offer.download_url = "https://user:secret@d.example/p.tar.gz?token=secret";
        return offer;
    }
    shell::Result<std::string> download_and_install(const updates::UpdateOffer& offer,
                                                    const updates::Progress& progress) override {
        m_script->given_callbacks = progress.received || progress.stop || progress.installing;
        for (uint64_t chunk : m_script->chunks) {
            if (progress.stop && progress.stop())
                return shell::fail(shell::Error::network("stopped"));
            if (progress.received)
                progress.received(chunk, m_script->total);
        }
        if (m_script->until_stopped) {
            auto limit = Clock::now() + 30s;
            while (!(progress.stop && progress.stop()) && Clock::now() < limit)
                std::this_thread::sleep_for(10ms);
            m_script->stopped = progress.stop && progress.stop();
            return shell::fail(shell::Error::network("stopped"));
        }
        if (progress.installing) {
            m_script->went_on_to_install = progress.installing();
            if (!*m_script->went_on_to_install)
                return shell::fail(shell::Error::network("stopped before installing"));
        }
        if (m_script->while_installing)
            m_script->while_installing();
        std::lock_guard lock(m_script->mutex);
        ++m_script->installs;
        if (m_script->install_fails)
            return shell::fail(shell::Error::io("cannot replace"));
        return offer.version;
    }

private:
    std::shared_ptr<Script> m_script;
};

class FakeUpdateService : public updates::UpdateService {
public:
    explicit FakeUpdateService(std::shared_ptr<Script> script) : m_script(std::move(script)) {}
    shell::Result<std::unique_ptr<updates::Updater>> make_updater() const override {
        std::lock_guard lock(m_script->mutex);
        ++m_script->made;
        if (m_script->make_fails)
            return shell::fail(shell::Error::not_found("no application folder"));
        return std::unique_ptr<updates::Updater>(std::make_unique<FakeUpdater>(m_script));
    }

private:
    std::shared_ptr<Script> m_script;
};

std::unique_ptr<FakeApp> make_app(std::unique_ptr<updates::UpdateService> service,
                                  bool with_main = true,
                                  config::Config config = config::make_config(),
                                  const std::filesystem::path& config_base = {}) {
    shell::Builder builder;
    builder.service(std::make_unique<FakeDialogs>()).service(std::move(service));
    builder.manage<Updates>();
    auto app = std::make_unique<FakeApp>(std::move(builder), std::move(config),
                                         std::make_unique<shell::MenuFactory>());
    app->config_base = config_base;
    EXPECT_TRUE(app->initialize());
    if (with_main) {
        shell::WindowSpec spec;
        spec.label = "main";
        EXPECT_TRUE(app->create_window(std::move(spec)));
    }
    return app;
}

struct Seen {
    std::string title, text;
    std::optional<std::string> confirm, cancel;
    bool attached;
    bool operator==(const Seen&) const = default;
};

std::vector<Seen> seen(FakeApp& app) {
    std::vector<Seen> out;
    auto main = app.window("main");
    for (const auto& s : app.service<FakeDialogs>().snapshot())
        out.push_back({s.dialog.title, s.dialog.text, s.dialog.confirm_label, s.dialog.cancel_label,
                       main && s.dialog.parent == main});
    return out;
}

Seen message(std::string title, std::string text, bool attached = true) {
    return {std::move(title), std::move(text), std::nullopt, std::nullopt, attached};
}
Seen ready(const std::string& version, bool attached = true) {
    return {"Update ready", "Pellwick " + version + " is installed. Restart to use it.", "Restart",
            "Later", attached};
}

TEST(Checker, AStagedReleaseReachesOnlyTheInstallationsItsShareIncludes) {
    struct Row {
        std::optional<double> percent;
        const char* bucket; // the installation's kept number, as the file holds it
        bool installed;
    } rows[] = {
        {10, "999\n", true},   {10, "1000\n", false},          {0, "0\n", false},
        {100, "9999\n", true}, {std::nullopt, "9999\n", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::to_string(row.percent.value_or(-1)) + " " + row.bucket);
        testing::TempDir home{"rollout"};
        const auto support = home.path() / config::make_config().bundle_identifier;
        std::filesystem::create_directories(support);
        std::ofstream(support / "rollout-bucket") << row.bucket;
        auto script = std::make_shared<Script>();
        script->check = Script::Check::Offer;
        script->rollout = row.percent;
        auto app = make_app(std::make_unique<FakeUpdateService>(script), true,
                            config::make_config(), home.path());
        ::testing::internal::CaptureStderr();
        run_check(*app, CheckMode::Manual);
        const std::string logged = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(seen(*app),
                  std::vector<Seen>{row.installed ? ready("0.3.0")
                                                  : message(UP_TO_DATE, "Pellwick 0.2.0 is the "
                                                                        "newest version.")});
        EXPECT_EQ(script->installs, row.installed ? 1 : 0);
        EXPECT_EQ(logged.find("not yet to this one") != std::string::npos, !row.installed)
            << logged;
        // The number is the installation's for good.
        std::ifstream kept(support / "rollout-bucket");
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), row.bucket);
    }
}

TEST(Rollout, AnInstallationDrawsItsNumberOnceAndKeepsIt) {
    testing::TempDir home{"bucket"};
    const auto support = home.path() / "support";
    const auto first = updates::installation_bucket(support);
    ASSERT_TRUE(first);
    EXPECT_LT(*first, updates::BUCKETS);
    EXPECT_EQ(updates::installation_bucket(support), first);
    // Anything else in its place is drawn afresh; without a folder there is none.
    for (const char* text : {"", "abc", "10000\n", "-1\n", "12 \n"}) {
        std::ofstream(support / "rollout-bucket") << text;
        auto drawn = updates::installation_bucket(support);
        ASSERT_TRUE(drawn) << text;
        EXPECT_EQ(updates::installation_bucket(support), drawn) << text;
    }
    EXPECT_EQ(updates::installation_bucket({}), std::nullopt);
    EXPECT_FALSE(updates::in_rollout(50, std::nullopt));
    EXPECT_TRUE(updates::in_rollout(100, std::nullopt));
    EXPECT_TRUE(updates::in_rollout(0.01, 0));
    EXPECT_FALSE(updates::in_rollout(0.01, 1));
}

TEST(Checker, EveryOutcomeInBothModes) {
    using C = Script::Check;
    struct Row {
        const char* what;
        bool make_fails;
        C check;
        bool install_fails;
        std::vector<Seen> manual, background;
        std::optional<std::string> installed;
        const char* logged; // standard error, in both modes
    } rows[] = {
        {"no updater",
         true,
         C::Offer,
         false,
         {message(FAILED, FAILED_TEXT)},
         {},
         std::nullopt,
         "Pellwick: update failed while preparing the update: no application folder\n"},
        {"check fails",
         false,
         C::Fail,
         false,
         {message(FAILED, FAILED_TEXT)},
         {},
         std::nullopt,
         "Pellwick: update failed while checking for an update: unreachable\n"},
        {"installation fails",
         false,
         C::Offer,
         true,
         {message(FAILED, FAILED_TEXT)},
         {},
         std::nullopt,
         "Pellwick: update failed while installing 0.3.0 from https://d.example/p.tar.gz?...: "
         "cannot replace\n"},
        {"installed", false, C::Offer, false, {ready("0.3.0")}, {ready("0.3.0")}, "0.3.0", ""},
        {"no update",
         false,
         C::NoUpdate,
         false,
         {message(UP_TO_DATE, "Pellwick 0.2.0 is the newest version.")},
         {},
         std::nullopt,
         ""},
    };
    for (const auto& row : rows) {
        for (CheckMode mode : {CheckMode::Manual, CheckMode::Background}) {
            SCOPED_TRACE(std::string(row.what) +
                         (mode == CheckMode::Manual ? ", manual" : ", background"));
            auto script = std::make_shared<Script>();
            script->make_fails = row.make_fails;
            script->check = row.check;
            script->install_fails = row.install_fails;
            auto app = make_app(std::make_unique<FakeUpdateService>(script));
            ::testing::internal::CaptureStderr();
            run_check(*app, mode);
            EXPECT_EQ(::testing::internal::GetCapturedStderr(), row.logged);
            EXPECT_EQ(seen(*app), mode == CheckMode::Manual ? row.manual : row.background);
            auto& updates = app->state<Updates>();
            EXPECT_FALSE(updates.check_running);
            EXPECT_EQ(updates.installed_version, row.installed);
            EXPECT_EQ(script->installs, row.check == C::Offer && !row.make_fails ? 1 : 0);
        }
    }
}

TEST(Checker, DialogsAreFreeStandingWithoutAMainWindow) {
    auto script = std::make_shared<Script>();
    script->check = Script::Check::Offer;
    auto app = make_app(std::make_unique<FakeUpdateService>(script), /*with_main=*/false);
    run_check(*app, CheckMode::Manual);
    run_check(*app, CheckMode::Manual);
    EXPECT_EQ(seen(*app), (std::vector<Seen>{ready("0.3.0", false), ready("0.3.0", false)}));
    for (const auto& s : app->service<FakeDialogs>().snapshot())
        EXPECT_EQ(s.dialog.parent, nullptr);
}

TEST(Checker, TwoQuickMenuChecks) {
    auto script = std::make_shared<Script>();
    script->held = true;
    auto app = make_app(std::make_unique<FakeUpdateService>(script));
    auto& dialogs = app->service<FakeDialogs>();
    check_now(*app); // returns at once, although its check is held
    ASSERT_TRUE(script->wait_for_checks(1));
    check_now(*app);
    ASSERT_TRUE(dialogs.wait_for(1));
    EXPECT_EQ(seen(*app),
              std::vector<Seen>{message("Already checking for updates", "Try again in a minute.")});
    EXPECT_TRUE(app->state<Updates>().check_running);
    script->release();
    ASSERT_TRUE(dialogs.wait_for(2));
    EXPECT_EQ(seen(*app)[1], message(UP_TO_DATE, "Pellwick 0.2.0 is the newest version."));
    EXPECT_EQ(script->checks, 1);
    EXPECT_FALSE(app->state<Updates>().check_running);
}

TEST(Checker, AMenuCheckDuringABackgroundInstallationIsTurnedAwayThenSeesUpdateReady) {
    auto script = std::make_shared<Script>();
    script->check = Script::Check::Offer;
    script->held = true;
    auto app = make_app(std::make_unique<FakeUpdateService>(script));
    std::thread background([&] { run_check(*app, CheckMode::Background); });
    ASSERT_TRUE(script->wait_for_checks(1));
    run_check(*app, CheckMode::Manual);
    script->release();
    background.join();
    EXPECT_EQ(seen(*app),
              (std::vector<Seen>{message("Already checking for updates", "Try again in a minute."),
                                 ready("0.3.0")}));
}

TEST(Checker, AfterAnInstallationChecksContactNoServer) {
    auto script = std::make_shared<Script>();
    script->check = Script::Check::Offer;
    auto app = make_app(std::make_unique<FakeUpdateService>(script));
    run_check(*app, CheckMode::Background);
    ASSERT_EQ(seen(*app), std::vector<Seen>{ready("0.3.0")});
    // "Later".
    app->service<FakeDialogs>().snapshot()[0].answered(false);
    run_check(*app, CheckMode::Background);
    run_check(*app, CheckMode::Manual);
    EXPECT_EQ(seen(*app), (std::vector<Seen>{ready("0.3.0"), ready("0.3.0")}));
    EXPECT_EQ(script->made, 1);
    EXPECT_EQ(script->checks, 1);
    EXPECT_FALSE(app->state<Updates>().check_running);
    // A later installation in the same process (a check that started before) replaces the text.
    {
        std::lock_guard lock(app->state<Updates>().mutex);
        app->state<Updates>().installed_version = "0.4.0";
    }
    run_check(*app, CheckMode::Manual);
    EXPECT_EQ(seen(*app).back(), ready("0.4.0"));
}

Seen ready_with_notes(const std::string& version, const std::string& notes) {
    Seen shown = ready(version);
    shown.text += "\n\n" + notes;
    return shown;
}

bool eventually(const std::function<bool()>& condition) {
    for (auto limit = Clock::now() + 30s; Clock::now() < limit; std::this_thread::sleep_for(10ms))
        if (condition())
            return true;
    return condition();
}

TEST(CheckerProgress, AManualInstallationShowsItsDownloadThenItsInstallingThenUpdateReady) {
    auto script = std::make_shared<Script>();
    script->check = Script::Check::Offer;
    script->notes = "Faster start\n\u202Eevil <b>x</b>\x1b";
    script->chunks = {1'000'000, 2'000'000};
    script->total = 45'600'000;
    FakeApp* running = nullptr;
    // Cancel once the installation has begun is refused: the dialog stays and the update ends.
    script->while_installing = [&] {
        running->service<FakeDialogs>().progress_snapshot()[0].cancel();
    };
    auto app = make_app(std::make_unique<FakeUpdateService>(script));
    running = app.get();
    run_check(*app, CheckMode::Manual);

    auto shown = app->service<FakeDialogs>().progress_snapshot();
    ASSERT_EQ(shown.size(), 1u);
    const auto& progress = shown[0];
    EXPECT_EQ(progress.dialog.title, "Updating Pellwick");
    EXPECT_EQ(progress.dialog.cancel_label, "Cancel");
    EXPECT_EQ(progress.dialog.parent, app->window("main"));
    EXPECT_EQ(progress.dialog.view.text, "Downloading Pellwick 0.3.0\u2026");
    EXPECT_FALSE(progress.dialog.view.fraction); // pulses until the first chunk
    EXPECT_TRUE(progress.dialog.view.cancellable);
    ASSERT_GE(progress.updates.size(), 2u);
    EXPECT_EQ(progress.updates.front().text, "Downloading Pellwick 0.3.0\u2026");
    EXPECT_EQ(progress.updates.front().detail, "1.0 MB of 45.6 MB");
    EXPECT_EQ(progress.updates.back().text, "Installing Pellwick 0.3.0\u2026");
    EXPECT_FALSE(progress.updates.back().cancellable);
    EXPECT_TRUE(progress.closed);
    EXPECT_EQ(script->went_on_to_install, true);
    EXPECT_EQ(script->installs, 1);

    const Seen with_notes = ready_with_notes("0.3.0", "Faster start\nevil <b>x</b>");
    EXPECT_EQ(seen(*app), std::vector<Seen>{with_notes});
    // Asked again before the restart, it says the same.
    run_check(*app, CheckMode::Manual);
    EXPECT_EQ(seen(*app), (std::vector<Seen>{with_notes, with_notes}));
}

TEST(CheckerProgress, AFastDownloadUpdatesTheDialogAFewTimesNotPerChunk) {
    auto script = std::make_shared<Script>();
    script->check = Script::Check::Offer;
    script->chunks.assign(2000, 16'384);
    script->total = 2000 * 16'384;
    auto app = make_app(std::make_unique<FakeUpdateService>(script));
    run_check(*app, CheckMode::Manual);
    auto shown = app->service<FakeDialogs>().progress_snapshot();
    ASSERT_EQ(shown.size(), 1u);
    // At most one per tenth of a second, and the installing step.
    EXPECT_GE(shown[0].updates.size(), 2u);
    EXPECT_LT(shown[0].updates.size(), 50u);
}

TEST(CheckerProgress, CancelStopsTheDownloadLeavesEverythingAndTheNextCheckRuns) {
    auto script = std::make_shared<Script>();
    script->check = Script::Check::Offer;
    script->chunks = {4096};
    script->total = 1'000'000;
    script->until_stopped = true;
    auto app = make_app(std::make_unique<FakeUpdateService>(script));
    auto& dialogs = app->service<FakeDialogs>();
    auto& updates = app->state<Updates>();
    ::testing::internal::CaptureStderr();
    check_now(*app);
    ASSERT_TRUE(dialogs.wait_for_progress(1));
    ASSERT_TRUE(eventually([&] { return !dialogs.progress_snapshot()[0].updates.empty(); }));
    dialogs.progress_snapshot()[0].cancel();
    EXPECT_TRUE(dialogs.progress_snapshot()[0].closed); // at once
    ASSERT_TRUE(eventually([&] { return !updates.check_running; }));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Pellwick: the update to 0.3.0 was cancelled\n");
    EXPECT_TRUE(script->stopped);
    EXPECT_EQ(script->installs, 0);
    EXPECT_FALSE(updates.installed_version);
    std::this_thread::sleep_for(200ms); // nothing comes after
    EXPECT_TRUE(seen(*app).empty());

    script->until_stopped = false;
    run_check(*app, CheckMode::Manual);
    EXPECT_EQ(script->checks, 2);
    EXPECT_EQ(seen(*app), std::vector<Seen>{ready("0.3.0")});
}

TEST(CheckerProgress, ABackgroundInstallationShowsNoProgressButTheNotes) {
    auto script = std::make_shared<Script>();
    script->check = Script::Check::Offer;
    script->notes = "Faster start";
    script->chunks = {1000, 1000};
    script->total = 2000;
    auto app = make_app(std::make_unique<FakeUpdateService>(script));
    run_check(*app, CheckMode::Background);
    EXPECT_TRUE(app->service<FakeDialogs>().progress_snapshot().empty());
    EXPECT_FALSE(script->given_callbacks);
    EXPECT_EQ(seen(*app), std::vector<Seen>{ready_with_notes("0.3.0", "Faster start")});
}

TEST(CheckerDeathTest, RestartRestartsTheApplication) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto script = std::make_shared<Script>();
    script->check = Script::Check::Offer;
    auto app = make_app(std::make_unique<FakeUpdateService>(script));
    run_check(*app, CheckMode::Manual);
    auto shown = app->service<FakeDialogs>().snapshot();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_DEATH(shown[0].answered(true), "FakeApp::restart called");
}

TEST(Checker, BackgroundChecksSleepFromTheEndOfOneToTheStartOfTheNext) {
    auto script = std::make_shared<Script>();
    script->check_takes = 300ms;
    auto app = make_app(std::make_unique<FakeUpdateService>(script));
    auto& clock = script->clock;
    const auto started = clock.now();
    start_background_checker(*app, {.first = 200ms, .period = 400ms, .clock = &clock});
    // The clock moves on in steps of 10 ms, each while the checker sleeps on it; a check moves it
    // by its own length.
    auto run_until = [&](const std::function<bool()>& enough) {
        for (auto limit = Clock::now() + 30s; Clock::now() < limit;) {
            {
                std::lock_guard lock(script->mutex);
                if (enough())
                    return true;
            }
            if (clock.waiting() > 0)
                clock.advance(10ms);
            std::this_thread::sleep_for(1ms);
        }
        return false;
    };
    ASSERT_TRUE(run_until([&] { return script->ended.size() >= 3; }));
    std::vector<base::Clock::time_point> starts, ends;
    {
        std::lock_guard lock(script->mutex);
        starts = script->started;
        ends = script->ended;
    }
    EXPECT_GE(starts[0] - started, 200ms);
    for (size_t i = 1; i < starts.size(); ++i)
        EXPECT_GE(starts[i] - ends[i - 1], 400ms) << i;
    EXPECT_TRUE(seen(*app).empty()); // background checks without an update say nothing

    // Into its 400 ms sleep; the state going away wakes it and it ends without another check.
    ASSERT_TRUE(run_until([&] { return clock.waiting() > 0; }));
    clock.advance(100ms);
    app.reset();
    ASSERT_TRUE(run_until([&] { return clock.waiting() == 0; }));
    clock.advance(800ms);
    std::lock_guard lock(script->mutex);
    EXPECT_EQ(script->checks, 3);
}

// The real update service, over HTTPS, with the client's test-only options.
class CheckerOverHttps : public ::testing::Test {
protected:
    void SetUp() override {
        ca = testing::make_test_ca(temp.path());
        server = std::make_unique<testing::HttpsServer>(ca);
        server->routes().Get(
            "/none", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
        server->routes().Get("/offer", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(R"({"version":"0.3.0","url":"https://localhost:1/p","signature":"s"})",
                            "application/json");
        });
        // "No update", a byte every 100 ms.
        server->routes().Get(
            "/crawl",
            testing::paced(R"({"version":"0.2.0","url":"https://localhost:1/p","signature":"s"})",
                           1, 100ms));
        // A release uploaded for another platform only, and one whose entry here is broken.
        const std::string here = updates::Platform::running().keys()[0];
        for (auto [path, body] :
             {std::pair<std::string, std::string>{
                  "/elsewhere", R"({"version":"0.3.0","platforms":{"darwin-x86_64-app":)"
                                R"({"url":"https://localhost:1/p","signature":"s"}}})"},
              {"/unsigned-entry", R"({"version":"0.3.0","platforms":{")" + here +
                                      R"(":{"url":"https://localhost:1/p"}}})"}})
            server->routes().Get(path, [body](const httplib::Request&, httplib::Response& res) {
                res.set_content(body, "application/json");
            });
        server->start();
    }
    std::unique_ptr<FakeApp> app_for(std::vector<std::string> endpoints) {
        config::Config config = config::make_config();
        config.updates.endpoints = std::move(endpoints);
        auto app = make_app(std::make_unique<updates::UpdateService>(), true, std::move(config));
        app->service<updates::UpdateService>().override_http_for_testing(
            {.extra_ca_file = ca.ca_cert,
             .stall_timeout = 1500ms,
             .low_speed_limit = 1024,
             .low_speed_window = 1s});
        return app;
    }
    testing::TempDir temp{"checker"};
    testing::TestCa ca;
    std::unique_ptr<testing::HttpsServer> server;
};

TEST_F(CheckerOverHttps, AStalledServerIsAbandonedAndTheNextCheckRuns) {
    testing::SilentServer silent;
    auto app = app_for({silent.url("/latest.json"), server->url("/none")});
    auto& dialogs = app->service<FakeDialogs>();
    check_now(*app);
    ASSERT_TRUE(dialogs.wait_for(1));
    check_now(*app);
    ASSERT_TRUE(dialogs.wait_for(2));
    auto up_to_date = message(UP_TO_DATE, "Pellwick 0.2.0 is the newest version.");
    EXPECT_EQ(seen(*app), (std::vector<Seen>{up_to_date, up_to_date}));
    EXPECT_EQ(silent.connections(), 2);
}

TEST_F(CheckerOverHttps, ACrawlingServerEndsTheCheckWithItsReasonLogged) {
    auto app = app_for({server->url("/crawl")});
    ::testing::internal::CaptureStderr();
    run_check(*app, CheckMode::Manual);
    std::string logged = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(seen(*app), std::vector<Seen>{message(FAILED, FAILED_TEXT)});
    EXPECT_NE(logged.find("checking for an update: " + server->url("/crawl") + ": "),
              std::string::npos)
        << logged;
    EXPECT_NE(logged.find("too slow"), std::string::npos) << logged;
    EXPECT_FALSE(app->state<Updates>().check_running);
}

TEST_F(CheckerOverHttps, AReleaseWithoutThisPlatformsPackageIsNoUpdateAndABrokenEntryAFailure) {
    const std::string here = updates::Platform::running().keys()[0];
    struct Row {
        const char* path;
        Seen shown;
        std::string logged; // after the manifest's URL
    } rows[] = {
        {"/elsewhere", message(UP_TO_DATE, "Pellwick 0.2.0 is the newest version."),
         ": the release 0.3.0 has no package for " + here + " yet\n"},
        {"/unsigned-entry", message(FAILED, FAILED_TEXT), ": "},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.path);
        auto app = app_for({server->url(row.path)});
        ::testing::internal::CaptureStderr();
        run_check(*app, CheckMode::Manual);
        const std::string logged = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(seen(*app), std::vector<Seen>{row.shown});
        const std::string step = row.shown.title == UP_TO_DATE
                                     ? "Pellwick: no update: "
                                     : "Pellwick: update failed while checking for an update: ";
        EXPECT_TRUE(logged.starts_with(step + server->url(row.path) + row.logged)) << logged;
        EXPECT_FALSE(app->state<Updates>().check_running);
    }
}

TEST_F(CheckerOverHttps, WithoutAnInstallerADueUpdateFails) {
    auto app = app_for({server->url("/offer")});
    run_check(*app, CheckMode::Manual);
    EXPECT_EQ(seen(*app), std::vector<Seen>{message(FAILED, FAILED_TEXT)});
    EXPECT_FALSE(app->state<Updates>().installed_version);
}

} // namespace
} // namespace pellwick
