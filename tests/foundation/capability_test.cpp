/*
 * Pins how a page's command is allowed or refused. A capability counts only if it covers the
 * calling page, and the command passes when a counting capability allows it and none denies it.
 * The helpers build capabilities that differ only in whether their URL pattern covers the one
 * fixed page, so a row's outcome depends on its permissions and that coverage. The pattern
 * matching is then tested alone.
 */
#include "config/app_config.h"
#include "shell/capability.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace pellwick {
namespace {

using shell::Capability;
using shell::PageCaller;

const PageCaller SITE_PAGE{"main", "https://app.example", "https://app.example/apps"};

// The pattern and the window label both fit SITE_PAGE, so these permissions apply to it.
Capability covering(std::vector<std::string> permissions) {
    return {"c", "", false, {"https://app.example/*"}, {"main"}, std::move(permissions)};
}
// Same window label as in covering, but another host, so the URL alone keeps these permissions
// from applying.
Capability elsewhere(std::vector<std::string> permissions) {
    return {"e", "", false, {"https://other.example/*"}, {"main"}, std::move(permissions)};
}

TEST(CheckCommand, AllowedByACoveringPermissionAndNotDenied) {
    struct Row {
        const char* what;
        std::vector<Capability> granted;
        const char* command;
        bool allowed;
    } rows[] = {
        {"the program's allow permission", {covering({"allow-set-unread"})}, "set_unread", true},
        {"its deny permission", {covering({"deny-set-unread"})}, "set_unread", false},
        {"deny wins over allow in one capability",
         {covering({"allow-set-unread", "deny-set-unread"})},
         "set_unread",
         false},
        {"deny wins over allow across capabilities",
         {covering({"allow-set-unread"}), covering({"deny-set-unread"})},
         "set_unread",
         false},
        {"a deny where the capability does not cover the page does not count",
         {covering({"allow-set-unread"}), elsewhere({"deny-set-unread"})},
         "set_unread",
         true},
        {"an allow where the capability does not cover the page does not count either",
         {elsewhere({"allow-set-unread"})},
         "set_unread",
         false},
        {"no capability at all", {}, "set_unread", false},
        {"a permission nobody defines", {covering({"allow-everything"})}, "set_unread", false},
        {"a permission allows only its own command",
         {covering({"allow-set-unread"})},
         "window:start_dragging",
         false},
        {"the built-in drag permission",
         {covering({"window:allow-start-dragging"})},
         "window:start_dragging",
         true},
        {"the built-in drag permission is not the maximise one",
         {covering({"window:allow-start-dragging"})},
         "window:toggle_maximize",
         false},
    };
    // The configuration defines only the set-unread pair of permissions; the window permissions in
    // the rows are known without an entry there.
    const config::Config config = config::make_config();
    for (const auto& row : rows)
        EXPECT_EQ(shell::check_command(row.granted, config, SITE_PAGE, row.command).has_value(),
                  row.allowed)
            << row.what;
}

TEST(UrlPattern, ExactOrAnyRestAfterTheStar) {
    struct Row {
        const char* pattern;
        const char* url;
        bool matches;
    } rows[] = {
        {"https://app.example/*", "https://app.example/", true},
        {"https://app.example/*", "https://app.example/apps?x#y", true},
        {"https://app.example/*", "https://app.example.evil/", false},
        {"https://app.example/*", "http://app.example/", false},
        // Without a star only the whole text matches.
        {"https://app.example/apps", "https://app.example/apps", true},
        {"https://app.example/apps", "https://app.example/apps/1", false},
    };
    for (const auto& row : rows)
        EXPECT_EQ(shell::url_pattern_matches(row.pattern, row.url), row.matches)
            << row.pattern << " ~ " << row.url;
}

} // namespace
} // namespace pellwick
