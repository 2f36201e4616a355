// The platform services against the desktop's real interfaces (a private session bus with a
// notification server and a file manager of the test's own, GIO's default handlers), and the
// system's request to terminate.
#include "alerts/alerts.h"
#include "config/build_settings.h"
#include "environment.h"
#include "harness.h"
#include "shell/dialogs.h"
#include "shell/gtk/gobject_ptr.h"
#include "shell/notifier.h"
#include "shell/opener.h"

#include <csignal>
#include <fstream>
#include <gtest/gtest.h>

namespace pellwick::itest {
namespace {

const std::string SITE = "http://localhost:3100";

TEST(Services, ANewAlertWhileTheWindowIsAwayIsNotified) {
    FakeDesktop desktop;
    SiteServer site;
    site.routes().Get("/login", status(200));
    site.routes().Get("/apps", html("<!DOCTYPE html><title>Apps</title>"));
    site.start();
    Program program;
    program.run([&] {
        ASSERT_TRUE(program.showing(SITE + "/apps"));
        auto report = [&](int id, const std::string& title) {
            return program.js("return await window.__PELLWICK__.invoke('set_unread', {count: 2,"
                              "latest: {id: " +
                              std::to_string(id) + ", title: " + nlohmann::json(title).dump() +
                              ", body: 'line\\nbreak'}})"
                              ".then(() => 'ok', (e) => e.message);");
        };
        EXPECT_EQ(report(1, "baseline"), "ok"); // the first report only sets the baseline
        ASSERT_TRUE(program.window()->hide());
        EXPECT_EQ(report(2, "Rank changed"), "ok");
        ASSERT_TRUE(eventually([&] { return !desktop.notifications().empty(); }));
        auto posted = desktop.notifications();
        ASSERT_EQ(posted.size(), 1u);
        EXPECT_EQ(posted[0].app_name, "Pellwick");
        EXPECT_EQ(posted[0].title, "Rank changed");
        EXPECT_EQ(posted[0].body, "linebreak");
        EXPECT_EQ(posted[0].desktop_entry, build_settings::BUNDLE_IDENTIFIER);
    });
}

TEST(Services, RevealingWithoutAFileManagerOpensTheFolder) {
    FakeDesktop desktop(FakeDesktop::FileManager::Absent);
    auto file = home_dir() / "Downloads" / "shown file.csv";
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << "x";
    Program program;
    program.run([&] {
        auto& opener = program.app().service<shell::UrlOpener>();
        ASSERT_TRUE(opener.reveal(file));
        gtk::GCharPtr folder(g_filename_to_uri(file.parent_path().c_str(), nullptr, nullptr));
        EXPECT_TRUE(eventually([&] { return desktop.opened().size() == 1; }));
        // GIO hands a local folder to a %u handler as a URI or as a path.
        ASSERT_EQ(desktop.opened().size(), 1u);
        EXPECT_TRUE(desktop.opened()[0] == folder.get() ||
                    desktop.opened()[0] == file.parent_path().string())
            << desktop.opened()[0];

        // A scheme nothing handles is the opener's error, not a silent success.
        EXPECT_FALSE(opener.open_url("no-handler-for-this://x"));
    });
}

TEST(Services, MessageDialogsAnswerWithoutBlockingTheLoop) {
    Program program;
    program.run([&] {
        std::atomic<int> answers = 0;
        std::atomic<bool> confirmed = false;
        shell::MessageDialog dialog{"Update ready", "Restart now?", "Restart", "Later",
                                    program.window()};
        ASSERT_TRUE(program.app().service<shell::Dialogs>().show_message(dialog, [&](bool yes) {
            confirmed = yes;
            ++answers;
        }));
        // The loop keeps running while the dialog is up: the page still answers.
        EXPECT_EQ(program.js("return 1 + 1"), 2);

        GtkWidget* shown = nullptr;
        ASSERT_TRUE(eventually([&] {
            program.on_main([&] {
                GList* windows = gtk_window_list_toplevels();
                for (GList* w = windows; w; w = w->next)
                    if (GTK_IS_MESSAGE_DIALOG(w->data) &&
                        gtk_widget_get_visible(GTK_WIDGET(w->data)))
                        shown = GTK_WIDGET(w->data);
                g_list_free(windows);
            });
            return shown != nullptr;
        }));
        program.on_main([&] {
            EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(shown)),
                      program.window()->gtk_window());
            gtk_dialog_response(GTK_DIALOG(shown), GTK_RESPONSE_ACCEPT);
        });
        EXPECT_TRUE(eventually([&] { return answers == 1; }));
        EXPECT_TRUE(confirmed);
    });
}

TEST(Services, TheSystemsRequestToTerminateIsAnOrderlyExit) {
    Program program;
    int code = program.run([&] {
        ASSERT_EQ(kill(getpid(), SIGTERM), 0);
        EXPECT_TRUE(eventually([&] { return !program.running(); }));
    });
    EXPECT_EQ(code, 0);
    // The exit hooks ran: the window-state store wrote its file.
    EXPECT_TRUE(std::filesystem::exists(home_dir() / ".config" /
                                        std::string(build_settings::BUNDLE_IDENTIFIER) /
                                        ".window-state.json"));
}

} // namespace
} // namespace pellwick::itest
