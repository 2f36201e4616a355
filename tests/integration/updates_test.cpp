// "Check for Updates…" in the real program, chosen with real clicks: the check goes over HTTPS to
// a local update server on the configured endpoint (a certificate made here, trusted through the
// update client's test-only option), and the answer is a message dialog on the main window.
#include "../updates/https_server.h"
#include "config/build_settings.h"
#include "environment.h"
#include "harness.h"
#include "updates/folder/installed_folder.h"
#include "updates/install/download_installer.h"
#include "updates/update_flow.h"
#include "updates/update_service.h"
#include "updates/update_texts.h"
#include "url/url.h"

#include <fstream>
#include <gtest/gtest.h>
#include <random>

namespace pellwick::itest {
namespace {

// The tests drive the update check through the menu or, for one of them, the progress dialog
// directly, then read back what GTK shows. The test body runs beside the GTK main loop: widgets
// are looked at only inside on_main, results are copied out, and eventually() polls until the
// expected state appears. CheckForUpdates supplies the site and the test certificates;
// UpdateFromTheMenu adds a signed package, a server for it and a folder to update. Server,
// certificate and installer overrides have to be in place before program.run starts.
const std::string SITE = "http://localhost:3100";

struct ShownDialog {
    std::string title, text, secondary;
    bool attached_to_main = false;
};

// The mapped message dialogs (a progress dialog is one too).
std::vector<ShownDialog> message_dialogs(Program& program) {
    std::vector<ShownDialog> found;
    // The result is filled through a reference and used right after, so on_main has to finish the
    // work before it returns. Only strings and a flag leave the main thread, which keeps the
    // result usable once the dialogs are gone.
    program.on_main([&] {
        GList* toplevels = gtk_window_list_toplevels();
        for (GList* t = toplevels; t; t = t->next) {
            if (!GTK_IS_MESSAGE_DIALOG(t->data) || !gtk_widget_get_mapped(GTK_WIDGET(t->data)))
                continue;
            // g_object_get hands out copies of string properties, hence the two g_free calls
            // below. The list of toplevels is freed as a list only, since it does not own the
            // windows.
            gchar* text = nullptr;
            gchar* secondary = nullptr;
            g_object_get(t->data, "text", &text, "secondary-text", &secondary, nullptr);
            ShownDialog d;
            d.title = gtk_window_get_title(GTK_WINDOW(t->data));
            d.text = text ? text : "";
            d.secondary = secondary ? secondary : "";
            d.attached_to_main =
                gtk_window_get_transient_for(GTK_WINDOW(t->data)) == program.window()->gtk_window();
            g_free(text);
            g_free(secondary);
            found.push_back(std::move(d));
        }
        g_list_free(toplevels);
    });
    return found;
}

bool click_at(std::pair<int, int> point) {
    // --sync waits for the pointer to arrive before the click is sent, and a failed move means no
    // click at all.
    return xdotool({"mousemove", "--sync", std::to_string(point.first),
                    std::to_string(point.second)}) &&
           xdotool({"click", "1"});
}

// Opens the menu that holds the item labelled `label` and clicks the item, with real clicks.
void choose(Program& program, const std::string& label) {
    // title is what has to be clicked to open the menu, item is the entry inside it. Both are kept
    // as bare pointers and only handed back to functions that run on the main thread.
    GtkWidget* title = nullptr;
    GtkWidget* item = nullptr;
    program.on_main([&] {
        DrawnMenuItem found = find_menu_item(*program.window(), label);
        title = found.title;
        item = found.item;
    });
    // A failed ASSERT leaves only this function. The callers carry on, and their own waits for a
    // dialog then fail too.
    ASSERT_TRUE(item) << "no menu item " << label;
    std::optional<std::pair<int, int>> point;
    program.on_main([&] { point = middle_on_screen(title); });
    ASSERT_TRUE(point);
    ASSERT_TRUE(click_at(*point));
    // The item has no position on the screen until its menu has opened, so an empty point means
    // "try again" here, while for the title it is an error.
    ASSERT_TRUE(eventually([&] {
        program.on_main([&] { point = middle_on_screen(item); });
        return point.has_value();
    }));
    std::this_thread::sleep_for(200ms); // the menu settles where it is drawn
    // The position is measured again after the pause, because the one that ended the wait may come
    // from before the menu reached its final place.
    program.on_main([&] { point = middle_on_screen(item); });
    ASSERT_TRUE(point);
    ASSERT_TRUE(click_at(*point));
}

// The configured endpoint's port and path (the dev profile's is on localhost).
std::optional<std::pair<int, std::string>> endpoint() {
    auto url = url::Url::parse(build_settings::UPDATE_ENDPOINT);
    if (!url || url->host() != "localhost" || !url->port())
        return std::nullopt;
    return std::pair{int(*url->port()), std::string(url->path())};
}

// Checks from the menu and waits for the one message dialog it brings; saves a screenshot.
std::optional<ShownDialog> check_from_menu(Program& program, const std::string& screenshot) {
    // This function returns a value, so it can use only the EXPECT forms; gtest's ASSERT forms
    // need a void function. A dialog that does not come is reported as nullopt for the caller to
    // assert on.
    EXPECT_TRUE(program.showing(SITE + "/apps"));
    choose(program, "Check for Updates\u2026");
    std::vector<ShownDialog> shown;
    // The predicate stores what it found, so shown holds the very poll that ended the wait and
    // cannot be empty afterwards; shown[0] relies on that.
    if (!eventually([&] { return !(shown = message_dialogs(program)).empty(); }, 60s))
        return std::nullopt;
    EXPECT_EQ(shown.size(), 1u);
    std::this_thread::sleep_for(500ms); // let it paint
    std::string command =
        "import -window root '" + (artifact_dir() / screenshot).string() + "' >/dev/null 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0);
    // Dismissed with a real key press, as a user would.
    EXPECT_TRUE(xdotool({"key", "--clearmodifiers", "Return"}));
    // Waiting for the dialog to go shows that the key press reached it. The returned value is a
    // copy and outlives it.
    EXPECT_TRUE(eventually([&] { return message_dialogs(program).empty(); }));
    return shown[0];
}

class CheckForUpdates : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp keeps the test body from running, which is why the tests may dereference
        // endpoint() without looking.
        if (!endpoint())
            GTEST_SKIP() << "the update endpoint is not on localhost in this build";
        // The progress dialog's test activates its window through xdotool, and that request is
        // carried out by a window manager.
        start_window_manager();
        site.routes().Get("/login", status(200));
        site.routes().Get("/apps", html("<!DOCTYPE html><title>Apps</title><h1>Apps</h1>"));
        site.start();
        // One set of files serves both ends: the server presents cert with key, and the update
        // client is told to accept ca_cert as an extra authority.
        ca = testing::make_test_ca(home_dir() / "update-tls");
    }
    SiteServer site;
    testing::TestCa ca;
};

