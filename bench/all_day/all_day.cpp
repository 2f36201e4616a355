// A working day compressed into minutes: the program and the bare sandboxed window
// (bench/baseline), launched twice, run the same day against the devsite side by side, on a
// private Xvfb display and session bus with a stand-in notification server (python3-dbusmock),
// and the memory of every process of each is reported after the warm-up, halfway and at the end.
//
//   all_day [--steps N] [--calls N] [--warm-up N] [--warm-up-seconds N] [--settle-seconds N]
//           [--zoom-every N] [--only program|bare]
//
// Defaults: 5,000 steps of 60 bridge calls each (300,000 "set_unread"), a warm-up of a tenth of
// the steps (at least 120, so it has seen one of everything) and at least 75 s: the program's
// first background update check, a minute after its start, loads the update engine and the TLS
// libraries once, which is no growth over a day (--warm-up-seconds 0 counts it); --steps 1500 is
// a run of a few minutes. Each step, in the page: the bridge calls (the program only: the bare
// window has no bridge), then an in-app page change, drawn in the page
// (pushState) four times in five and a full load the fifth, so the back-forward list grows by one
// entry a step; every fiftieth step a new alert (a notification, the window not being focused),
// every hundredth a download of the page's notes. Every --zoom-every steps the bench presses
// Ctrl+plus or Ctrl+minus in the window (xdotool).
//
// The page is driven by soak.js, which this bench adds to every page of the devsite: it listens
// on the development origin's port and passes each request on to the devsite on another port,
// adding the script to the pages, and answers the script's "/bench/step" with the plan.
//
// Memory: Pss and Anonymous from /proc/PID/smaps_rollup per process of the subject's tree, once
// the warm-up's last step was reached, halfway and at the end, each after the pages were still for
// --settle-seconds (30). A busy page's web process gives back 2-3 MiB of what its last steps left
// some ten seconds after the page goes still (measured): a figure taken sooner counts that garbage
// at the end but not after the warm-up, whose pages wait there far longer. The figure 3 s after
// the last step is shown beside it.
// Goals: the program's growth over the day <= the bare window's (1.0x), and its web process at the
// end within 10 % of its warm-up figure. A second bare window (the control, unless --only) runs the
// same day beside them: the two bare windows' difference is the noise the first verdict allows. PSS
// divides shared pages among processes that map them, so the anonymous memory is shown beside it.
#include "devsite/harness.h"
#include "support/processes.h"

// clang-format off
#include <httplib.h> // before Xlib, whose macros would replace its names

#include "support/x_windows.h"
// clang-format on
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <unistd.h>

