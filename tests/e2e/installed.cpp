/*
 * Drives an installed copy of the program from outside, through child processes, /proc and
 * xdotool. Short commands go through run_command, which yields just an exit code, or output_of,
 * which collects standard output; the xdotool helpers parse or act on those results. The
 * long-lived program and update server are instead handed back as harness::Process objects.
 * Readiness is found by polling (a log's text, a window search, the process table), so most waits
 * are loops of short sleeps with a limit. The functions share no state in memory; what links them
 * is paths, process ids and X window ids passed by the caller.
 */
#include "installed.h"

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace pellwick::e2e {

using namespace std::chrono_literals;

bool install_folder(const std::filesystem::path& folder, const std::filesystem::path& build) {
    return run_command({"cmake", "--install", build.string(), "--prefix", folder.string()}) == 0;
}

int run_command(const std::vector<std::string>& argv, const std::vector<std::string>& environment) {
    // A plain child of this process, not a process group of its own: what it launches (the
    // desktop's launch of a program) outlives it, as it would on a desktop.
    pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        // Runs in the child, so the test's own environment stays unchanged. putenv keeps the
        // pointer rather than a copy, which holds here because the strings live until exec
        // replaces the process. Coming before the getenv below, an entry can itself turn on the
        // verbose output.
        for (const auto& entry : environment)
            putenv(const_cast<char*>(entry.c_str()));
        if (!std::getenv("PELLWICK_ITEST_VERBOSE")) {
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            dup2(null, 2);
        }
        std::vector<char*> args;
        for (const auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        // A command that cannot be executed thus shows as exit code 127; -1 stands for a failed
        // fork, a timeout or death by a signal. _exit skips the exit handlers and the stdio
        // buffers inherited from the test process, which exit would run and flush a second time.
        _exit(127);
    }
    int status = 0;
    auto deadline = std::chrono::steady_clock::now() + 120s;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            // SIGKILL cannot be ignored, so this blocking wait ends soon; it also reaps the child,
            // which would otherwise stay a zombie.
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(10ms);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::expected<harness::Process, std::string>
start_installed(const std::filesystem::path& folder, const std::filesystem::path& log,
                const std::vector<std::string>& environment) {
    return harness::Process::spawn(
        {.argv = {(folder / "pellwick").string()}, .environment = environment, .output = log});
}

std::optional<harness::LogEntry> wait_for_apps(const harness::DevSite& site, size_t from) {
    auto found =
        site.wait_for([](const harness::LogEntry& e) { return e.is_get("/apps"); }, 60s, from);
    if (!found)
        return std::nullopt;
    return found->second;
}

// A file that is missing or unreadable gives an empty string, which lets callers poll a log before
// it exists.
std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Compares each exe link's text with `path` exactly, so `path` must be absolute and free of
// symbolic links, as the kernel reports it. Entries of /proc that are no process, or whose link
// may not be read, set `ec` and are passed over.
std::vector<pid_t> processes_running(const std::filesystem::path& path) {
    std::vector<pid_t> pids;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        auto exe = std::filesystem::read_symlink(entry.path() / "exe", ec);
        if (!ec && exe == path)
            pids.push_back(pid_t(std::atoi(entry.path().filename().c_str())));
    }
    return pids;
}

void end_processes(const std::filesystem::path& path) {
    for (int round = 0; round < 50; ++round) {
        auto pids = processes_running(path);
        if (pids.empty())
            return;
        // Rounds 0 to 24 ask with SIGTERM, about 2.5 s in all; rounds 25 to 49 force with SIGKILL.
        // The list is read anew each round, so processes started meanwhile are caught too.
        for (pid_t pid : pids)
            kill(pid, round < 25 ? SIGTERM : SIGKILL);
        std::this_thread::sleep_for(100ms);
    }
}

} // namespace pellwick::e2e