TEST_F(CheckForUpdates, AServerThatOffersNothing) {
    auto [port, path] = *endpoint();
    httplib::SSLServer server(ca.cert.c_str(), ca.key.c_str());
    // The handler runs on the server's threads, so it appends under the lock. The test reads seen
    // without it, but only after the server has stopped and its thread is joined.
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> seen; // user agent, accept
    server.Get(path, [&](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(mutex);
        seen.emplace_back(req.get_header_value("User-Agent"), req.get_header_value("Accept"));
        // The offered version equals the running 0.2.0, so there is nothing newer to fetch. Only
        // the manifest's path has a route on this server.
        res.set_content(R"({"version":"0.2.0","pub_date":"2026-12-01T00:00:00Z",)"
                        R"("url":"https://localhost/p.tar.gz","signature":"c2ln"})",
                        "application/json");
    });
    // Binding comes before the thread for two reasons: the port is held before the program can
    // ask, and a failed ASSERT returns while there is no joinable std::thread, whose destructor
    // would end the process.
    ASSERT_TRUE(server.bind_to_port("127.0.0.1", port));
    std::thread serving([&] { server.listen_after_bind(); });

    Program program;
    program.app().service<updates::UpdateService>().override_http_for_testing(
        {.extra_ca_file = ca.ca_cert});
    program.run([&] {
        auto dialog = check_from_menu(program, "update-up-to-date.png");
        ASSERT_TRUE(dialog);
        EXPECT_EQ(dialog->title, "You\u2019re up to date");
        EXPECT_EQ(dialog->text, "You\u2019re up to date");
        EXPECT_EQ(dialog->secondary, "Pellwick 0.2.0 is the newest version.");
        EXPECT_TRUE(dialog->attached_to_main);
    });
    server.stop();
    serving.join();
    // One entry means that one choice in the menu led to exactly one request for the manifest.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].first, "pellwick-updater/0.2.0");
    EXPECT_EQ(seen[0].second, "application/json");
}

