/*
 * Runs the self-check against scripted steps and compares what it prints, what it reports as an
 * error and the status it returns, then checks which command lines select it. FakeSteps stands in
 * for the modules and the display: a row sets what fails, run_self_check drives the steps, and two
 * callbacks collect the output and error lines as text. The remaining tests use the real build
 * configuration and a temporary folder, to tie the reported facts to the build and the code source
 * to a marker file.
 */
#include "config/build_settings.h"
#include "main/arguments.h"
#include "main/self_check.h"
#include "site/site.h"
#include "support/temp_dir.h"
#include "updates/folder/installed_folder.h"

#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

namespace pellwick {
namespace {

using Lines = std::vector<std::string>;

// Steps that hold or fail as a row says, and record which ran.
struct FakeSteps final : SelfCheckSteps {
    std::string failing; // the step that fails, by its line's name
    bool display = true;
    Lines ran;
    // Empty until the engine step is called, so comparing it with an expected value also proves
    // that the step ran.
    std::optional<CodeSource> source;

    // The name is matched against the failing one, and an empty failing matches no step. A failure
    // carries the name in its message, so "web-engine" ends up in the error line as "web-engine
    // failed: web-engine broke".
    shell::Status step(const std::string& name) {
        ran.push_back(name);
        if (name == failing)
            return shell::fail(shell::Error::platform(name + " broke"));
        return {};
    }
    shell::Status load_update_engine(CodeSource s) override {
        source = s;
        return step("update-engine");
    }
    shell::Status load_web_extension(CodeSource) override { return step("web-extension"); }
    // Answers a plain bool because a missing display is no failure: the check goes on, prints the
    // skipped lines and still returns 0.
    bool open_display() override {
        ran.push_back("toolkit");
        return display;
    }
    shell::Status start_web_engine() override { return step("web-engine"); }
    shell::Status load_start_page(std::string_view uri) override {
        EXPECT_EQ(uri, "app://pellwick/index.html");
        return step("start-page");
    }
};

const SelfCheckFacts FACTS{"1.2.3", "linux-x86_64-folder", "com.example.app",
                           "https://app.example.com", "https://example.com/latest.json"};
// The expected print of FACTS: a fixed label, a space and the value, in the order of the fields. A
// new fact needs a line here as well as a value above.
const Lines FACT_LINES{"version 1.2.3", "platform linux-x86_64-folder",
                       "application-id com.example.app", "site-origin https://app.example.com",
                       "update-endpoint https://example.com/latest.json"};

TEST(SelfCheck, ReportsTheFactsThenEachStepAndStopsAtTheFirstFailure) {
    struct Row {
        const char* comment;
        std::string failing;
        bool display;
        Lines steps; // the lines after the facts
        int status;
        std::string error;
    };
    const Row rows[] = {
        {"every step holds",
         "",
         true,
         {"update-engine loaded", "web-extension loaded", "toolkit started", "web-engine started",
          "start-page loaded"},
         0,
         ""},
        {"no display: what needs the toolkit is skipped, the rest still checked",
         "",
         false,
         {"update-engine loaded", "web-extension loaded", "toolkit skipped (no display)",
          "web-engine skipped (no display)", "start-page skipped (no display)"},
         0,
         ""},
        {"no display does not hide a missing module",
         "web-extension",
         false,
         {"update-engine loaded"},
         1,
         "pellwick --self-check: web-extension failed: web-extension broke"},
        {"the engine module",
         "update-engine",
         true,
         {},
         1,
         "pellwick --self-check: update-engine failed: update-engine broke"},
        {"the web engine",
         "web-engine",
         true,
         {"update-engine loaded", "web-extension loaded", "toolkit started"},
         1,
         "pellwick --self-check: web-engine failed: web-engine broke"},
        {"the start page",
         "start-page",
         true,
         {"update-engine loaded", "web-extension loaded", "toolkit started", "web-engine started"},
         1,
         "pellwick --self-check: start-page failed: start-page broke"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.comment);
        FakeSteps steps;
        steps.failing = row.failing;
        steps.display = row.display;
        // The callbacks copy each line into a string, since a string_view need not outlive the
        // call that passes it.
        Lines out, err;
        int status = run_self_check(
            steps, FACTS, CodeSource::OwnFolderOnly,
            [&](std::string_view line) { out.emplace_back(line); },
            [&](std::string_view line) { err.emplace_back(line); });
        // The facts are expected in every row, even when the first step fails: the "update-engine"
        // row wants these five lines, nothing after them, and status 1.
        Lines expected = FACT_LINES;
        expected.insert(expected.end(), row.steps.begin(), row.steps.end());
        EXPECT_EQ(out, expected);
        EXPECT_EQ(status, row.status);
        // An empty error in the row means that no error line came at all, which differs from one
        // empty line.
        EXPECT_EQ(err, row.error.empty() ? Lines{} : Lines{row.error});
        // Holds for the row whose engine step fails too, because the fake stores the source before
        // it answers.
        EXPECT_EQ(steps.source, CodeSource::OwnFolderOnly);
    }
}

TEST(SelfCheck, OnlyTheOneFlagAloneSelectsIt) {
    // The vector has no null pointer after its last argument, unlike a real argv, so the functions
    // must go by the count they are given.
    struct Row {
        std::vector<const char*> argv;
        bool wanted;
    };
    const Row rows[] = {
        {{"pellwick", "--self-check"}, true},
        {{"pellwick"}, false},
        {{"pellwick", "pellwick://auth/confirm?token=abcdefghij0123456789"}, false},
        {{"pellwick", "--self-check", "extra"}, false},
        {{"pellwick", "--self-check=1"}, false},
    };
    for (const auto& row : rows)
        EXPECT_EQ(wants_self_check(int(row.argv.size()), row.argv.data()), row.wanted)
            << row.argv.size() << " " << row.argv.back();
}

TEST(VersionFlag, OnlyTheFlagAloneSelectsItAndItNamesTheVersionEverythingElseReports) {
    struct Row {
        std::vector<const char*> argv;
        bool wanted;
    };
    const Row rows[] = {
        {{"pellwick", "--version"}, true},
        {{"pellwick"}, false},
        {{"pellwick", "--self-check"}, false},
        {{"pellwick", "--version", "--self-check"}, false},
        {{"pellwick", "pellwick://auth/confirm?token=--version"}, false},
    };
    for (const auto& row : rows)
        EXPECT_EQ(wants_version(int(row.argv.size()), row.argv.data()), row.wanted)
            << row.argv.size() << " " << row.argv.back();
    // Built from the same constant as the build settings, so a new version number needs no change
    // here.
    EXPECT_EQ(version_text(), "Pellwick " + std::string(build_settings::VERSION));
}

TEST(SelfCheck, TheFactsAreTheBuildsAndAnApplicationFolderMustHoldItsOwnCode) {
    const config::Config config = config::make_config();
    const SelfCheckFacts facts = self_check_facts(config, Site::resolve());
    EXPECT_EQ(facts.version, config.version);
    EXPECT_EQ(facts.platform, "linux-x86_64-folder");
    EXPECT_EQ(facts.application_id, config.bundle_identifier);
    EXPECT_EQ(facts.site_origin, Site::resolve().origin_text());
    // With no endpoint configured, at(0) throws and the test fails instead of reading past the
    // end.
    EXPECT_EQ(facts.update_endpoint, config.updates.endpoints.at(0));

    testing::TempDir folder("self-check");
    // The answer depends on the folder beside the program's path; the test itself never puts a
    // program there.
    EXPECT_EQ(code_source(folder.path() / "pellwick"), CodeSource::BuildTreeAllowed);
    // The stream is a temporary, closed at the end of this statement, so the marker's text is in
    // the file before code_source looks for it.
    std::ofstream(folder.path() / std::string(updates::FOLDER_MARKER))
        << updates::folder_marker_text();
    EXPECT_EQ(code_source(folder.path() / "pellwick"), CodeSource::OwnFolderOnly);
}

} // namespace
} // namespace pellwick
