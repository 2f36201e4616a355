// CPU time the program spends while nobody uses it: installed into a folder of its own (as users
// run it; an update check may replace that folder, never the build tree), started on a private
// Xvfb display and session bus against the devsite, left until the site's "/apps" page has loaded
// and settled, its window closed (which hides it), and then measured for the given time with no
// alert arriving.
//
//   idle_bench [--minutes M]      (default 10; fractions allowed, e.g. --minutes 0.5)
//
// CPU time is user + system time from /proc/<pid>/stat, per process of the program's tree: the UI
// process, the web and network processes, and the sandbox's helpers. A process that starts during
// the measurement counts whole. The UI process's threads are also read one by one: their time on
// a CPU in nanoseconds (schedstat, finer than the clock ticks of stat) and their context switches
// (voluntary: a thread went to sleep, so each is a wake-up), which show whether any of them wakes
// on a timer; so are the web and network processes' threads. The machine's load average is shown
// at the start and the end, since a loaded machine makes every wake-up cost more.
// The goal is under 0.1 s of CPU for the UI process over ten minutes.
#include "devsite/harness.h"
#include "support/processes.h"
#include "support/x_windows.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using namespace pellwick;
using bench::ignore_x_errors;
using bench::window_of;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct ProcessInfo {
    std::string name;
    double cpu_seconds = 0;
};

// `root` and its descendants with the CPU time each has used so far.
std::map<pid_t, ProcessInfo> tree_of(pid_t root) {
    const double tick = 1.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
    auto table = bench::process_table();
    std::map<pid_t, ProcessInfo> tree;
    for (pid_t pid : bench::tree_of(root, table))
        if (auto found = table.find(pid); found != table.end())
            tree[pid] = {
                found->second.name,
                static_cast<double>(found->second.user_ticks + found->second.system_ticks) * tick};
    return tree;
}

struct ThreadTimes {
    std::string name;
    unsigned long long run_ns = 0; // from schedstat: nanoseconds on a CPU
    unsigned long long voluntary = 0, involuntary = 0;
};

// Per thread of the process, by thread id.
std::map<pid_t, ThreadTimes> threads_of(pid_t pid) {
    std::map<pid_t, ThreadTimes> threads;
    std::string base = "/proc/" + std::to_string(pid) + "/task";
    DIR* tasks = opendir(base.c_str());
    if (!tasks)
        return threads;
    while (dirent* entry = readdir(tasks)) {
        if (entry->d_name[0] == '.')
            continue;
        ThreadTimes times;
        std::ifstream comm(base + "/" + entry->d_name + "/comm");
        std::getline(comm, times.name);
        std::ifstream schedstat(base + "/" + entry->d_name + "/schedstat");
        schedstat >> times.run_ns;
        std::ifstream status(base + "/" + entry->d_name + "/status");
        std::string key, line;
        unsigned long long value = 0;
        while (std::getline(status, line)) {
            std::istringstream fields(line);
            if (!(fields >> key >> value))
                continue;
            if (key == "voluntary_ctxt_switches:")
                times.voluntary = value;
            else if (key == "nonvoluntary_ctxt_switches:")
                times.involuntary = value;
        }
        threads[std::atoi(entry->d_name)] = times;
    }
    closedir(tasks);
    return threads;
}

// What the threads alive at the end did since `before` (a thread started meanwhile counts whole;
// one that ended meanwhile is lost, which /proc/<pid>/stat's total does not miss).
// By thread name, and the total under "".
std::map<std::string, ThreadTimes> spent(const std::map<pid_t, ThreadTimes>& before,
                                         const std::map<pid_t, ThreadTimes>& after) {
    std::map<std::string, ThreadTimes> by_name;
    for (const auto& [tid, times] : after) {
        ThreadTimes was;
        if (auto it = before.find(tid); it != before.end())
            was = it->second;
        for (auto* total : {&by_name[""], &by_name[times.name]}) {
            total->run_ns += times.run_ns - std::min(times.run_ns, was.run_ns);
            total->voluntary += times.voluntary - std::min(times.voluntary, was.voluntary);
            total->involuntary += times.involuntary - std::min(times.involuntary, was.involuntary);
        }
    }
    return by_name;
}

