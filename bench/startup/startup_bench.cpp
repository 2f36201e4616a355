// Start-up time and memory of the program against a bare WebKitGTK window (bench/baseline) and
// against the browser a user would otherwise open the site in (Debian's Chromium in its app mode,
// with a fresh profile each launch), in the same run, interleaved, on a private Xvfb display and
// session bus with the devsite serving the development origin.
//
//   startup_bench [--runs N] [--settle-ms MS] [--rtt MS] [--no-unsandboxed] [--no-chromium]
//                 [--no-control] [--also NAME=PATH]...
//
// --rtt MS puts the site a round trip of MS away: the devsite listens on another port and a proxy
// of this process (support/delay_proxy.h) takes the development origin's port, holding back every
// byte by half of MS in each direction and each new connection's first bytes by one round trip
// more, as a handshake would (this kernel has no netem, and the bench runs as any user). The
// page's own "loaded" report crosses the proxy too, so every subject's "/apps" figure carries the
// same half round trip more.
//
// One subject opens the site's "/apps" at once, without the start page ("direct", the bare
// sandboxed window): on a link with latency what the start page's probe costs before the site's
// own page shows in the program's "/apps" against it (goal at 50 ms: <= 1.05x).
//
// The yardstick is the bare window with the web process sandbox on, as in the program
// ("bare-sandbox"): the same security, so what the ratios show is the program's own cost. The
// goals are met against it: first paint and "/apps" loaded <= 1.00x, anonymous memory <= 1.02x,
// PSS <= 1.03x. Beside it, for comparison: the bare window without the sandbox ("bare") and
// Chromium's app mode when it is installed. --also adds another build of the program (an
// earlier one, say) as one more subject, measured and compared like the program.
//
// The yardstick is also launched a second time as if it were another subject ("control"): its
// ratios against itself are what the machine's noise alone makes of a program that costs
// nothing more. A goal missed by no more than that is reported as within the noise; on a machine
// that other work shares, a few percent in time is common (--no-control leaves it out).
//
// Chromium cannot open the program's embedded asset scheme, so it gets the same three start page
// files over HTTP from this process (127.0.0.1:3101, with the program's content security policy),
// plus the origin global the program's page bootstrap would have set; from there the start page
// probes the site and moves on to "/apps" exactly as in the program. As root Chromium runs only
// without its sandbox (--no-sandbox).
//
// First paint: the time from just before the exec to the first moment the X server holds the
// start page's own background colour (#f4f4f4) inside the window's web area, or the band across
// the top of the devsite's pages (#14213d). The program is not changed or instrumented: the bench
// finds the window through its _NET_WM_PID and reads a few pixels of it every millisecond
// (XGetImage). Neither GTK's usual window background nor WebKit's blank view has either colour,
// so one appears once WebKit has painted a frame of the start page or of the site's page, or once
// the program's window shows the start page's colour, which its web area has from the window's
// first frame until the site's page shows (it opens the site's page at once, and the start page
// only when the site cannot be reached).
//
// Memory: once the devsite has logged the "/apps" page's script running ("page ... /apps
// loaded"), and after a settling pause, the proportional set size (Pss in
// /proc/<pid>/smaps_rollup) summed over the process and all its descendants: the UI process,
// the web and network processes, and the sandbox's helpers when there are any. Services the
// session bus starts on request (an accessibility bus) are not descendants and are not counted.
// PSS also moves with whatever else the machine runs: every other process that maps the same
// libraries (another WebKit program, say) lowers it. The anonymous memory (heaps, JIT, GPU-less
// rendering buffers) is shown beside it, since no other process changes it.
//
// To show where the time goes, each kind of descendant's start (from /proc, to the clock tick)
// is reported after the launch.
//
// Between launches everything a launch left behind is ended (this process is a subreaper), and
// each launch gets a fresh home directory. A launch that fails is shown with its output, counted
// and tried again.
#include "devsite/harness.h"
#include "support/delay_proxy.h"
#include "support/processes.h"

