// The window as a desktop session drives it, on X11 (openbox) and on a Wayland compositor alike
// (scripts/test runs these tests on both): start and load, maximise, full screen and the next
// start, the remembered place, and a sign-in link from a second launch bringing the window
// forward. The steps are the user's: menu items, Quit, a second launch of the executable.
#include "config/build_settings.h"
#include "environment.h"
#include "harness.h"

#include <cmath>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <poll.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace pellwick::itest {
namespace {

using shell::PhysicalSize;

const std::string SITE = "http://localhost:3100";

void write_main_record(const nlohmann::json& record) {
    std::filesystem::create_directories(state_file().parent_path());
    std::ofstream(state_file()) << nlohmann::json{{"main", record}}.dump(2);
}

void serve_site(SiteServer& site) {
    site.routes().Get("/login", status(200));
    for (const char* path : {"/apps", "/auth/confirm"})
        site.routes().Get(path, html(std::string("<!DOCTYPE html><title>") + path + "</title>"));
    site.start();
}

void choose(Program& program, const std::string& label) {
    activate_menu_item(program, label);
}

PhysicalSize size_of(Program& program) {
    return program.window()->inner_size().value_or(PhysicalSize{});
}

// The size once the compositor or window manager has stopped changing it.
PhysicalSize settled_size(Program& program) {
    return settled([&] { return size_of(program); }, 6);
}

bool shown(Program& program) {
    return program.window()->is_visible().value_or(false);
}

void quit(Program& program) {
    choose(program, "Quit Pellwick");
    EXPECT_TRUE(eventually([&] { return !program.running(); }));
}

std::string describe(PhysicalSize size) {
    return std::to_string(size.width) + "x" + std::to_string(size.height);
}

TEST(Session, TheProgramStartsAndLoadsTheSite) {
    start_window_manager();
    SiteServer site;
    serve_site(site);
    Program program;
    program.run([&] {
        EXPECT_TRUE(program.showing(SITE + "/apps"));
        EXPECT_TRUE(eventually([&] { return shown(program); }));
        EXPECT_TRUE(program.wait_for("document.title === '/apps'"));
    });
}

// Maximised (the Window menu's item) and full screen (the View menu's) at the end of a session:
// the record keeps the size from before, the next start opens in that state, and leaving it gives
// the window its normal size back. The start after that gets a normal window again.
TEST(Session, MaximisedAndFullScreenWindowsKeepTheirNormalSize) {
    start_window_manager();
    struct Case {
        const char* state;
        const char* menu_item;
        bool (*in_state)(shell::Window&);
    };
    const Case cases[] = {
        {"maximized", "Maximize",
         [](shell::Window& w) { return w.is_maximized().value_or(false); }},
        {"fullscreen", "Toggle Full Screen",
         [](shell::Window& w) { return w.is_fullscreen().value_or(false); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.state);
        std::filesystem::remove(state_file());
        PhysicalSize normal;
        {
            Program first;
            first.run([&] {
                ASSERT_TRUE(eventually([&] { return shown(first); }));
                normal = settled_size(first);
                choose(first, c.menu_item);
                ASSERT_TRUE(eventually([&] { return c.in_state(*first.window()); }));
                ASSERT_NE(settled_size(first), normal);
                quit(first);
            });
        }
        auto record = saved_main_record();
        EXPECT_EQ(record[c.state], true);
        EXPECT_EQ(record["width"], normal.width) << describe(normal);
        EXPECT_EQ(record["height"], normal.height) << describe(normal);

        // A start that ends in the state, by the session's end (SIGTERM), spoils nothing.
        {
            Program again;
            again.run([&] {
                ASSERT_TRUE(eventually([&] { return c.in_state(*again.window()); }));
                settled_size(again);
                ASSERT_EQ(kill(getpid(), SIGTERM), 0);
                EXPECT_TRUE(eventually([&] { return !again.running(); }));
            });
        }
        record = saved_main_record();
        EXPECT_EQ(record[c.state], true);
        EXPECT_EQ(record["width"], normal.width);
        EXPECT_EQ(record["height"], normal.height);

        {
            Program next;
            next.run([&] {
                ASSERT_TRUE(eventually([&] { return c.in_state(*next.window()); }));
                settled_size(next);
                choose(next, c.menu_item);
                ASSERT_TRUE(eventually([&] { return !c.in_state(*next.window()); }));
                EXPECT_TRUE(eventually([&] { return size_of(next) == normal; }, 5s))
                    << describe(size_of(next)) << " instead of " << describe(normal);
                quit(next);
            });
        }
        record = saved_main_record();
        EXPECT_EQ(record[c.state], false);
        EXPECT_EQ(record["width"], normal.width);
        EXPECT_EQ(record["height"], normal.height);
    }
}

// Where the window was last placed stays in the record. On X11 it is where the window opens, and
// a session that ends maximised keeps it as the place from before maximising. A Wayland client
// can neither know nor choose its place, so a session there leaves the place as it was.
// The keys and buttons a Linux user presses for the menus' commands, beside the menus' own
// shortcuts, and the menus' mnemonics: Alt and a title's letter opens its menu, a letter chooses.
TEST(Session, TheDesktopsOwnKeysButtonsAndMnemonicsGiveTheMenusCommands) {
    start_window_manager();
    SiteServer site;
    site.routes().Get("/login", status(200));
    for (const char* path : {"/apps", "/research", "/web"})
        site.routes().Get(path, html(std::string("<!DOCTYPE html><title>") + path + "</title>"));
    site.start();
    Program program;
    program.run([&] {
        ASSERT_TRUE(program.showing(SITE + "/apps"));
        ASSERT_TRUE(eventually([&] { return shown(program); }));
        if (!on_wayland()) {
            ASSERT_TRUE(xdotool({"search", "--sync", "--onlyvisible", "--name", "^Pellwick$",
                                 "windowactivate", "--sync"}));
        }
        // The menu's own shortcut first: Keywords.
        ASSERT_TRUE(press_keys("ctrl+2"));
        ASSERT_TRUE(program.showing(SITE + "/research"));

        auto zoom = [&] {
            double level = 0;
            program.on_main(
                [&] { level = webkit_web_view_get_zoom_level(program.window()->web_view()); });
            return level;
        };
        struct Step {
            const char* chord;
            double zoom;
        } zooms[] = {
            {"ctrl+plus", 1.1}, {"ctrl+KP_Add", 1.2}, {"ctrl+KP_Subtract", 1.1}, {"ctrl+0", 1.0}};
        for (const Step& step : zooms) {
            ASSERT_TRUE(press_keys(step.chord));
            EXPECT_TRUE(eventually([&] { return std::abs(zoom() - step.zoom) < 1e-9; }))
                << step.chord << ": " << zoom();
        }

        EXPECT_TRUE(press_keys("alt+Left"));
        EXPECT_TRUE(program.showing(SITE + "/apps"));
        EXPECT_TRUE(press_keys("alt+Right"));
        EXPECT_TRUE(program.showing(SITE + "/research"));

        if (!on_wayland()) {
            std::optional<std::pair<int, int>> middle;
            program.on_main(
                [&] { middle = middle_on_screen(GTK_WIDGET(program.window()->web_view())); });
            ASSERT_TRUE(middle);
            ASSERT_TRUE(xdotool(
                {"mousemove", std::to_string(middle->first), std::to_string(middle->second)}));
        }
        EXPECT_TRUE(click_button(8));
        EXPECT_TRUE(program.showing(SITE + "/apps"));
        EXPECT_TRUE(click_button(9));
        EXPECT_TRUE(program.showing(SITE + "/research"));

        // Reload: the page's own state goes with it.
        for (const char* chord : {"F5", "ctrl+shift+r"}) {
            ASSERT_EQ(program.js("window.marked = true; return 1;"), 1);
            ASSERT_TRUE(press_keys(chord));
            EXPECT_TRUE(program.wait_for("document.readyState === 'complete' && !window.marked"))
                << chord;
        }

        // Go, then Web; View, then Reload.
        ASSERT_TRUE(press_keys("alt+g"));
        ASSERT_TRUE(press_keys("w"));
        EXPECT_TRUE(program.showing(SITE + "/web"));
        ASSERT_EQ(program.js("window.marked = true; return 1;"), 1);
        ASSERT_TRUE(press_keys("alt+v"));
        ASSERT_TRUE(press_keys("r"));
        EXPECT_TRUE(program.wait_for("document.readyState === 'complete' && !window.marked"));
    });
}

TEST(Session, TheRecordedPlaceSurvivesASession) {
    start_window_manager();
    write_main_record({{"width", 1000},
                       {"height", 700},
                       {"x", 300},
                       {"y", 200},
                       {"prev_x", 40},
                       {"prev_y", 30},
                       {"maximized", false},
                       {"visible", true},
                       {"decorated", true},
                       {"fullscreen", false}});
    Program program;
    program.run([&] {
        ASSERT_TRUE(eventually([&] { return shown(program); }));
        EXPECT_TRUE(eventually([&] { return size_of(program) == PhysicalSize{1000, 700}; }));
        settled_size(program);
        if (!on_wayland()) {
            EXPECT_TRUE(eventually([&] {
                return program.window()->outer_position().value_or(shell::PhysicalPosition{}) ==
                       shell::PhysicalPosition{300, 200};
            }));
        }
        choose(program, "Maximize");
        ASSERT_TRUE(eventually([&] { return program.window()->is_maximized().value_or(false); }));
        settled_size(program);
        quit(program);
    });
    auto record = saved_main_record();
    const char* x = on_wayland() ? "x" : "prev_x";
    const char* y = on_wayland() ? "y" : "prev_y";
    EXPECT_EQ(record[x], 300);
    EXPECT_EQ(record[y], 200);
    if (on_wayland()) {
        EXPECT_EQ(record["prev_x"], 40);
        EXPECT_EQ(record["prev_y"], 30);
    }
    EXPECT_EQ(record["width"], 1000);
    EXPECT_EQ(record["maximized"], true);
}

// The monitor's scale set as GNOME Settings sets it, through mutter's display configuration
// (for this session only).
bool set_monitor_scale(double scale) {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus)
        return false;
    GError* error = nullptr;
    auto call = [&](const char* method, GVariant* parameters, const GVariantType* reply) {
        return g_dbus_connection_call_sync(bus, "org.gnome.Mutter.DisplayConfig",
                                           "/org/gnome/Mutter/DisplayConfig",
                                           "org.gnome.Mutter.DisplayConfig", method, parameters,
                                           reply, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    };
    GVariant* state = call("GetCurrentState", nullptr, nullptr);
    bool applied = false;
    if (state) {
        guint32 serial = 0;
        GVariant* monitors = nullptr;
        g_variant_get(state, "(u@a((ssss)a(siiddada{sv})a{sv})@a(iiduba(ssss)a{sv})@a{sv})",
                      &serial, &monitors, nullptr, nullptr);
        // The first monitor in its current mode.
        const gchar* connector = nullptr;
        std::string mode;
        if (g_variant_n_children(monitors) > 0) {
            GVariant* monitor = g_variant_get_child_value(monitors, 0);
            GVariant* modes = nullptr;
            g_variant_get(monitor, "((&ssss)@a(siiddada{sv})@a{sv})", &connector, nullptr, nullptr,
                          nullptr, &modes, nullptr);
            for (gsize i = 0; i < g_variant_n_children(modes); ++i) {
                GVariant* entry = g_variant_get_child_value(modes, i);
                const gchar* id = nullptr;
                GVariant* properties = nullptr;
                g_variant_get(entry, "(&siiddad@a{sv})", &id, nullptr, nullptr, nullptr, nullptr,
                              nullptr, &properties);
                gboolean current = FALSE;
                if (g_variant_lookup(properties, "is-current", "b", &current) && current)
                    mode = id;
                g_variant_unref(properties);
                g_variant_unref(entry);
            }
            g_variant_unref(modes);
            g_variant_unref(monitor);
        }
        if (connector && !mode.empty()) {
            GVariantBuilder logical;
            g_variant_builder_init(&logical, G_VARIANT_TYPE("a(iiduba(ssa{sv}))"));
            g_variant_builder_add_value(
                &logical, g_variant_new_parsed("(0, 0, %d, uint32 0, true, [(%s, %s, @a{sv} {})])",
                                               scale, connector, mode.c_str()));
            GVariant* reply =
                call("ApplyMonitorsConfig",
                     g_variant_new("(uu@a(iiduba(ssa{sv}))@a{sv})", serial, 1u,
                                   g_variant_builder_end(&logical),
                                   g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)),
                     nullptr);
            applied = reply != nullptr;
            if (reply)
                g_variant_unref(reply);
        }
        g_variant_unref(monitors);
        g_variant_unref(state);
    }
    if (error)
        g_error_free(error);
    g_object_unref(bus);
    return applied;
}

// The program's own protocol trace (WAYLAND_DEBUG, read when GDK opens the display), which goes
// to standard error: standard error goes to a file while this lives.
class ProtocolTrace {
public:
    ProtocolTrace() : m_path(home_dir() / "wayland-trace.txt") {
        setenv("WAYLAND_DEBUG", "client", 1);
        int fd = open(m_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) {
            ADD_FAILURE() << "cannot write " << m_path;
            return;
        }
        m_saved_stderr = dup(2);
        dup2(fd, 2);
        close(fd);
    }
    ~ProtocolTrace() { (void)finish(); }
    // Ends the capture; what was written.
    std::string finish() {
        if (m_saved_stderr >= 0) {
            dup2(m_saved_stderr, 2);
            close(m_saved_stderr);
            m_saved_stderr = -1;
        }
        unsetenv("WAYLAND_DEBUG");
        std::ifstream in(m_path);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

private:
    std::filesystem::path m_path;
    int m_saved_stderr = -1;
};

// The protocol trace of one start of the program, until its window has settled.
std::string trace_of_a_start() {
    ProtocolTrace trace;
    {
        Program program;
        program.run([&] {
            ASSERT_TRUE(eventually([&] { return shown(program); }));
            settled_size(program);
            quit(program);
        });
    }
    return trace.finish();
}

// The sizes the window had as the compositor was told them (its geometry: title bar and content,
// without the shadow), in logical pixels, in order: from the xdg_surface.set_window_geometry
// requests of a client's trace.
std::vector<std::pair<int, int>> window_geometries(const std::string& trace) {
    std::vector<std::pair<int, int>> sizes;
    std::istringstream lines(trace);
    for (std::string line; std::getline(lines, line);) {
        auto at = line.find(".set_window_geometry(");
        int x = 0, y = 0, width = 0, height = 0;
        if (line.find("xdg_surface@") == std::string::npos || at == std::string::npos ||
            std::sscanf(line.c_str() + at, ".set_window_geometry(%d, %d, %d, %d)", &x, &y, &width,
                        &height) != 4)
            continue;
        sizes.emplace_back(width, height);
    }
    return sizes;
}

std::optional<std::pair<int, int>> largest_window_geometry(const std::string& trace) {
    std::optional<std::pair<int, int>> largest;
    for (auto [width, height] : window_geometries(trace))
        largest = std::pair{std::max(width, largest ? largest->first : 0),
                            std::max(height, largest ? largest->second : 0)};
    return largest;
}

// A first start of the executable on GNOME's compositor (headless, beside this X11 session),
// ended by the session's end once its window is on screen; its protocol trace tells when.
bool first_start_on_mutter() {
    const std::string socket = "pellwick-first-start";
    start_helper({"mutter", "--headless", "--wayland", "--no-x11", "--virtual-monitor", "1920x1080",
                  "--wayland-display=" + socket});
    const auto path = std::filesystem::path(g_get_user_runtime_dir()) / socket;
    if (!eventually([&] { return std::filesystem::exists(path); }))
        return false;
    std::vector<std::string> environment;
    const std::vector<std::string> wayland = {"GDK_BACKEND=wayland", "WAYLAND_DEBUG=client",
                                              "WAYLAND_DISPLAY=" + socket};
    for (char** entry = environ; *entry; ++entry) {
        const std::string_view variable(*entry);
        if (std::none_of(wayland.begin(), wayland.end(), [&](const std::string& own) {
                return variable.starts_with(own.substr(0, own.find('=') + 1));
            }))
            environment.emplace_back(variable);
    }
    environment.insert(environment.end(), wayland.begin(), wayland.end());
    std::vector<char*> envp;
    for (auto& e : environment)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<char*> argv{const_cast<char*>(PELLWICK_EXECUTABLE), nullptr};
    GPid pid = 0;
    gint trace_fd = -1;
    if (!g_spawn_async_with_pipes(nullptr, argv.data(), envp.data(), G_SPAWN_DO_NOT_REAP_CHILD,
                                  nullptr, nullptr, &pid, nullptr, nullptr, &trace_fd, nullptr))
        return false;
    std::mutex mutex;
    std::string trace;
    std::thread reader([&] {
        char buffer[4096];
        for (ssize_t n; (n = read(trace_fd, buffer, sizeof buffer)) > 0;) {
            std::lock_guard lock(mutex);
            trace.append(buffer, size_t(n));
        }
    });
    const bool shown = eventually([&] {
        std::lock_guard lock(mutex);
        return trace.find(".set_window_geometry(") != std::string::npos;
    });
    settled(
        [&] {
            std::lock_guard lock(mutex);
            return trace.size();
        },
        5);
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    reader.join();
    close(trace_fd);
    return shown && WIFEXITED(status);
}

// A Wayland session knows no place of the window: its first start records none, and the next
// start on X11 leaves the place to the window manager (not the screen's corner); the place the
// window gets there is recorded as any X11 place is.
TEST(Session, AFirstStartOnWaylandLeavesThePlaceToTheNextX11Session) {
    if (on_wayland())
        GTEST_SKIP() << "the next session is an X11 one";
    start_window_manager();
    std::filesystem::remove(state_file());
    ASSERT_TRUE(first_start_on_mutter());
    auto record = saved_main_record();
    EXPECT_TRUE(record.value("place_unknown", false)) << record.dump();

    shell::PhysicalPosition place;
    Program program;
    program.run([&] {
        ASSERT_TRUE(eventually([&] { return shown(program); }));
        settled_size(program);
        place = settled(
            [&] { return program.window()->outer_position().value_or(shell::PhysicalPosition{}); },
            5);
        quit(program);
    });
    EXPECT_NE(place, (shell::PhysicalPosition{0, 0}));
    record = saved_main_record();
    EXPECT_FALSE(record.contains("place_unknown")) << record.dump();
    EXPECT_EQ(record["x"], place.x);
    EXPECT_EQ(record["y"], place.y);
}

// The program started again with a link, and the launcher's activation token in its environment
// as a Wayland launcher (XDG_ACTIVATION_TOKEN) or an X11 one (DESKTOP_STARTUP_ID) gives it.
int launch_with_token(const std::string& variable, const std::string& token,
                      const std::string& link) {
    std::vector<std::string> environment;
    // Only the running instance's protocol trace is wanted.
    for (char** entry = environ; *entry; ++entry)
        if (!std::string_view(*entry).starts_with("WAYLAND_DEBUG="))
            environment.emplace_back(*entry);
    environment.push_back(variable + "=" + token);
    std::vector<char*> envp;
    for (auto& e : environment)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<char*> argv{const_cast<char*>(PELLWICK_EXECUTABLE), const_cast<char*>(link.c_str()),
                            nullptr};
    gint status = -1;
    if (!g_spawn_sync(nullptr, argv.data(), envp.data(), G_SPAWN_STDERR_TO_DEV_NULL, nullptr,
                      nullptr, nullptr, nullptr, &status, nullptr))
        return -1;
    return g_spawn_check_wait_status(status, nullptr) ? 0 : 1;
}

// Whether a client's protocol trace (WAYLAND_DEBUG) holds an xdg-activation request with `token`.
bool activated_with(const std::string& trace, const std::string& token) {
    const std::string request = ".activate(\"" + token + "\", wl_surface@";
    std::istringstream lines(trace);
    for (std::string line; std::getline(lines, line);) {
        if (line.find("xdg_activation_v1@") != std::string::npos &&
            line.find(request) != std::string::npos)
            return true;
    }
    return false;
}

// A Wayland compositor raises a window only for a request carrying the launcher's token; the
// client's own protocol trace shows the request. (mutter does not raise for a token that a
// headless client obtained, so the trace, not the stacking, is what can be checked there.)
TEST(Session, ASignInLinkFromASecondLaunchBringsTheWindowForwardWithItsToken) {
    start_window_manager();
    std::optional<ProtocolTrace> trace;
    if (on_wayland())
        trace.emplace();
    SiteServer site;
    serve_site(site);
    Program program;
    const std::string variable = on_wayland() ? "XDG_ACTIVATION_TOKEN" : "DESKTOP_STARTUP_ID";
    struct Case {
        const char* window;
        std::string token;  // the launcher's
        std::string signin; // the link's
    };
    const Case cases[] = {
        {"open", "pellwick-launch-open_TIME10", "0123456789abcdefghij-open"},
        {"closed", "pellwick-launch-closed_TIME20", "0123456789abcdefghij-closed"}};
    program.run([&] {
        ASSERT_TRUE(program.showing(SITE + "/apps"));
        for (const Case& c : cases) {
            SCOPED_TRACE(c.window);
            if (std::string_view(c.window) == "closed") {
                ASSERT_TRUE(program.window()->hide());
            }
            const std::string link = "pellwick://auth/confirm?token=" + c.signin;
            ASSERT_EQ(launch_with_token(variable, c.token, link), 0);
            EXPECT_TRUE(program.showing(SITE + "/auth/confirm?token=" + c.signin));
            EXPECT_TRUE(eventually([&] { return shown(program); }));
            if (!on_wayland()) {
                EXPECT_TRUE(
                    eventually([&] { return program.window()->is_focused().value_or(false); }));
            }
            ASSERT_TRUE(program.window()->navigate(SITE + "/apps"));
        }
    });
    if (!trace)
        return;
    const std::string text = trace->finish();
    for (const Case& c : cases)
        EXPECT_TRUE(activated_with(text, c.token))
            << c.window << ": the window was not activated with the launch's token";
}

// A record of a larger screen, or of a scale-1 screen now at scale 2 (GNOME's monitor setting
// changed while the program was not running), and a first start open within the screen's work
// area: 960x540 logical on the 1920x1080 monitor at scale 2 (GTK 3 reads that monitor as
// 1920x1080 there).
TEST(Session, ARecordedSizeNeverOpensLargerThanAHiDPIScreen) {
    if (session() != Session::Mutter)
        GTEST_SKIP() << "the monitor's scale is set through mutter";
    // mutter answers for its displays a moment after its socket.
    ASSERT_TRUE(eventually([] { return set_monitor_scale(2.0); }));
    const nlohmann::json ten = {{"x", 0},
                                {"y", 0},
                                {"prev_x", 0},
                                {"prev_y", 0},
                                {"maximized", false},
                                {"visible", true},
                                {"decorated", true},
                                {"fullscreen", false}};
    struct Case {
        const char* record;
        nlohmann::json size; // null: no record, a first start
    };
    const Case cases[] = {
        {"without a scale", {{"width", 1280}, {"height", 886}}},
        {"of scale 2", {{"width", 2560}, {"height", 1772}, {"scale", 2}}},
        {"none", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.record);
        std::filesystem::remove(state_file());
        if (!c.size.is_null()) {
            nlohmann::json record = ten;
            record.update(c.size);
            write_main_record(record);
        }
        auto largest = largest_window_geometry(trace_of_a_start());
        ASSERT_TRUE(largest);
        EXPECT_LE(largest->first, 960) << largest->first << "x" << largest->second;
        EXPECT_LE(largest->second, 540) << largest->first << "x" << largest->second;
    }
}

// The left edge of the first monitor the window was shown on, from a client's protocol trace: the
// first output its surfaces entered, and where that output lies (wl_output.geometry).
std::optional<int> first_monitor_left(const std::string& trace) {
    std::map<std::string, int> left; // output object -> its x
    std::istringstream lines(trace);
    for (std::string line; std::getline(lines, line);) {
        char output[32] = {};
        int x = 0;
        if (auto at = line.find(" wl_output@");
            at != std::string::npos &&
            std::sscanf(line.c_str() + at + 1, "wl_output@%31[0-9].geometry(%d,", output, &x) == 2)
            left[output] = x;
        if (auto at = line.find(".enter(wl_output@");
            line.find(" wl_surface@") != std::string::npos && at != std::string::npos &&
            std::sscanf(line.c_str() + at, ".enter(wl_output@%31[0-9])", output) == 1 &&
            left.contains(output))
            return left[output];
    }
    return std::nullopt;
}

// mutter shows a new window on the monitor under the pointer: on a 1024x768 second monitor, a
// record of the 1920x1080 first one (1280x886, as a session there left it) must not open larger
// than the second's work area, as the compositor has the window once it has settled. (mutter
// pushes a window too large for that monitor partly onto the first.)
TEST(Session, AWindowShownOnASmallerSecondMonitorFitsIt) {
    if (session() != Session::Mutter || !std::getenv("PELLWICK_ITEST_SECOND_MONITOR"))
        GTEST_SKIP() << "a second monitor on GNOME's compositor";
    // mutter answers for its input a moment after its socket.
    ASSERT_TRUE(eventually([] { return move_pointer(1920 + 512, 384); }));
    write_main_record({{"width", 1280},
                       {"height", 886},
                       {"x", 0},
                       {"y", 0},
                       {"prev_x", 0},
                       {"prev_y", 0},
                       {"maximized", false},
                       {"visible", true},
                       {"decorated", true},
                       {"fullscreen", false}});
    const std::string trace = trace_of_a_start();
    ASSERT_EQ(first_monitor_left(trace), 1920) << "not shown on the second monitor first";
    const auto sizes = window_geometries(trace);
    ASSERT_FALSE(sizes.empty());
    const auto [width, height] = sizes.back();
    EXPECT_LE(width, 1024) << width << "x" << height;
    EXPECT_LE(height, 768) << width << "x" << height;
    // The record keeps the size the window has there.
    EXPECT_LE(saved_main_record()["width"], 1024);
}

// A GTK application's window in front of the program's (tests/integration/activation_launcher):
// each click on it gives the activation token the compositor grants for that click.
class Launcher {
public:
    Launcher() {
        std::vector<char*> argv{const_cast<char*>(PELLWICK_ACTIVATION_LAUNCHER), nullptr};
        m_started = g_spawn_async_with_pipes(nullptr, argv.data(), nullptr, GSpawnFlags(0), nullptr,
                                             nullptr, &m_pid, nullptr, &m_out, nullptr, nullptr);
    }
    ~Launcher() {
        if (!m_started)
            return;
        kill(m_pid, SIGTERM);
        waitpid(m_pid, nullptr, 0);
        close(m_out);
    }
    // Whether its window is shown.
    bool shown() { return m_started && next_line() == "shown"; }
    // The token of a click on its window; empty when none came.
    std::string click() {
        if (!m_started || !click_button(1))
            return {};
        return next_line();
    }

private:
    std::string next_line() {
        for (size_t end; (end = m_read.find('\n')) == std::string::npos;) {
            pollfd ready{m_out, POLLIN, 0};
            char buffer[512];
            ssize_t n = 0;
            if (poll(&ready, 1, 10'000) != 1 || (n = read(m_out, buffer, sizeof buffer)) <= 0)
                return {};
            m_read.append(buffer, size_t(n));
        }
        const size_t end = m_read.find('\n');
        std::string line = m_read.substr(0, end);
        m_read.erase(0, end + 1);
        return line;
    }
    bool m_started = false;
    GPid m_pid = 0;
    gint m_out = -1;
    std::string m_read;
};

// The launch a GTK or GNOME application makes with GLib 2.74: a real token of the compositor's,
// for the user's click, given only as DESKTOP_STARTUP_ID. The window comes forward for it from
// behind the launcher, and then from minimised (the launcher is what the click meets then).
TEST(Session, ALinkLaunchedByAGtkApplicationBringsTheWindowForward) {
    if (session() != Session::Mutter)
        GTEST_SKIP() << "a compositor that grants activation for a click's token";
    SiteServer site;
    serve_site(site);
    Program program;
    program.run([&] {
        ASSERT_TRUE(program.showing(SITE + "/apps"));
        ASSERT_TRUE(eventually([&] { return shown(program); }));
        Launcher launcher;
        ASSERT_TRUE(launcher.shown());
        ASSERT_TRUE(eventually([&] { return !program.window()->is_focused().value_or(true); }));
        for (const char* window : {"behind", "minimised"}) {
            SCOPED_TRACE(window);
            if (std::string_view(window) == "minimised") {
                // No Wayland state tells a client it is minimised; the focus goes with it.
                program.on_main([&] { gtk_window_iconify(program.window()->gtk_window()); });
            }
            ASSERT_TRUE(eventually([&] { return !program.window()->is_focused().value_or(true); }));
            const std::string token = launcher.click();
            ASSERT_FALSE(token.empty());
            const std::string signin = std::string("0123456789abcdefghij-") + window;
            ASSERT_EQ(launch_with_token("DESKTOP_STARTUP_ID", token,
                                        "pellwick://auth/confirm?token=" + signin),
                      0);
            EXPECT_TRUE(program.showing(SITE + "/auth/confirm?token=" + signin));
            // A minimised window has no focus.
            EXPECT_TRUE(
                eventually([&] { return program.window()->is_focused().value_or(false); }, 5s))
                << "the window stayed " << window;
        }
    });
}

// A first launch from a Wayland launcher: GTK 3 reads only DESKTOP_STARTUP_ID, so the program
// hands the launcher's XDG_ACTIVATION_TOKEN to GTK itself, and its first window is activated
// with it.
TEST(Session, AFirstLaunchActivatesItsWindowWithTheLaunchersToken) {
    if (!on_wayland())
        GTEST_SKIP() << "X11 launchers give DESKTOP_STARTUP_ID, which GTK reads itself";
    const std::string token = "pellwick-first-launch_TIME5";
    std::vector<std::string> environment;
    for (char** entry = environ; *entry; ++entry)
        environment.emplace_back(*entry);
    environment.push_back("WAYLAND_DEBUG=client");
    environment.push_back("XDG_ACTIVATION_TOKEN=" + token);
    std::vector<char*> envp;
    for (auto& e : environment)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<char*> argv{const_cast<char*>(PELLWICK_EXECUTABLE), nullptr};
    GPid pid = 0;
    gint trace_fd = -1;
    ASSERT_TRUE(g_spawn_async_with_pipes(nullptr, argv.data(), envp.data(),
                                         G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr, &pid, nullptr,
                                         nullptr, &trace_fd, nullptr));
    std::mutex mutex;
    std::string trace;
    std::thread reader([&] {
        char buffer[4096];
        for (ssize_t n; (n = read(trace_fd, buffer, sizeof buffer)) > 0;) {
            std::lock_guard lock(mutex);
            trace.append(buffer, size_t(n));
        }
    });
    EXPECT_TRUE(eventually([&] {
        std::lock_guard lock(mutex);
        return activated_with(trace, token);
    }));
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    reader.join();
    close(trace_fd);
}

} // namespace
} // namespace pellwick::itest