// What the window manager sends when the user clicks the close button.
void request_close(Display* display, Window window) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, window, False, NoEventMask, &event);
    XFlush(display);
}

// The first three fields of /proc/loadavg: over 1, 5 and 15 minutes.
std::string load_average() {
    std::ifstream file("/proc/loadavg");
    std::string one, five, fifteen;
    file >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen + " (" + std::to_string(sysconf(_SC_NPROCESSORS_ONLN)) +
           " CPUs)";
}

std::string kind_of(const std::string& name, pid_t pid, pid_t root) {
    if (pid == root)
        return "UI";
    // The kernel keeps 15 characters of a process's name.
    if (name.starts_with("WebKitWebProc"))
        return "web";
    if (name.starts_with("WebKitNetwork"))
        return "network";
    return name;
}

} // namespace

int main(int argc, char** argv) {
    double minutes = 10;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        char* end = nullptr;
        if (arg == "--minutes" && i + 1 < argc && (minutes = std::strtod(argv[++i], &end)) > 0 &&
            *end == '\0' && std::isfinite(minutes))
            continue;
        std::fputs("usage: idle_bench [--minutes M]\n", stderr);
        return 2;
    }

    auto session = harness::Session::start();
    if (!session) {
        std::fprintf(stderr, "idle_bench: %s\n", session.error().c_str());
        return 1;
    }
    auto site = harness::DevSite::start(DEVSITE_PATH, 3100);
    if (!site) {
        std::fprintf(stderr, "idle_bench: %s\n", site.error().c_str());
        return 1;
    }
    Display* display = XOpenDisplay((*session)->display().c_str());
    if (!display) {
        std::fputs("idle_bench: cannot open the display\n", stderr);
        return 1;
    }
    XSetErrorHandler(ignore_x_errors);

    const auto& home = (*session)->home();
    auto folder = home / "Pellwick";
    std::string install =
        "cmake --install '" BUILD_DIR "' --prefix '" + folder.string() + "' >/dev/null";
    if (std::system(install.c_str()) != 0) {
        std::fputs("idle_bench: cmake --install failed\n", stderr);
        return 1;
    }
    auto program = harness::Process::spawn(
        {.argv = {(folder / "pellwick").string()}, .output = home / "output.txt"});
    if (!program) {
        std::fprintf(stderr, "idle_bench: %s\n", program.error().c_str());
        return 1;
    }
    auto loaded = (*site)->wait_for(
        [](const harness::LogEntry& e) {
            return e.kind == harness::LogEntry::Kind::Page && e.path == "/apps" &&
                   e.text == "loaded";
        },
        60s);
    if (!loaded) {
        std::fputs("idle_bench: the program never loaded /apps\n", stderr);
        return 1;
    }
    // Let the page finish what it does on load before the window goes.
    std::this_thread::sleep_for(5s);
    std::optional<Window> window = window_of(display, program->pid());
    if (!window) {
        std::fputs("idle_bench: the program's window was not found\n", stderr);
        return 1;
    }
    request_close(display, *window);
    for (auto end = Clock::now() + 10s; window_of(display, program->pid()) && Clock::now() < end;)
        std::this_thread::sleep_for(50ms);
    if (window_of(display, program->pid())) {
        std::fputs("idle_bench: closing did not hide the window\n", stderr);
        return 1;
    }
    std::this_thread::sleep_for(2s);

    const pid_t root = program->pid();
    auto before = tree_of(root);
    std::map<pid_t, std::map<pid_t, ThreadTimes>> threads_before;
    for (const auto& [pid, info] : before)
        threads_before[pid] = threads_of(pid);
    std::printf("idle_bench: load average at the start: %s\n", load_average().c_str());
    size_t log_before = (*site)->size();
    auto start = Clock::now();
    std::printf("idle_bench: window hidden; measuring %.2f minutes\n", minutes);
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::duration<double>(minutes * 60));
    double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    auto after = tree_of(root);
    // Per kind of process, by thread name.
    std::map<std::string, std::map<std::string, ThreadTimes>> by_thread;
    for (const auto& [pid, info] : after) {
        auto& kind = by_thread[kind_of(info.name, pid, root)];
        auto was = before.find(pid);
        const bool same = was != before.end() && was->second.name == info.name;
        for (auto& [name, times] :
             spent(same ? threads_before[pid] : std::map<pid_t, ThreadTimes>{}, threads_of(pid))) {
            kind[name].run_ns += times.run_ns;
            kind[name].voluntary += times.voluntary;
            kind[name].involuntary += times.involuntary;
        }
    }
    const std::string load_at_end = load_average();
    auto& ui_by_thread = by_thread["UI"];
    const ThreadTimes& ui_threads = ui_by_thread[""];
    if (auto status = program->poll()) {
        std::fprintf(
            stderr,
            "idle_bench: the program ended during the measurement (status %d); its output:\n",
            *status);
        std::ifstream output(home / "output.txt");
        std::fputs(std::string(std::istreambuf_iterator<char>(output), {}).c_str(), stderr);
        return 1;
    }

    std::map<std::string, double> cpu;
    for (const auto& [pid, info] : after) {
        double spent = info.cpu_seconds;
        if (auto was = before.find(pid); was != before.end() && was->second.name == info.name)
            spent -= was->second.cpu_seconds;
        cpu[kind_of(info.name, pid, root)] += spent;
    }
    std::map<std::string, int> requests;
    auto entries = (*site)->entries();
    for (size_t i = log_before; i < entries.size(); ++i)
        if (entries[i].kind == harness::LogEntry::Kind::Request)
            ++requests[std::string(entries[i].target_path())];

    std::printf("\nCPU time over %.1f s with the window hidden (s):\n", elapsed);
    for (const auto& [kind, seconds] : cpu)
        std::printf("  %-10s %8.3f\n", kind.c_str(), seconds);
    std::printf("UI process threads: %.4f s on a CPU; context switches %llu voluntary, %llu "
                "involuntary (%.1f wake-ups per minute)\n",
                double(ui_threads.run_ns) / 1e9, ui_threads.voluntary, ui_threads.involuntary,
                double(ui_threads.voluntary) / (elapsed / 60));
    std::printf("threads by process (CPU ms/wake-ups):\n");
    for (const auto& [kind, threads] : by_thread) {
        auto total = threads.find("");
        if (total == threads.end())
            continue;
        std::printf("  %s: %.2f/%llu:", kind.c_str(), double(total->second.run_ns) / 1e6,
                    total->second.voluntary);
        for (const auto& [name, times] : threads)
            if (!name.empty() && (times.voluntary || times.run_ns))
                std::printf("  %s %.2f/%llu", name.c_str(), double(times.run_ns) / 1e6,
                            times.voluntary);
        std::printf("\n");
    }
    std::printf("load average at the end: %s\n", load_at_end.c_str());
    std::printf("site requests meanwhile:");
    for (const auto& [path, count] : requests)
        std::printf("  %s %d", path.c_str(), count);
    std::printf("%s\n", requests.empty() ? " none" : "");
    // The goal is stated for ten minutes; a shorter run is scaled to it.
    double ui_per_ten = std::max(cpu["UI"], double(ui_threads.run_ns) / 1e9) * 600 / elapsed;
    std::printf("UI process: %.3f s per ten minutes (goal: < 0.1 s): %s\n", ui_per_ten,
                ui_per_ten < 0.1 ? "goal met" : "goal missed");
    XCloseDisplay(display);
    (void)program->stop();
    return 0;
}