// clang-format off
#include <httplib.h> // before Xlib, whose macros would replace its names

#include "support/x_windows.h"
// clang-format on
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <algorithm>
#include <charconv>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace pellwick;
using bench::ignore_x_errors;
using bench::Memory;
using bench::memory_of;
using bench::window_of;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr unsigned long START_PAGE_BACKGROUND = 0xf4f4f4;
constexpr unsigned long SITE_BAND = 0x14213d;
// The band is the top 56 px of the web area, which starts below the program's menu bar.
constexpr int BAND_SEARCH_HEIGHT = 120;

struct Options {
    int runs = 10;
    std::chrono::milliseconds settle = 1000ms;
    int rtt_ms = 0;
    bool unsandboxed = true;
    bool chromium = true;
    bool control = true;
    std::vector<std::pair<std::string, std::string>> also; // name, program
};

// In `argv`, "{home}" stands for the launch's fresh home directory.
struct Subject {
    std::string name;
    std::vector<std::string> argv;
};

constexpr int START_PAGE_PORT = 3101;

// The subject the goals are measured against, and the same again as the noise's measure.
constexpr const char* YARDSTICK = "bare-sandbox";
constexpr const char* CONTROL = "control";
constexpr const char* DIRECT = "direct";
// Where the devsite listens when the proxy takes the origin's port.
constexpr int SITE_PORT = 3100, DELAYED_SITE_PORT = 3102;

struct Goal {
    const char* what;
    double limit;
};
constexpr Goal PAINT_GOAL{"first paint", 1.00}, APPS_GOAL{"/apps loaded", 1.00},
    ANONYMOUS_GOAL{"anonymous", 1.02}, PSS_GOAL{"PSS", 1.03};
// Against the direct window, with latency.
constexpr double DIRECT_APPS_GOAL = 1.05;

std::string file_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The start page for a browser: the embedded files as they are, and the origin global.
std::unique_ptr<httplib::Server> serve_start_page(std::thread& thread) {
    auto server = std::make_unique<httplib::Server>();
    const std::filesystem::path assets = ASSET_DIR;
    std::string index = file_text(assets / "index.html");
    const std::string script = "<script src=\"start.js\" defer></script>";
    if (auto at = index.find(script); at != std::string::npos)
        index.insert(at, "<script src=\"origin.js\"></script>\n");
    server->Get("/index.html", [index](const httplib::Request&, httplib::Response& res) {
        res.set_header("Content-Security-Policy",
                       "default-src 'self'; connect-src " START_PAGE_CONNECT_SOURCES);
        res.set_header("Cache-Control", "no-store");
        res.set_content(index, "text/html");
    });
    for (auto [path, type] :
         {std::pair{"start.js", "text/javascript"}, {"start.css", "text/css"}}) {
        std::string body = file_text(assets / path);
        server->Get("/" + std::string(path),
                    [body, type](const httplib::Request&, httplib::Response& res) {
                        res.set_header("Cache-Control", "no-store");
                        res.set_content(body, type);
                    });
    }
    server->Get("/origin.js", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("window.PELLWICK_ORIGIN = \"http://localhost:3100\";", "text/javascript");
    });
    if (!server->bind_to_port("127.0.0.1", START_PAGE_PORT))
        return nullptr;
    thread = std::thread([s = server.get()] { s->listen_after_bind(); });
    return server;
}

std::vector<std::string> chromium_argv() {
    std::vector<std::string> argv{
        "chromium",
        "--app=http://127.0.0.1:" + std::to_string(START_PAGE_PORT) + "/index.html",
        "--user-data-dir={home}/chromium",
        "--window-size=1280,860",
        "--no-first-run",
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-sync",
        "--password-store=basic",
    };
    if (geteuid() == 0)
        argv.push_back("--no-sandbox");
    return argv;
}