namespace {

using namespace pellwick;
using bench::ignore_x_errors;
using bench::Memory;
using bench::memory_of;
using bench::window_of;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int SITE_PORT = 3100, DEVSITE_PORT = 3103;
constexpr const char* CONTROL_TAG = "PellwickBenchControl";
std::atomic<bool> g_stopping = false;

struct Options {
    int steps = 5000;
    int calls = 60;
    int warm_up = -1; // a tenth of the steps
    int warm_up_seconds = 75;
    int settle_seconds = 30;
    int zoom_every = 40;
    std::string only;
};

std::string file_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The step the subject's page last reported, and whether the bench holds it there.
struct Progress {
    std::atomic<int> step = 0;
    std::atomic<int> hold_at = -1; // the page waits at this step while >= 0
};

// The development origin: the devsite's answers passed on, soak.js added to its pages.
std::unique_ptr<httplib::Server> serve_site(std::thread& thread, const Options& options,
                                            std::map<std::string, Progress>& progress) {
    auto server = std::make_unique<httplib::Server>();
    const std::string script = file_text(SOAK_SCRIPT);
    server->Get("/bench/soak.js", [script](const httplib::Request&, httplib::Response& res) {
        res.set_header("Cache-Control", "no-store");
        res.set_content(script, "text/javascript");
    });
    server->Get("/bench/step", [&options, &progress](const httplib::Request& req,
                                                     httplib::Response& res) {
        int step = 0;
        std::string n = req.get_param_value("n");
        std::from_chars(n.data(), n.data() + n.size(), step);
        // The program names itself in its user agent, the control is tagged; the bare window is
        // neither.
        const std::string agent = req.get_header_value("User-Agent");
        Progress& subject = progress.at(agent.find("Pellwick-") != std::string::npos   ? "program"
                                        : agent.find(CONTROL_TAG) != std::string::npos ? "control"
                                                                                       : "bare");
        subject.step = step;
        // A held page's question is answered when the hold ends, or after 20 s: a page that holds
        // makes one request in 20 s, so every figure is of a still page.
        int hold = subject.hold_at;
        for (auto until = Clock::now() + 20s;
             hold >= 0 && step >= hold && Clock::now() < until && !g_stopping;
             hold = subject.hold_at)
            std::this_thread::sleep_for(50ms);
        res.set_header("Cache-Control", "no-store");
        res.set_content("{\"steps\":" + std::to_string(options.steps) +
                            ",\"calls\":" + std::to_string(options.calls) +
                            ",\"hold\":" + (hold >= 0 && step >= hold ? "true" : "false") + "}",
                        "application/json");
    });
    auto pass_on = [](const httplib::Request& req, httplib::Response& res) {
        httplib::Client devsite("127.0.0.1", DEVSITE_PORT);
        httplib::Headers headers;
        for (const auto& [name, value] : req.headers)
            if (name == "User-Agent" || name == "Content-Type" || name == "Accept")
                headers.emplace(name, value);
        std::string target = req.target.empty() ? req.path : req.target;
        auto answer = req.method == "POST" ? devsite.Post(target, headers, req.body,
                                                          req.get_header_value("Content-Type"))
                                           : devsite.Get(target, headers);
        if (!answer) {
            res.status = 502;
            return;
        }
        res.status = answer->status;
        std::string type = answer->get_header_value("Content-Type");
        std::string body = answer->body;
        for (const char* name : {"Content-Disposition", "Cache-Control", "Location"})
            if (answer->has_header(name))
                res.set_header(name, answer->get_header_value(name));
        if (type.starts_with("text/html"))
            if (auto at = body.rfind("</body>"); at != std::string::npos)
                body.insert(at, "<script src=\"/bench/soak.js\" defer></script>\n");
        res.set_content(body, type.empty() ? "application/octet-stream" : type);
    };
    server->Get(".*", pass_on);
    server->Post(".*", pass_on);
    if (!server->bind_to_port("127.0.0.1", SITE_PORT))
        return nullptr;
    thread = std::thread([s = server.get()] { s->listen_after_bind(); });
    return server;
}

// By process name (the web process, the network process, the UI process, the sandbox's helpers),
// summed over processes of one name, and the whole tree under "total".
std::map<std::string, Memory> snapshot(pid_t root) {
    auto table = bench::process_table();
    std::map<std::string, Memory> result;
    for (pid_t pid : bench::tree_of(root, table)) {
        Memory m = memory_of(pid);
        std::string name = table.count(pid) ? table[pid].name : "?";
        if (pid == root)
            name = "UI process";
        for (const std::string& key : {name, std::string("total")}) {
            result[key].pss += m.pss;
            result[key].anonymous += m.anonymous;
        }
    }
    return result;
}

struct Day {
    std::map<std::string, Memory> warm, middle, end;
    std::map<std::string, Memory> busy_middle, busy_end; // 3 s after the last step
    double seconds = 0;
    int notifications = 0;
};

int notify_calls() {
    FILE* calls =
        popen("gdbus call --session --dest org.freedesktop.Notifications --object-path "
              "/org/freedesktop/Notifications --method org.freedesktop.DBus.Mock.GetCalls "
              "2>/dev/null",
              "r");
    if (!calls)
        return -1;
    std::string text;
    char buffer[4096];
    while (size_t n = fread(buffer, 1, sizeof buffer, calls))
        text.append(buffer, n);
    pclose(calls);
    int count = 0;
    for (size_t at = 0; (at = text.find("'Notify'", at)) != std::string::npos; ++at)
        ++count;
    return count;
}

struct Subject {
    std::string name;
    std::vector<std::string> argv;
};

// Both subjects side by side, so that whatever else the machine runs moves their PSS alike. Each
// is held at the same steps and measured there while both pages are still.
std::optional<std::map<std::string, Day>> run_days(Display* display,
                                                   const std::vector<Subject>& subjects,
                                                   const Options& options,
                                                   std::map<std::string, Progress>& progress) {
    struct Running {
        const Subject* subject;
        harness::TempDir home;
        harness::Process process;
        int zoomed_at = 0;
        bool zoom_in = true;
    };
    std::vector<Running> running;
    const int notified_before = notify_calls();
    for (const Subject& subject : subjects) {
        auto home = harness::TempDir::make("pellwick-all-day");
        if (!home)
            return std::nullopt;
        const auto h = home->path();
        progress[subject.name].step = 0;
        progress[subject.name].hold_at = options.warm_up;
        auto process = harness::Process::spawn(
            {.argv = subject.argv,
             .environment = {"HOME=" + h.string(), "XDG_CONFIG_HOME=" + (h / "config").string(),
                             "XDG_DATA_HOME=" + (h / "data").string(),
                             "XDG_CACHE_HOME=" + (h / "cache").string(),
                             "XDG_DOWNLOAD_DIR=" + (h / "Downloads").string()},
             .output = h / "output.txt"});
        if (!process) {
            std::fprintf(stderr, "all_day: %s\n", process.error().c_str());
            return std::nullopt;
        }
        running.push_back({&subject, std::move(*home), std::move(*process)});
    }
    const auto start = Clock::now();
    // Waits until every page has reached `step` (each holds there when the bench says so),
    // zooming each window in and out on the way.
    auto reach = [&](int step) {
        std::map<std::string, std::pair<int, Clock::time_point>> seen;
        for (;;) {
            bool all = true;
            for (Running& r : running) {
                const std::string& name = r.subject->name;
                if (auto status = r.process.poll()) {
                    std::fprintf(stderr, "all_day: %s ended (status %d):\n%s\n", name.c_str(),
                                 *status, file_text(r.home.path() / "output.txt").c_str());
                    return false;
                }
                const int at = progress[name].step;
                auto& [last_step, last_time] =
                    seen.try_emplace(name, -1, Clock::now()).first->second;
                if (at != last_step) {
                    last_step = at;
                    last_time = Clock::now();
                } else if (at < step && Clock::now() - last_time > 60s) {
                    std::fprintf(stderr, "all_day: %s stopped at step %d\n", name.c_str(), at);
                    return false;
                }
                all = all && at >= step;
                if (options.zoom_every > 0 && at / options.zoom_every > r.zoomed_at) {
                    r.zoomed_at = at / options.zoom_every;
                    if (auto window = window_of(display, r.process.pid(), false)) {
                        std::string keys = r.zoom_in ? "ctrl+plus" : "ctrl+minus";
                        r.zoom_in = !r.zoom_in;
                        std::string command = "xdotool windowfocus " + std::to_string(*window) +
                                              " key --clearmodifiers " + keys + " >/dev/null 2>&1";
                        (void)std::system(command.c_str());
                    }
                }
            }
            if (all)
                return true;
            std::this_thread::sleep_for(50ms);
        }
    };
    auto hold_at = [&](int step) {
        for (const Subject& subject : subjects)
            progress[subject.name].hold_at = step;
    };
    std::map<std::string, Day> days;
    using Figures = std::map<std::string, Memory> Day::*;
    auto measure = [&](Figures when, Figures busy) {
        const auto still = Clock::now();
        std::this_thread::sleep_for(3s);
        if (busy)
            for (Running& r : running)
                days[r.subject->name].*busy = snapshot(r.process.pid());
        std::this_thread::sleep_until(still + std::chrono::seconds(options.settle_seconds));
        for (Running& r : running)
            days[r.subject->name].*when = snapshot(r.process.pid());
    };
    if (!reach(options.warm_up))
        return std::nullopt;
    // Both pages wait at the warm-up's step until its time is up.
    while (Clock::now() - start < std::chrono::seconds(options.warm_up_seconds)) {
        std::this_thread::sleep_for(500ms);
        if (!reach(options.warm_up))
            return std::nullopt;
    }
    measure(&Day::warm, nullptr);
    std::printf("warm-up (step %d) after %.0f s\n", options.warm_up,
                std::chrono::duration<double>(Clock::now() - start).count());
    std::fflush(stdout);
    const auto day_start = Clock::now();
    // Halfway, to tell a rise that levels off from a creep.
    hold_at((options.warm_up + options.steps) / 2);
    if (!reach((options.warm_up + options.steps) / 2))
        return std::nullopt;
    measure(&Day::middle, &Day::busy_middle);
    hold_at(options.steps);
    if (!reach(options.steps))
        return std::nullopt;
    const double seconds = std::chrono::duration<double>(Clock::now() - day_start).count();
    measure(&Day::end, &Day::busy_end);
    // Only the program has the bridge that notifies.
    const int notified = notify_calls() - notified_before;
    for (Running& r : running) {
        days[r.subject->name].seconds = seconds;
        days[r.subject->name].notifications = r.subject->name == "program" ? notified : 0;
        (void)r.process.stop();
    }
    return days;
}

bool parse(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (i + 1 >= argc)
            return false;
        std::string_view value = argv[++i];
        if (arg == "--only") {
            if (value != "program" && value != "bare")
                return false;
            options.only = value;
            continue;
        }
        int number = 0;
        auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), number);
        if (ec != std::errc() || end != value.data() + value.size() || number < 0)
            return false;
        if (arg == "--steps")
            options.steps = std::max(number, 10);
        else if (arg == "--calls")
            options.calls = number;
        else if (arg == "--warm-up")
            options.warm_up = number;
        else if (arg == "--warm-up-seconds")
            options.warm_up_seconds = number;
        else if (arg == "--settle-seconds")
            options.settle_seconds = std::max(number, 3);
        else if (arg == "--zoom-every")
            options.zoom_every = number;
        else
            return false;
    }
    // The warm-up has seen one of everything: a notification, a download, a zoom.
    if (options.warm_up < 0 || options.warm_up >= options.steps)
        options.warm_up = std::min(std::max(options.steps / 10, 120), options.steps / 2);
    return true;
}

} // namespace

