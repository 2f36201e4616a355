// The longest stall of the program's main loop while a desktop service it calls hangs: the
// service is a real one on the program's private session bus (python-dbusmock, or the desktop's
// own accessibility bus), stopped with SIGSTOP, so it neither answers nor goes away.
//
//   desktop_stall [SERVICE...]   (default: all of them, each in a process of its own)
//
// Services: idle (nothing hangs: the noise floor), notifications, opener (a D-Bus-activatable
// default handler), file-manager, badge (a launcher listening for it), portal (the OpenURI
// portal GLib uses when told to, GTK_USE_PORTAL=1), a11y (the accessibility bus and its
// launcher, stopped after the program started), a11y-at-start (the bus stopped before it
// started, its launcher still answering), a11y-launcher-at-start (both stopped before).
//
// The program runs in this process, as the integration tests run it (a real window under Xvfb, a
// private bus and network). A 5 ms timer on the main loop is the heartbeat: the longest time
// between two of its ticks, less its period, is the stall. Each service is asked several times,
// as the user would make it be (alerts while the window is away, links, "Show in folder"), for
// 8 s. The goal is under 50 ms per service. Also printed: the time from building the program to
// its window (what a service that hangs at start costs).
#include "environment.h"
#include "harness.h"
#include "shell/dialogs.h"
#include "shell/notifier.h"
#include "shell/opener.h"
#include "support/processes.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <glib.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace pellwick;
using namespace pellwick::itest;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::vector<std::string> SERVICES = {
    "idle",   "notifications", "opener",        "file-manager",          "badge",
    "portal", "a11y",          "a11y-at-start", "a11y-launcher-at-start"};
constexpr int HEARTBEAT_MS = 5;
constexpr auto MEASURED = 8s;
constexpr double GOAL_MS = 50;

struct Heartbeat {
    std::atomic<int64_t> last{0};
    std::atomic<int64_t> longest{0};

    static int64_t now() { return Clock::now().time_since_epoch().count(); }
    void reset() {
        longest = 0;
        last = now();
    }
    static gboolean tick(gpointer data) noexcept {
        auto* self = static_cast<Heartbeat*>(data);
        int64_t at = now();
        int64_t gap = at - self->last.exchange(at);
        if (gap > self->longest)
            self->longest = gap;
        return G_SOURCE_CONTINUE;
    }
    // Counting the time since the last tick: a loop that is still held has not ticked since.
    double stall_ms() const {
        int64_t held = std::max<int64_t>(longest, now() - last);
        double gap = std::chrono::duration<double, std::milli>(Clock::duration(held)).count();
        return std::max(0.0, gap - HEARTBEAT_MS);
    }
};

// A helper in a process group of its own: in this process's group, which is orphaned when the
// benchmark runs in a session of its own, a stopped helper is hung up on and resumed whenever
// one of the group's processes ends.
int start_stoppable(std::vector<std::string> argv) {
    argv.insert(argv.begin(), {"/usr/bin/python3", "-c",
                               "import os, sys; os.setpgid(0, 0); "
                               "os.execvp(sys.argv[1], sys.argv[1:])"});
    return start_helper(argv);
}

GDBusConnection* bus() {
    static GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    return connection;
}