TEST_F(CheckForUpdates, NoServer) {
    Program program;
    program.app().service<updates::UpdateService>().override_http_for_testing(
        {.extra_ca_file = ca.ca_cert});
    // Nothing listens on the endpoint's port in this test, so the check fails while connecting,
    // and the user gets the general failure text instead of silence.
    program.run([&] {
        auto dialog = check_from_menu(program, "update-failed.png");
        ASSERT_TRUE(dialog);
        EXPECT_EQ(dialog->title, "Couldn\u2019t update Pellwick");
        EXPECT_EQ(dialog->secondary,
                  "Check your connection, and make sure the app is in its application folder.");
        EXPECT_TRUE(dialog->attached_to_main);
    });
}

#if defined(PELLWICK_UPDATE_SECRET_KEY)

namespace fs = std::filesystem;

// What a dialog shows, as drawn: its labels' texts after any markup was applied, its progress
// bar, and its buttons.
struct DrawnDialog {
    std::string title;
    std::vector<std::string> labels;
    std::optional<double> fraction; // of its progress bar
    // This pointer belongs to the dialog and is valid only as long as the dialog is, unlike the
    // copied strings beside it.
    GtkWidget* cancel = nullptr;
    bool cancel_sensitive = false;
    bool attached_to_main = false;
};

void collect(GtkWidget* widget, DrawnDialog& drawn) {
    // Hidden and empty labels are left out, so the indexes used by the tests count only texts a
    // user can see, in the order of the containers: the main text first, then the secondary one.
    if (GTK_IS_LABEL(widget) && gtk_widget_get_visible(widget) &&
        *gtk_label_get_text(GTK_LABEL(widget)))
        drawn.labels.emplace_back(gtk_label_get_text(GTK_LABEL(widget)));
    if (GTK_IS_PROGRESS_BAR(widget))
        drawn.fraction = gtk_progress_bar_get_fraction(GTK_PROGRESS_BAR(widget));
    // The walk goes down through nested containers, adding to the same result. The list of
    // children is a fresh one that must be freed, while the children stay with their parent.
    if (GTK_IS_CONTAINER(widget)) {
        GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
        for (GList* c = children; c; c = c->next)
            collect(GTK_WIDGET(c->data), drawn);
        g_list_free(children);
    }
}