int main(int argc, char** argv) {
    Options options;
    if (!parse(argc, argv, options)) {
        std::fputs("usage: all_day [--steps N] [--calls N] [--warm-up N] [--warm-up-seconds N] "
                   "[--settle-seconds N] [--zoom-every N] [--only program|bare]\n",
                   stderr);
        return 2;
    }
    auto session = harness::Session::start();
    if (!session) {
        std::fprintf(stderr, "all_day: %s\n", session.error().c_str());
        return 1;
    }
    auto notifications =
        harness::Process::spawn({.argv = {"/usr/bin/python3", "-m", "dbusmock", "--session",
                                          "--template", "notification_daemon"},
                                 .quiet = true});
    if (!notifications) {
        std::fprintf(stderr, "all_day: %s\n", notifications.error().c_str());
        return 1;
    }
    auto site = harness::DevSite::start(DEVSITE_PATH, DEVSITE_PORT);
    if (!site) {
        std::fprintf(stderr, "all_day: %s\n", site.error().c_str());
        return 1;
    }
    std::map<std::string, Progress> progress;
    progress["program"];
    progress["bare"];
    progress["control"];
    std::thread site_thread;
    auto front = serve_site(site_thread, options, progress);
    if (!front) {
        std::fprintf(stderr, "all_day: port %d is in use\n", SITE_PORT);
        return 1;
    }
    Display* display = XOpenDisplay((*session)->display().c_str());
    if (!display) {
        std::fputs("all_day: cannot open the display\n", stderr);
        return 1;
    }
    XSetErrorHandler(ignore_x_errors);
    std::this_thread::sleep_for(1s); // the notification server claims its name
    std::printf("%d steps (%d bridge calls each in the program), warm-up %d steps; load %s",
                options.steps, options.calls, options.warm_up, file_text("/proc/loadavg").c_str());

    std::vector<Subject> subjects;
    if (options.only != "bare")
        subjects.push_back({"program", {PROGRAM_PATH}});
    if (options.only != "program")
        subjects.push_back({"bare", {BASELINE_PATH, "--sandbox"}});
    if (options.only.empty())
        subjects.push_back({"control", {BASELINE_PATH, "--sandbox", "--tag", CONTROL_TAG}});
    auto ran = run_days(display, subjects, options, progress);
    XCloseDisplay(display);
    g_stopping = true;
    front->stop();
    site_thread.join();
    if (!ran)
        return 1;
    auto& days = *ran;

    std::printf("\nMiB, PSS/anonymous, each %d s after the pages stopped: after the warm-up -> "
                "halfway -> at the end (growth)\n",
                options.settle_seconds);
    for (const auto& [name, day] : days) {
        std::printf("%s: %d steps in %.0f s after the warm-up, %d notifications shown\n",
                    name.c_str(), options.steps - options.warm_up, day.seconds, day.notifications);
        for (const auto& [process, warm] : day.warm) {
            Memory end = day.end.count(process) ? day.end.at(process) : Memory{};
            Memory middle = day.middle.count(process) ? day.middle.at(process) : Memory{};
            std::printf("  %-16s %6.1f/%6.1f -> %6.1f/%6.1f -> %6.1f/%6.1f   (%+5.1f/%+5.1f)\n",
                        process.c_str(), warm.pss, warm.anonymous, middle.pss, middle.anonymous,
                        end.pss, end.anonymous, end.pss - warm.pss, end.anonymous - warm.anonymous);
        }
        auto web = [](const std::map<std::string, Memory>& figures) {
            auto found = figures.find("WebKitWebProces");
            return found == figures.end() ? 0.0 : found->second.anonymous;
        };
        std::printf(
            "  the web process 3 s after the last step, anonymous: halfway %.1f, at the end "
            "%.1f\n",
            web(day.busy_middle), web(day.busy_end));
    }
    if (days.count("program") && days.count("bare")) {
        // PSS also moves with other processes' sharing of library pages; anonymous memory moves
        // with no one else: on a machine others share, the verdict that counts.
        for (bool pss : {true, false}) {
            auto growth = [&](const std::string& name) {
                const Memory &from = days[name].warm["total"], &to = days[name].end["total"];
                return pss ? to.pss - from.pss : to.anonymous - from.anonymous;
            };
            const double program = growth("program"), bare = growth("bare");
            const double noise = days.count("control") ? std::abs(bare - growth("control")) : 0;
            std::printf("%sgrowth of %s, program / bare: %+.1f / %+.1f MiB", pss ? "\n" : "",
                        pss ? "PSS" : "anonymous memory", program, bare);
            if (bare > 0)
                std::printf(" = %.2fx", program / bare);
            if (days.count("control"))
                std::printf(", the control %+.1f (noise %.1f)", growth("control"), noise);
            std::printf("   goal <= 1.0x%s: %s\n", days.count("control") ? " within the noise" : "",
                        program <= std::max(bare, 0.0) + noise ? "met" : "MISSED");
        }
    }
    if (days.count("program")) {
        auto& day = days["program"];
        for (bool pss : {true, false}) {
            const Memory &warm = day.warm["WebKitWebProces"], &end = day.end["WebKitWebProces"];
            const double from = pss ? warm.pss : warm.anonymous, to = pss ? end.pss : end.anonymous;
            std::printf("the program's web process, %s: %.1f -> %.1f MiB (%+.1f %%)   goal within "
                        "10 %%: %s\n",
                        pss ? "PSS" : "anonymous", from, to, 100 * (to - from) / from,
                        to <= from * 1.10 ? "met" : "MISSED");
        }
        // A library page's share of PSS falls and rises as other processes map it and let it go;
        // the bare window's web process maps the same libraries, so its change is the machine's.
        if (days.count("bare")) {
            auto& bare = days["bare"];
            const double own = day.end["WebKitWebProces"].pss - day.warm["WebKitWebProces"].pss;
            const double machine =
                bare.end["WebKitWebProces"].pss - bare.warm["WebKitWebProces"].pss;
            const double from = day.warm["WebKitWebProces"].pss;
            std::printf("the program's web process, PSS less the bare one's change: %+.1f MiB "
                        "(%+.1f %%)   goal within 10 %%: %s\n",
                        own - machine, 100 * (own - machine) / from,
                        own - machine <= from * 0.10 ? "met" : "MISSED");
        }
    }
    std::printf("load at the end: %s", file_text("/proc/loadavg").c_str());
    return 0;
}