bool have_program(const char* name) {
    std::string command = std::string("command -v ") + name + " >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

std::optional<unsigned long> pixel_at(Display* display, Window window, int x, int y) {
    XImage* image = XGetImage(display, window, x, y, 1, 1, AllPlanes, ZPixmap);
    if (!image)
        return std::nullopt;
    unsigned long pixel = XGetPixel(image, 0, 0);
    XDestroyImage(image);
    return pixel & 0xffffff;
}

// Both sample points, in the lower half where neither a menu bar nor the start page's offline
// message reach, show the start page's background; or the middle of the window's top shows the
// site's band.
bool content_painted(Display* display, Window window) {
    XWindowAttributes a;
    if (!XGetWindowAttributes(display, window, &a) || a.width < 4 || a.height < 4)
        return false;
    bool start_page = true;
    for (int x : {a.width / 4, a.width * 3 / 4}) {
        auto pixel = pixel_at(display, window, x, a.height * 7 / 8);
        start_page = start_page && pixel == START_PAGE_BACKGROUND;
    }
    if (start_page)
        return true;
    const int height = std::min(BAND_SEARCH_HEIGHT, a.height);
    XImage* strip =
        XGetImage(display, window, a.width / 2, 0, 1, unsigned(height), AllPlanes, ZPixmap);
    if (!strip)
        return false;
    bool band = false;
    for (int y = 0; y < height && !band; ++y)
        band = (XGetPixel(strip, 0, y) & 0xffffff) == SITE_BAND;
    XDestroyImage(strip);
    return band;
}

// This process's children: after a measurement, those that were not there before it are what the
// measured program left behind, handed to this process (a subreaper) when their parents ended.
std::set<pid_t> own_children() {
    std::set<pid_t> children;
    for (const auto& [pid, info] : bench::process_table())
        if (info.parent == getpid())
            children.insert(pid);
    return children;
}

// Ends and reaps every leftover, so the next launch starts on a machine as quiet as the first.
void end_leftovers(const std::set<pid_t>& before) {
    for (auto deadline = Clock::now() + 10s; Clock::now() < deadline;) {
        std::vector<pid_t> leftovers;
        for (pid_t pid : own_children())
            if (!before.count(pid))
                leftovers.push_back(pid);
        if (leftovers.empty())
            return;
        for (pid_t pid : leftovers) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
}

struct TreeSnapshot {
    Memory total;
    std::map<std::string, Memory> by_name;
    // When each kind of process was started, in ms after the root (the earliest of a name), to
    // the clock tick.
    std::map<std::string, double> started_ms;
};

// `root` and every descendant.
TreeSnapshot snapshot(pid_t root) {
    auto table = bench::process_table();
    TreeSnapshot result;
    const double ms_per_tick = 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
    for (pid_t pid : bench::tree_of(root, table)) {
        Memory memory = memory_of(pid);
        const std::string name = table.count(pid) ? table[pid].name : "?";
        result.total += memory;
        result.by_name[name] += memory;
        if (pid != root && table.count(pid) && table.count(root)) {
            double at =
                static_cast<double>(table[pid].start_ticks - table[root].start_ticks) * ms_per_tick;
            auto [it, fresh] = result.started_ms.emplace(name, at);
            if (!fresh)
                it->second = std::min(it->second, at);
        }
    }
    return result;
}

struct Sample {
    std::optional<double> first_paint_ms; // nullopt: the start page was never seen painted
    double apps_loaded_ms = 0;
    TreeSnapshot tree;
};

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::optional<Sample> measure(Display* display, harness::DevSite& site, const Subject& subject,
                              const Options& options) {
    auto home = harness::TempDir::make("pellwick-bench-home");
    if (!home) {
        std::fprintf(stderr, "startup_bench: %s\n", home.error().c_str());
        return std::nullopt;
    }
    const auto& h = home->path();
    std::vector<std::string> argv = subject.argv;
    for (auto& arg : argv)
        if (auto at = arg.find("{home}"); at != std::string::npos)
            arg.replace(at, 6, h.string());
    harness::SpawnOptions spawn{.argv = argv,
                                .environment = {"HOME=" + h.string(),
                                                "XDG_CONFIG_HOME=" + (h / "config").string(),
                                                "XDG_DATA_HOME=" + (h / "data").string(),
                                                "XDG_CACHE_HOME=" + (h / "cache").string()},
                                .output = h / "output.txt"};
    size_t from = site.size();
    std::set<pid_t> helpers = own_children();
    struct Tidy {
        const std::set<pid_t>& helpers;
        std::optional<harness::Process> process;
        ~Tidy() {
            if (process)
                (void)process->stop();
            end_leftovers(helpers);
        }
    } tidy{helpers, std::nullopt};
    auto start = Clock::now();
    auto process = harness::Process::spawn(spawn);
    if (!process) {
        std::fprintf(stderr, "startup_bench: %s\n", process.error().c_str());
        return std::nullopt;
    }
    tidy.process = std::move(*process);
    harness::Process* launched = &*tidy.process;

    auto apps_loaded = [](const harness::LogEntry& e) {
        return e.kind == harness::LogEntry::Kind::Page && e.path == "/apps" && e.text == "loaded";
    };
    Sample sample;
    std::optional<Window> window;
    auto deadline = start + 60s;
    while (!sample.first_paint_ms && Clock::now() < deadline) {
        if (!window)
            window = window_of(display, launched->pid());
        if (window && content_painted(display, *window)) {
            sample.first_paint_ms = ms_since(start);
            break;
        }
        if (auto status = launched->poll()) {
            std::fprintf(stderr, "startup_bench: %s ended during start-up (status %d):\n%s\n",
                         subject.name.c_str(), *status, read_file(h / "output.txt").c_str());
            return std::nullopt;
        }
        // The site was reached before a frame reached the screen.
        if (site.wait_for(apps_loaded, 0ms, from))
            break;
        std::this_thread::sleep_for(1ms);
    }
    auto loaded = site.wait_for(apps_loaded,
                                std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::max(deadline - Clock::now(), Clock::duration(0))),
                                from);
    if (!loaded) {
        std::fprintf(stderr, "startup_bench: %s never loaded /apps; its output:\n%s\n",
                     subject.name.c_str(), read_file(h / "output.txt").c_str());
        return std::nullopt;
    }
    sample.apps_loaded_ms = ms_since(start);
    std::this_thread::sleep_for(options.settle);
    sample.tree = snapshot(launched->pid());
    return sample;
}

double median(std::vector<double> values) {
    if (values.empty())
        return NAN;
    std::sort(values.begin(), values.end());
    size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

bool parse_options(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        int value = 0;
        if ((arg == "--runs" || arg == "--settle-ms" || arg == "--rtt") && i + 1 < argc) {
            std::string_view text = argv[++i];
            auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
            if (ec != std::errc() || end != text.data() + text.size() || value < 0)
                return false;
            if (arg == "--runs")
                options.runs = std::max(value, 1);
            else if (arg == "--rtt")
                options.rtt_ms = value;
            else
                options.settle = std::chrono::milliseconds(value);
        } else if (arg == "--baseline-sandbox") {
            // The default now; still accepted.
        } else if (arg == "--no-unsandboxed") {
            options.unsandboxed = false;
        } else if (arg == "--also" && i + 1 < argc) {
            std::string_view also = argv[++i];
            auto equals = also.find('=');
            if (equals == 0 || equals == std::string_view::npos || equals + 1 == also.size())
                return false;
            options.also.emplace_back(also.substr(0, equals), also.substr(equals + 1));
        } else if (arg == "--no-chromium") {
            options.chromium = false;
        } else if (arg == "--no-control") {
            options.control = false;
        } else {
            return false;
        }
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    Options options;
    if (!parse_options(argc, argv, options)) {
        std::fputs("usage: startup_bench [--runs N] [--settle-ms MS] [--rtt MS] [--no-unsandboxed] "
                   "[--no-chromium] [--no-control] [--also NAME=PATH]...\n",
                   stderr);
        return 2;
    }
    // What a measured program leaves behind comes back here, to be ended before the next launch.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    auto session = harness::Session::start();
    if (!session) {
        std::fprintf(stderr, "startup_bench: %s\n", session.error().c_str());
        return 1;
    }
    auto site =
        harness::DevSite::start(DEVSITE_PATH, options.rtt_ms ? DELAYED_SITE_PORT : SITE_PORT);
    if (!site) {
        std::fprintf(stderr, "startup_bench: %s\n", site.error().c_str());
        return 1;
    }
    std::unique_ptr<bench::DelayProxy> delay;
    if (options.rtt_ms) {
        delay = bench::DelayProxy::start(SITE_PORT, DELAYED_SITE_PORT,
                                         std::chrono::microseconds(options.rtt_ms * 500));
        if (!delay) {
            std::fprintf(stderr, "startup_bench: port %d is in use\n", SITE_PORT);
            return 1;
        }
        std::printf("the site %d ms away (round trip, through a delaying proxy)\n", options.rtt_ms);
    }
    Display* display = XOpenDisplay((*session)->display().c_str());
    if (!display) {
        std::fputs("startup_bench: cannot open the display\n", stderr);
        return 1;
    }
    XSetErrorHandler(ignore_x_errors);

    // The program and its other builds first, then the yardstick, then the comparisons.
    std::vector<Subject> subjects{{"program", {PROGRAM_PATH}}};
    for (const auto& [name, path] : options.also)
        subjects.push_back({name, {path}});
    if (options.control)
        subjects.push_back({CONTROL, {BASELINE_PATH, "--sandbox"}});
    const size_t programs = subjects.size();
    subjects.push_back({YARDSTICK, {BASELINE_PATH, "--sandbox"}});
    subjects.push_back({DIRECT, {BASELINE_PATH, "--sandbox", "--direct"}});
    if (options.unsandboxed)
        subjects.push_back({"bare", {BASELINE_PATH}});
    std::thread start_page_thread;
    std::unique_ptr<httplib::Server> start_page;
    if (options.chromium && !have_program("chromium")) {
        std::fputs(
            "startup_bench: chromium is not installed (PELLWICK_SETUP_BENCH=1 scripts/setup); "
            "measuring without it\n",
            stderr);
        options.chromium = false;
    }
    if (options.chromium) {
        start_page = serve_start_page(start_page_thread);
        if (!start_page) {
            std::fprintf(stderr, "startup_bench: port %d is in use\n", START_PAGE_PORT);
            return 1;
        }
        subjects.push_back({"chromium", chromium_argv()});
    }
    std::map<std::string, std::vector<Sample>> samples;
    std::map<std::string, int> failures;
    constexpr int ATTEMPTS = 3;

    std::printf("%-4s %-13s %14s %14s %9s %9s\n", "run", "subject", "first paint ms", "/apps ms",
                "PSS MiB", "anon MiB");
    for (int run = 1; run <= options.runs; ++run) {
        // A new order each run (the same for every bench), so that no subject always starts
        // on a warmer cache or right after the same other one: ending a browser's eight
        // processes, say, slows whatever is launched next.
        std::vector<const Subject*> order;
        for (const auto& subject : subjects)
            order.push_back(&subject);
        std::mt19937 shuffler{static_cast<unsigned>(run)};
        std::shuffle(order.begin(), order.end(), shuffler);
        for (const Subject* subject : order) {
            // What the previous launch left behind has been ended; the machine settles first.
            std::this_thread::sleep_for(300ms);
            // A launch that fails is reported and tried again; the failures are counted.
            std::optional<Sample> sample;
            for (int attempt = 0; attempt < ATTEMPTS && !sample; ++attempt) {
                sample = measure(display, **site, *subject, options);
                if (!sample)
                    ++failures[subject->name];
            }
            if (!sample) {
                std::fprintf(stderr, "startup_bench: %s failed %d times in a row\n",
                             subject->name.c_str(), ATTEMPTS);
                XCloseDisplay(display);
                if (start_page) {
                    start_page->stop();
                    start_page_thread.join();
                }
                return 1;
            }
            char paint[32] = "not seen";
            if (sample->first_paint_ms)
                std::snprintf(paint, sizeof paint, "%.1f", *sample->first_paint_ms);
            std::printf("%-4d %-13s %14s %14.1f %9.1f %9.1f\n", run, subject->name.c_str(), paint,
                        sample->apps_loaded_ms, sample->tree.total.pss,
                        sample->tree.total.anonymous);
            std::fflush(stdout);
            samples[subject->name].push_back(std::move(*sample));
        }
    }
    XCloseDisplay(display);
    if (start_page) {
        start_page->stop();
        start_page_thread.join();
    }

    struct Summary {
        double paint = NAN, apps = NAN;
        Memory memory;
        size_t unseen = 0;
        std::map<std::string, Memory> by_process;
        std::map<std::string, double> started;
    };
    std::map<std::string, Summary> summary;
    for (const auto& [name, list] : samples) {
        std::vector<double> paint, apps, pss, anonymous;
        std::map<std::string, std::vector<double>> process_pss, process_anonymous, started;
        Summary s;
        for (const auto& sample : list) {
            if (sample.first_paint_ms)
                paint.push_back(*sample.first_paint_ms);
            else
                ++s.unseen;
            apps.push_back(sample.apps_loaded_ms);
            pss.push_back(sample.tree.total.pss);
            anonymous.push_back(sample.tree.total.anonymous);
            for (const auto& [process, memory] : sample.tree.by_name) {
                process_pss[process].push_back(memory.pss);
                process_anonymous[process].push_back(memory.anonymous);
            }
            for (const auto& [process, ms] : sample.tree.started_ms)
                started[process].push_back(ms);
        }
        s.paint = median(paint);
        s.apps = median(apps);
        s.memory = {median(pss), median(anonymous)};
        for (auto& [process, values] : process_pss) {
            // A process missing from a run counts as 0 there.
            values.resize(list.size(), 0);
            process_anonymous[process].resize(list.size(), 0);
            s.by_process[process] = {median(values), median(process_anonymous[process])};
        }
        for (auto& [process, values] : started)
            s.started[process] = median(values);
        summary[name] = s;
    }

    std::printf("\nmedians of %d runs\n", options.runs);
    for (const auto& subject : subjects) {
        const Summary& s = summary[subject.name];
        std::printf("  %-13s first paint %7.1f ms   /apps loaded %7.1f ms   PSS %6.1f MiB   "
                    "anonymous %6.1f MiB",
                    subject.name.c_str(), s.paint, s.apps, s.memory.pss, s.memory.anonymous);
        if (s.unseen)
            std::printf("   (no first paint seen in %zu runs)", s.unseen);
        if (failures[subject.name])
            std::printf("   (%d failed launches)", failures[subject.name]);
        std::printf("\n                PSS/anonymous MiB by process:");
        for (const auto& [process, memory] : s.by_process)
            std::printf("  %s %.1f/%.1f", process.c_str(), memory.pss, memory.anonymous);
        std::printf("\n                started after it, ms:");
        for (const auto& [process, ms] : s.started)
            std::printf("  %s %.0f", process.c_str(), ms);
        std::printf("\n");
    }
    // Each program against each other subject: the ratio of the medians, and beside it the
    // median of the runs' own ratios (each run's launches met the same machine, so these do not
    // drift with what else the machine does during the whole benchmark). Against the yardstick
    // the ratio of the medians decides each goal.
    auto paint_of = [](const Sample& s) { return s.first_paint_ms.value_or(NAN); };
    auto apps_of = [](const Sample& s) { return s.apps_loaded_ms; };
    auto anonymous_of = [](const Sample& s) { return s.tree.total.anonymous; };
    auto pss_of = [](const Sample& s) { return s.tree.total.pss; };
    struct Measure {
        const Goal& goal;
        double (*of)(const Sample&);
    };
    const Measure measures[] = {{PAINT_GOAL, +paint_of},
                                {APPS_GOAL, +apps_of},
                                {ANONYMOUS_GOAL, +anonymous_of},
                                {PSS_GOAL, +pss_of}};
    // A ratio of two subjects: of the medians, and the median of the runs' own.
    auto compare = [&](const std::string& a, const std::string& b, const Measure& m) {
        const auto& as = samples[a];
        const auto& bs = samples[b];
        std::vector<double> mine, theirs, ratios;
        for (size_t i = 0; i < as.size() && i < bs.size(); ++i) {
            double x = m.of(as[i]), y = m.of(bs[i]);
            if (!std::isnan(x))
                mine.push_back(x);
            if (!std::isnan(y))
                theirs.push_back(y);
            if (!std::isnan(x) && !std::isnan(y))
                ratios.push_back(x / y);
        }
        return std::pair{median(mine) / median(theirs), median(ratios)};
    };
    // How far the yardstick lands from itself, per measure: the noise floor of this run.
    std::map<const Goal*, double> noise;
    if (options.control)
        for (const Measure& m : measures) {
            auto [ratio, runs] = compare(CONTROL, YARDSTICK, m);
            noise[&m.goal] = std::max(std::abs(ratio - 1), std::abs(runs - 1));
        }
    // The verdict at the end is the program's; other builds (--also) are only compared.
    int missed = 0, within_noise = 0;
    for (size_t k = 0; k < programs; ++k) {
        const std::string& program = subjects[k].name;
        const bool control = program == CONTROL;
        for (size_t o = programs; o < subjects.size(); ++o) {
            const std::string& other = subjects[o].name;
            const bool yardstick = other == YARDSTICK;
            if (control && !yardstick)
                continue;
            std::printf("\n%s / %s%s\n", program.c_str(), other.c_str(),
                        control     ? " (the same window twice: the noise)"
                        : yardstick ? " (the goals)"
                                    : "");
            for (const Measure& m : measures) {
                auto [ratio, runs] = compare(program, other, m);
                std::printf("  %-13s %.3fx   (runs' ratios %.3fx)", m.goal.what, ratio, runs);
                // The start page's probe on a link with latency: only "/apps" compares.
                if (other == DIRECT && !control && &m.goal == &APPS_GOAL && options.rtt_ms) {
                    const bool met = ratio <= DIRECT_APPS_GOAL;
                    missed += k == 0 && !met;
                    std::printf("   goal <= %.2fx at %d ms: %s", DIRECT_APPS_GOAL, options.rtt_ms,
                                met ? "met" : "MISSED");
                }
                if (yardstick && !control) {
                    const bool counted = k == 0;
                    if (ratio <= m.goal.limit) {
                        std::printf("   goal <= %.2fx: met", m.goal.limit);
                    } else if (noise.contains(&m.goal) && ratio <= m.goal.limit + noise[&m.goal]) {
                        within_noise += counted;
                        std::printf("   goal <= %.2fx: within the noise (+-%.3f)", m.goal.limit,
                                    noise[&m.goal]);
                    } else {
                        missed += counted;
                        std::printf("   goal <= %.2fx: MISSED", m.goal.limit);
                    }
                }
                std::printf("\n");
            }
        }
    }
    const char* verdict = missed         ? "some of the program's goals missed"
                          : within_noise ? "every goal of the program met or within the noise"
                                         : "every goal of the program met";
    std::printf("\n%s\n", verdict);
    return 0;
}