// The mapped dialog titled `title`, as drawn.
std::optional<DrawnDialog> drawn_dialog(Program& program, const std::string& title) {
    std::optional<DrawnDialog> found;
    program.on_main([&] {
        GList* toplevels = gtk_window_list_toplevels();
        for (GList* t = toplevels; t && !found; t = t->next) {
            if (!GTK_IS_DIALOG(t->data) || !gtk_widget_get_mapped(GTK_WIDGET(t->data)) ||
                title != gtk_window_get_title(GTK_WINDOW(t->data)))
                continue;
            DrawnDialog d;
            d.title = title;
            // Collecting starts at the message area, not at the whole dialog, which keeps the
            // buttons' own labels out of the list.
            collect(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(t->data)), d);
            // A dialog without a cancel button gives null here, and cancel_sensitive then stays
            // false. The sensitivity asked for is the effective one, which also counts insensitive
            // parents.
            d.cancel = gtk_dialog_get_widget_for_response(GTK_DIALOG(t->data), GTK_RESPONSE_CANCEL);
            d.cancel_sensitive = d.cancel && gtk_widget_is_sensitive(d.cancel);
            d.attached_to_main =
                gtk_window_get_transient_for(GTK_WINDOW(t->data)) == program.window()->gtk_window();
            found = std::move(d);
        }
        g_list_free(toplevels);
    });
    return found;
}

// Every file below `folder`, path -> contents.
std::map<std::string, std::string> contents_of(const fs::path& folder) {
    std::map<std::string, std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        std::ifstream in(entry.path(), std::ios::binary);
        // Directories are entered as "dir", so an empty folder left behind changes the map as much
        // as a new, missing or altered file does. Permissions are not compared.
        out[fs::relative(entry.path(), folder).string()] =
            entry.is_regular_file() ? std::string(std::istreambuf_iterator<char>(in), {}) : "dir";
    }
    return out;
}

void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before tar or another reader opens it.
    std::ofstream(path, std::ios::binary) << text;
}

// A release 0.3.0 of a program folder signed with the build tree's dev key, served from the
// configured endpoint with its notes, its package at `pace` (16 KiB a piece) or at once; the
// update goes into a folder of the test's own, since the test's program is no installed one.
class UpdateFromTheMenu : public CheckForUpdates {
protected:
    void SetUp() override {
        CheckForUpdates::SetUp();
        // The skip in the base SetUp only returns from that function. Without this check the code
        // below would dereference an empty endpoint.
        if (IsSkipped())
            return;
        auto [port, path] = *endpoint();
        m_path = path;
        m_port = port;
        folder = home_dir() / "apps" / "Pellwick";
        write(folder / "pellwick", "#!/bin/sh\necho 0.2.0\n");
        write(folder / std::string(updates::FOLDER_MARKER), updates::folder_marker_text());
        fs::permissions(folder / "pellwick", fs::perms(0755));

        // Incompressible, so that its download takes a while at a slow pace.
        std::string data(1'200'000, '\0');
        // The fixed seed gives the same bytes on each run. gzip cannot shrink them, so the package
        // stays near 1,200,000 bytes, which is the "1.2 MB" the progress text is checked for.
        std::mt19937 random(7);
        for (char& c : data)
            c = char(random());
        const fs::path release = home_dir() / "release";
        // The new program answers --self-check with its version and status 0, and otherwise prints
        // 0.3.0 where the old one prints 0.2.0.
        write(release / "Pellwick" / "pellwick",
              "#!/bin/sh\nif [ \"$1\" = --self-check ]; then echo \"version 0.3.0\"; exit 0; fi\n"
              "echo 0.3.0\n");
        fs::permissions(release / "Pellwick" / "pellwick", fs::perms(0755));
        write(release / "Pellwick" / std::string(updates::FOLDER_MARKER),
              updates::folder_marker_text());
        write(release / "Pellwick" / "data.bin", data);
        const fs::path package = home_dir() / "p.tar.gz";
        // With -C the archive's paths begin at Pellwick/, not at the temporary folder's full path.
        ASSERT_EQ(std::system(
                      ("tar -C '" + release.string() + "' -czf '" + package.string() + "' Pellwick")
                          .c_str()),
                  0);
        // minisign writes its signature beside the package as p.tar.gz.minisig. The text after -t
        // becomes the trusted comment, which the signature covers too, so the version in it cannot
        // be altered unnoticed.
        ASSERT_EQ(std::system(("minisign -S -s '" PELLWICK_UPDATE_SECRET_KEY "' -m '" +
                               package.string() + "' -t version:0.3.0 >/dev/null")
                                  .c_str()),
                  0);
        std::ifstream in(package, std::ios::binary);
        m_package.assign(std::istreambuf_iterator<char>(in), {});
        std::ifstream sig(package.string() + ".minisig", std::ios::binary);
        std::string signature(std::istreambuf_iterator<char>(sig), {});
        // The whole signature file, with its several lines, is packed into one base64 string for
        // the manifest. It is copied into m_signature before GLib's buffer is freed.
        gchar* encoded =
            g_base64_encode(reinterpret_cast<const guchar*>(signature.data()), signature.size());
        m_signature = encoded;
        g_free(encoded);
    }