bool owned(const char* name) {
    GVariant* reply = g_dbus_connection_call_sync(
        bus(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE,
        -1, nullptr, nullptr);
    gboolean has = FALSE;
    if (reply) {
        g_variant_get(reply, "(b)", &has);
        g_variant_unref(reply);
    }
    return has;
}

// A python-dbusmock object `name` at `path` whose `interface` has `methods` (name, in, out).
int mock_service(const char* name, const char* path, const char* interface,
                 const std::vector<std::array<const char*, 3>>& methods) {
    int pid =
        start_stoppable({"/usr/bin/python3", "-m", "dbusmock", "--session", name, path, interface});
    if (!eventually([&] { return owned(name); }, 20s)) {
        std::fprintf(stderr, "desktop_stall: %s did not start\n", name);
        std::exit(1);
    }
    for (const auto& [method, in, out] : methods) {
        std::string code = std::string(out) == "o" ? "ret = '/org/pellwick/bench'" : "";
        GVariant* reply = g_dbus_connection_call_sync(
            bus(), name, path, "org.freedesktop.DBus.Mock", "AddMethod",
            g_variant_new("(sssss)", interface, method, in, out, code.c_str()), nullptr,
            G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
        if (reply)
            g_variant_unref(reply);
    }
    return pid;
}

// How many calls of `method` the python-dbusmock object `name` at `path` has received.
size_t calls_received(const char* name, const char* path, const char* method) {
    GVariant* reply = g_dbus_connection_call_sync(bus(), name, path, "org.freedesktop.DBus.Mock",
                                                  "GetMethodCalls", g_variant_new("(s)", method),
                                                  G_VARIANT_TYPE("(a(tav))"),
                                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (!reply)
        return 0;
    GVariant* calls = g_variant_get_child_value(reply, 0);
    size_t count = g_variant_n_children(calls);
    g_variant_unref(calls);
    g_variant_unref(reply);
    return count;
}

void signal_tree(int pid, int signal) {
    for (pid_t member : bench::tree_of(pid, bench::process_table()))
        kill(member, signal);
}

// The page's bridge call that reports a new alert while the window is away.
void report_alert(Program& program, int id) {
    (void)program.js("return await window.__PELLWICK__.invoke('set_unread', {count: " +
                     std::to_string(id) + ", latest: {id: " + std::to_string(id) +
                     ", title: 'Rank changed', body: 'Up 3 & more'}}).then(() => 'ok');");
}

int measure(const std::string& service) {
    setup_environment();
    install_url_handlers();
    auto applications = home_dir() / ".local/share/applications";
    int stopped = 0; // the service's process, stopped while measuring
    // The stand-in and the method that shows the program reached it.
    struct Asked {
        const char *name = nullptr, *path = nullptr, *method = nullptr;
    } asked;
    std::function<void(Program&, int round)> ask;

    if (service == "notifications") {
        stopped = start_stoppable({"/usr/bin/python3", "-m", "dbusmock", "--session", "--template",
                                   "notification_daemon"});
        eventually([] { return owned("org.freedesktop.Notifications"); }, 20s);
        asked = {"org.freedesktop.Notifications", "/org/freedesktop/Notifications", "Notify"};
        ask = [](Program& program, int round) { report_alert(program, round + 2); };
    } else if (service == "opener") {
        std::ofstream(applications / "org.pellwick.BenchHandler.desktop")
            << "[Desktop Entry]\nType=Application\nName=Bench handler\nNoDisplay=true\n"
               "DBusActivatable=true\nExec=/bin/true %u\nMimeType=x-scheme-handler/bench-stall;\n";
        std::ofstream(home_dir() / ".config/mimeapps.list", std::ios::app)
            << "x-scheme-handler/bench-stall=org.pellwick.BenchHandler.desktop\n";
        stopped = mock_service("org.pellwick.BenchHandler", "/org/pellwick/BenchHandler",
                               "org.freedesktop.Application",
                               {{"Open", "asa{sv}", ""}, {"Activate", "a{sv}", ""}});
        asked = {"org.pellwick.BenchHandler", "/org/pellwick/BenchHandler", "Open"};
        ask = [](Program& program, int) {
            program.on_main([&] {
                (void)program.app().service<shell::UrlOpener>().open_url("bench-stall://x");
            });
        };
    } else if (service == "file-manager") {
        stopped = mock_service("org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                               "org.freedesktop.FileManager1", {{"ShowItems", "ass", ""}});
        asked = {"org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "ShowItems"};
        auto file = home_dir() / "Downloads" / "report.csv";
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file) << "x";
        ask = [file](Program& program, int) {
            program.on_main([&] { (void)program.app().service<shell::UrlOpener>().reveal(file); });
        };
    } else if (service == "badge") {
        stopped = start_stoppable(
            {"dbus-monitor", "--session", "interface='com.canonical.Unity.LauncherEntry'"});
        std::this_thread::sleep_for(1s);
        ask = [](Program& program, int round) {
            program.on_main([&] {
                for (int i = 0; i < 100; ++i)
                    (void)program.window()->set_badge_label(std::to_string(round * 100 + i));
            });
        };
    } else if (service == "portal") {
        // GIO asks the portal for a scheme no local application takes.
        setenv("GTK_USE_PORTAL", "1", 1);
        // Only the opener is measured: the network monitor and the proxy resolver would ask the
        // stand-in too.
        setenv("GIO_USE_NETWORK_MONITOR", "base", 1);
        setenv("GIO_USE_PROXY_RESOLVER", "dummy", 1);
        stopped = mock_service("org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                               "org.freedesktop.portal.OpenURI",
                               {{"OpenURI", "ssa{sv}", "o"}, {"OpenFile", "sha{sv}", "o"}});
        asked = {"org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop", "OpenURI"};
        ask = [](Program& program, int) {
            program.on_main([&] {
                (void)program.app().service<shell::UrlOpener>().open_url("bench-portal://x");
            });
        };
    } else if (service.starts_with("a11y")) {
        unsetenv("NO_AT_BRIDGE");
        stopped = start_stoppable({"/usr/libexec/at-spi-bus-launcher", "--launch-immediately"});
        eventually([] { return owned("org.a11y.Bus"); }, 20s);
        std::this_thread::sleep_for(1s);
        if (service == "a11y-launcher-at-start")
            signal_tree(stopped, SIGSTOP);
        else if (service == "a11y-at-start")
            for (pid_t member : bench::tree_of(stopped, bench::process_table()))
                if (member != stopped)
                    kill(member, SIGSTOP);
        ask = [](Program& program, int round) {
            // What the bridge reports to the bus: windows shown and hidden, a dialog, a page.
            (void)program.window()->hide();
            (void)program.window()->show();
            (void)program.app().service<shell::Dialogs>().show_message(
                {"Update ready", "Restart now?", "Restart", "Later", program.window()},
                [](bool) {});
            (void)program.js("document.title = 'round " + std::to_string(round) + "'; return 1");
        };
    } else if (service != "idle") {
        std::fprintf(stderr, "desktop_stall: no service %s\n", service.c_str());
        return 2;
    }

    SiteServer site;
    site.routes().Get("/login", status(200));
    site.routes().Get("/apps", html("<!DOCTYPE html><title>Apps</title>"));
    site.start();
    auto built = Clock::now();
    Program program;
    static Heartbeat heartbeat;
    double start_ms = -1, stall_ms = -1;
    program.run([&] {
        if (!program.showing("http://localhost:3100/apps", 60s))
            return;
        start_ms = std::chrono::duration<double, std::milli>(Clock::now() - built).count();
        if (service == "notifications")
            report_alert(program, 1); // the baseline: the first report posts nothing
        (void)program.window()->hide();
        program.on_main([] { g_timeout_add(HEARTBEAT_MS, Heartbeat::tick, &heartbeat); });
        std::this_thread::sleep_for(500ms);
        if (stopped && !service.ends_with("at-start"))
            signal_tree(stopped, SIGSTOP);
        heartbeat.reset();
        auto end = Clock::now() + MEASURED;
        for (int round = 0; Clock::now() < end; ++round) {
            if (ask)
                ask(program, round);
            std::this_thread::sleep_for(std::min<Clock::duration>(1s, end - Clock::now()));
        }
        stall_ms = heartbeat.stall_ms();
        if (stopped)
            signal_tree(stopped, SIGCONT);
        if (asked.name)
            eventually([&] { return calls_received(asked.name, asked.path, asked.method) > 0; },
                       10s);
    });
    std::string reached;
    if (asked.name)
        reached = "   " + std::string(asked.method) + " calls received once resumed: " +
                  std::to_string(calls_received(asked.name, asked.path, asked.method));
    if (stopped)
        signal_tree(stopped, SIGCONT);
    // The accessibility bus's own processes are the launcher's, not helpers of this process.
    if (service.starts_with("a11y"))
        signal_tree(stopped, SIGTERM);
    if (stall_ms < 0) {
        std::printf("%-22s failed: the page never showed\n", service.c_str());
        return 1;
    }
    std::printf("%-22s longest stall %8.1f ms (goal < %.0f ms: %s)   start to window %6.0f ms%s\n",
                service.c_str(), stall_ms, GOAL_MS, stall_ms < GOAL_MS ? "met" : "missed", start_ms,
                reached.c_str());
    std::fflush(stdout);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    // As the integration tests: a user other than root is root in a user namespace of its own.
    if (geteuid() != 0 && !std::getenv("PELLWICK_ITEST_USER_NAMESPACE")) {
        setenv("PELLWICK_ITEST_USER_NAMESPACE", "1", 1);
        std::vector<char*> args{const_cast<char*>("unshare"), const_cast<char*>("--user"),
                                const_cast<char*>("--map-root-user"), const_cast<char*>("--")};
        args.insert(args.end(), argv, argv + argc);
        args.push_back(nullptr);
        execvp("unshare", args.data());
        std::perror("unshare");
        return 2;
    }
    if (argc == 3 && std::string_view(argv[1]) == "--one")
        return measure(argv[2]);
    std::vector<std::string> chosen(argv + 1, argv + argc);
    if (chosen.empty())
        chosen = SERVICES;
    int failures = 0;
    for (const auto& service : chosen) {
        if (std::find(SERVICES.begin(), SERVICES.end(), service) == SERVICES.end()) {
            std::fprintf(stderr, "usage: desktop_stall [%s...]\n", "SERVICE");
            return 2;
        }
        // Each in a process of its own: a fresh bus, and a bridge that starts with the program.
        pid_t pid = fork();
        if (pid == 0) {
            execl("/proc/self/exe", argv[0], "--one", service.c_str(), nullptr);
            _exit(127);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        failures += !(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    return failures ? 1 : 0;
}