namespace pellwick::e2e {

std::optional<std::string> output_of(const std::vector<std::string>& argv) {
    int fds[2];
    if (pipe(fds) != 0)
        return std::nullopt;
    pid_t pid = fork();
    if (pid < 0)
        return std::nullopt;
    if (pid == 0) {
        dup2(fds[1], 1);
        close(fds[0]);
        close(fds[1]);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 2);
        std::vector<char*> args;
        for (const auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    // The parent must drop its own write end, or the read loop below would never see the end of
    // the pipe.
    close(fds[1]);
    std::string text;
    char buffer[4096];
    ssize_t n;
    // Reads before waiting: a child that fills the pipe blocks until someone empties it, so
    // waiting first could hang both. The loop ends when the last holder of the write end closes
    // it, including anything the command left running.
    while ((n = read(fds[0], buffer, sizeof buffer)) > 0)
        text.append(buffer, size_t(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return std::nullopt;
    return text;
}

std::map<std::string, std::string> tree_of(const std::filesystem::path& folder) {
    namespace fs = std::filesystem;
    std::map<std::string, std::string> tree;
    std::error_code ec;
    auto describe = [](const fs::path& path) {
        // lstat describes a link itself, not its target. A regular file of mode 0644 gives "33188
        // <size> <hash>", the mode in decimal; a directory gives its mode alone.
        struct stat info {};
        if (lstat(path.c_str(), &info) != 0)
            return std::string("?");
        std::string text = std::to_string(info.st_mode);
        if (S_ISLNK(info.st_mode))
            text += " -> " + fs::read_symlink(path).string();
        else if (S_ISREG(info.st_mode)) {
            // FNV-1a over the content: enough to tell two versions of a file apart.
            uint64_t hash = 14695981039346656037ull;
            for (unsigned char c : read_text(path))
                hash = (hash ^ c) * 1099511628211ull;
            text += " " + std::to_string(info.st_size) + " " + std::to_string(hash);
        }
        return text;
    };
    // The folder itself counts as an entry, so a change of its own permissions shows. If it does
    // not exist, the result is just "." with "?".
    tree["."] = describe(folder);
    for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::end(it);
         it.increment(ec))
        tree[fs::relative(it->path(), folder).string()] = describe(it->path());
    return tree;
}

std::expected<harness::Process, std::string> start_update_server(const std::filesystem::path& root,
                                                                 const std::filesystem::path& log) {
    const std::filesystem::path ca = PELLWICK_DEV_UPDATE_CA_DIR;
    auto server = harness::Process::spawn(
        {.argv = {UPDATE_SERVER_PATH, "--port", "3443", "--cert", (ca / "server.pem").string(),
                  "--key", (ca / "server.key").string(), "--root", root.string()},
         .output = log});
    if (!server)
        return server;
    // Up to 200 looks 25 ms apart, about 5 s, for the line the server logs once it listens. A
    // server that has already exited ends the wait early, and the error carries its log.
    for (int i = 0; i < 200; ++i) {
        if (read_text(log).find("update-server: listening on ") != std::string::npos)
            return server;
        if (server->poll())
            break;
        std::this_thread::sleep_for(25ms);
    }
    return std::unexpected("the update server did not start: " + read_text(log));
}

std::vector<std::string> windows_named(pid_t pid, const std::string& name) {
    auto out = output_of({"xdotool", "search", "--all", "--onlyvisible", "--pid",
                          std::to_string(pid), "--name", name});
    std::vector<std::string> ids;
    // A failed search counts as no windows, so callers can keep polling.
    std::istringstream lines(out.value_or(""));
    for (std::string line; std::getline(lines, line);)
        if (!line.empty())
            ids.push_back(line);
    return ids;
}

std::optional<std::string> wait_for_window(pid_t pid, const std::string& name,
                                           std::chrono::seconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    // Searches at least once, even with a limit of zero.
    do {
        if (auto ids = windows_named(pid, name); !ids.empty())
            return ids.front();
        std::this_thread::sleep_for(200ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return std::nullopt;
}

std::optional<Geometry> geometry_of(const std::string& window) {
    auto out = output_of({"xdotool", "getwindowgeometry", "--shell", window});
    if (!out)
        return std::nullopt;
    Geometry g;
    std::istringstream lines(*out);
    for (std::string line; std::getline(lines, line);) {
        auto eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        // For "WIDTH=800", `eq` is 5, the key is "WIDTH" and the value 800. Other keys are
        // ignored, and a field whose line is absent stays 0.
        int value = std::atoi(line.c_str() + eq + 1);
        std::string key = line.substr(0, eq);
        if (key == "X")
            g.x = value;
        else if (key == "Y")
            g.y = value;
        else if (key == "WIDTH")
            g.width = value;
        else if (key == "HEIGHT")
            g.height = value;
    }
    return g;
}

bool choose_from_first_menu(const std::string& window, int downs) {
    // The key presses below name no window and go to whichever has the focus, so the window must
    // be active first; --sync waits for that.
    if (run_command({"xdotool", "windowactivate", "--sync", window}) != 0)
        return false;
    std::this_thread::sleep_for(300ms);
    if (run_command({"xdotool", "key", "--clearmodifiers", "F10"}) != 0)
        return false;
    std::this_thread::sleep_for(300ms);
    for (int i = 0; i < downs; ++i) {
        if (run_command({"xdotool", "key", "Down"}) != 0)
            return false;
        std::this_thread::sleep_for(100ms);
    }
    return run_command({"xdotool", "key", "Return"}) == 0;
}

} // namespace pellwick::e2e