    void serve(const std::string& notes, std::optional<std::chrono::milliseconds> pace) {
        m_server = std::make_unique<httplib::SSLServer>(ca.cert.c_str(), ca.key.c_str());
        nlohmann::json manifest = {
            {"version", "0.3.0"},
            {"notes", notes},
            {"url", "https://localhost:" + std::to_string(m_port) + "/p.tar.gz"},
            {"signature", m_signature}};
        // The handler keeps its own copy of the manifest text, because it is called long after
        // serve() has returned and its locals are gone.
        m_server->Get(m_path,
                      [body = manifest.dump()](const httplib::Request&, httplib::Response& res) {
                          res.set_content(body, "application/json");
                      });
        m_server->Get("/p.tar.gz", [this, pace](const httplib::Request&, httplib::Response& res) {
            // httplib calls the provider again with a growing offset until the full size is sent.
            // At 16384 bytes a piece, 1,200,000 bytes take 74 calls, the last one shorter. The
            // write's result is returned so that a client that hangs up ends the transfer.
            res.set_content_provider(m_package.size(), "application/octet-stream",
                                     [this, pace](size_t offset, size_t, httplib::DataSink& sink) {
                                         if (pace)
                                             std::this_thread::sleep_for(*pace);
                                         return sink.write(
                                             m_package.data() + offset,
                                             std::min<size_t>(16384, m_package.size() - offset));
                                     });
        });
        // A failure here returns only from serve(), so the tests call it inside
        // ASSERT_NO_FATAL_FAILURE.
        ASSERT_TRUE(m_server->bind_to_port("127.0.0.1", m_port));
        m_serving = std::thread([this] { m_server->listen_after_bind(); });
    }

    void prepare(Program& program) {
        // This has to follow the Program's construction and precede its run. The second override
        // points the installer at the test's folder, so an update does not touch the executable
        // under test.
        auto& service = program.app().service<updates::UpdateService>();
        service.override_http_for_testing({.extra_ca_file = ca.ca_cert});
        service.override_installers_for_testing(
            updates::package_installer_factory(folder / "pellwick"));
    }

    void TearDown() override {
        // stop() makes listen_after_bind return; joining first would wait for ever. Both checks
        // are needed because a test may end before serve() has created the server or its thread.
        if (m_server)
            m_server->stop();
        if (m_serving.joinable())
            m_serving.join();
    }

    fs::path folder;

private:
    std::string m_path;
    int m_port = 0;
    std::string m_package;
    std::string m_signature;
    std::unique_ptr<httplib::SSLServer> m_server;
    std::thread m_serving;
};

// The backend's side: Escape and the button ask to cancel while the view allows it, and are
// refused, with the button greyed out, while installing; only close takes the dialog away.
TEST_F(CheckForUpdates, TheProgressDialogAsksToCancelOnlyWhileItMay) {
    // No server or update takes part here: the test plays the updater itself, through the handle
    // that show_progress returns.
    Program program;
    program.run([&] {
        ASSERT_TRUE(program.showing(SITE + "/apps"));
        // The counter is atomic because the cancel callback and the polling test need not be on
        // the same thread.
        std::atomic<int> asked{0};
        shell::ProgressDialog dialog;
        dialog.title = "Updating Pellwick";
        dialog.view = updates::download_view("0.3.0", 0, std::nullopt);
        dialog.parent = program.window();
        auto shown = program.app().service<shell::Dialogs>().show_progress(std::move(dialog),
                                                                           [&] { ++asked; });
        ASSERT_TRUE(shown);
        auto handle = *shown;
        std::optional<DrawnDialog> drawn;
        // Keys go to the focused window, so the dialog is found by its title and activated first.
        // An ASSERT inside the lambda leaves only the lambda, hence the ASSERT_NO_FATAL_FAILURE
        // around its calls.
        auto press = [&](const char* key) {
            ASSERT_TRUE(xdotool({"search", "--sync", "--onlyvisible", "--name",
                                 "^Updating Pellwick$", "windowactivate", "--sync"}));
            std::this_thread::sleep_for(200ms);
            ASSERT_TRUE(xdotool({"key", "--clearmodifiers", key}));
        };

        ASSERT_TRUE(eventually(
            [&] { return (drawn = drawn_dialog(program, "Updating Pellwick")).has_value(); }));
        EXPECT_TRUE(drawn->attached_to_main);
        EXPECT_TRUE(drawn->cancel_sensitive);
        ASSERT_NO_FATAL_FAILURE(press("Escape"));
        EXPECT_TRUE(eventually([&] { return asked == 1; }, 5s));
        EXPECT_TRUE(drawn_dialog(program, "Updating Pellwick")); // it waits to be closed

        // The same dialog changes its view in place. The wait ends once its button is insensitive,
        // and drawn then describes the new view, including the button clicked below.
        handle->update(updates::installing_view("0.3.0"));
        ASSERT_TRUE(eventually([&] {
            drawn = drawn_dialog(program, "Updating Pellwick");
            return drawn && !drawn->cancel_sensitive;
        }));
        EXPECT_EQ(drawn->labels.at(0), "Installing Pellwick 0.3.0\u2026");
        ASSERT_NO_FATAL_FAILURE(press("Escape"));
        std::optional<std::pair<int, int>> point;
        program.on_main([&] { point = middle_on_screen(drawn->cancel); });
        ASSERT_TRUE(point);
        ASSERT_TRUE(click_at(*point));
        // That something does not happen cannot be polled for, so a fixed pause gives both the key
        // and the click time to arrive. The count staying at 1 shows that neither was passed on.
        std::this_thread::sleep_for(500ms);
        EXPECT_EQ(asked, 1);
        EXPECT_TRUE(drawn_dialog(program, "Updating Pellwick"));

        handle->close();
        EXPECT_TRUE(eventually([&] { return !drawn_dialog(program, "Updating Pellwick"); }, 5s));
        handle->update(updates::download_view("0.3.0", 1, 2)); // closed: nothing comes back
        std::this_thread::sleep_for(300ms);
        EXPECT_FALSE(drawn_dialog(program, "Updating Pellwick"));
    });
}

TEST_F(UpdateFromTheMenu, ItsDownloadShowsItsProgressAndCancelLeavesTheFolderAsItWas) {
    // 16 KiB every 100 ms: some seven seconds for the package.
    ASSERT_NO_FATAL_FAILURE(serve("Faster start", 100ms));
    const auto before = contents_of(folder);
    Program program;
    prepare(program);
    program.run([&] {
        ASSERT_TRUE(program.showing(SITE + "/apps"));
        choose(program, "Check for Updates\u2026");
        std::optional<DrawnDialog> progress;
        ASSERT_TRUE(eventually(
            [&] {
                // The wait catches the download under way: a second label such as "480 KB of 1.2
                // MB" appears only after data has arrived and before the count reaches megabytes.
                // That is why the fraction must lie strictly between 0 and 1.
                progress = drawn_dialog(program, "Updating Pellwick");
                return progress && progress->labels.size() == 2 &&
                       progress->labels[1].find(" KB of 1.2 MB") != std::string::npos;
            },
            30s))
            << (progress ? progress->labels.back() : "no progress dialog");
        EXPECT_EQ(progress->labels[0], "Downloading Pellwick 0.3.0\u2026");
        ASSERT_TRUE(progress->fraction);
        EXPECT_GT(*progress->fraction, 0.0);
        EXPECT_LT(*progress->fraction, 1.0);
        EXPECT_TRUE(progress->attached_to_main);
        EXPECT_TRUE(progress->cancel_sensitive);
        std::this_thread::sleep_for(300ms); // let it paint
        EXPECT_EQ(
            std::system(("import -window root '" +
                         (artifact_dir() / "update-progress.png").string() + "' >/dev/null 2>&1")
                            .c_str()),
            0);

        // Cancel, with a real click.
        std::optional<std::pair<int, int>> point;
        // The screenshot and this click have to fit into what is left of the slow download; served
        // at once, the package would be installed before Cancel could be pressed.
        program.on_main([&] { point = middle_on_screen(progress->cancel); });
        ASSERT_TRUE(point);
        ASSERT_TRUE(click_at(*point));
        EXPECT_TRUE(eventually([&] { return !drawn_dialog(program, "Updating Pellwick"); }, 5s));
        // The dialog goes before the work behind it has wound down, so the test also waits for
        // check_running to clear. installed_version is read under the state's mutex, and empty
        // means nothing was installed.
        auto& updates = program.app().state<Updates>();
        EXPECT_TRUE(eventually([&] { return !updates.check_running; }, 10s));
        std::this_thread::sleep_for(1s); // nothing comes after
        EXPECT_TRUE(message_dialogs(program).empty());
        std::lock_guard lock(updates.mutex);
        EXPECT_FALSE(updates.installed_version);
    });
    EXPECT_TRUE(contents_of(folder) == before);
    // The parent folder is listed as well, since an unpacked or half-downloaded release left next
    // to the program's folder would not show in contents_of.
    EXPECT_EQ(std::vector<std::string>{"Pellwick"}, [&] {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder.parent_path()))
            names.push_back(entry.path().filename().string());
        return names;
    }());
}

TEST_F(UpdateFromTheMenu, UpdateReadyShowsTheReleaseNotesAsPlainText) {
    // The notes carry a tag, an entity and U+202E, which would make the text after it run from
    // right to left. No pace is given, so the package arrives without delays.
    ASSERT_NO_FATAL_FAILURE(serve("Faster start\n<b>x</b> &amp; \u202Eevil", std::nullopt));
    Program program;
    prepare(program);
    program.run([&] {
        ASSERT_TRUE(program.showing(SITE + "/apps"));
        choose(program, "Check for Updates\u2026");
        std::optional<DrawnDialog> ready;
        ASSERT_TRUE(eventually(
            [&] { return (ready = drawn_dialog(program, "Update ready")).has_value(); }, 60s));
        // The labels hold the text after markup was applied. Had the notes been taken as markup,
        // the tags would be missing and the entity would read as a bare ampersand.
        ASSERT_EQ(ready->labels.size(), 2u);
        EXPECT_EQ(ready->labels[0], "Update ready");
        // The angle brackets and the entity shown as they are; the override gone.
        EXPECT_EQ(ready->labels[1], "Pellwick 0.3.0 is installed. Restart to use it.\n\n"
                                    "Faster start\n<b>x</b> &amp; evil");
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(
            std::system(("import -window root '" +
                         (artifact_dir() / "update-ready-notes.png").string() + "' >/dev/null 2>&1")
                            .c_str()),
            0);
    });
    // data.bin is part of the new release only, so finding it shows that the folder was really
    // updated and not merely announced as such.
    EXPECT_TRUE(fs::exists(folder / "data.bin"));
}

#endif

} // namespace
} // namespace pellwick::itest
