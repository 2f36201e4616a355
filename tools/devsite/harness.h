// What end-to-end tests and benchmarks need to run the program against the development site: child
// processes in process groups of their own, a private X display (Xvfb) and session bus, a fresh
// home directory, and the devsite with its log read line by line.
//
//   auto session = harness::Session::start();         // Xvfb + bus + HOME, set in this process
//   auto site = harness::DevSite::start(DEVSITE_PATH, 3100);
//   auto apps = site->wait_for([](const harness::LogEntry& e) { return e.is_get("/apps"); }, 60s);
#pragma once

#include <chrono>
#include <condition_variable>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <thread>
#include <utility>
#include <vector>

namespace pellwick::harness {

using namespace std::chrono_literals;

// A directory made for the caller and removed with everything in it when destroyed.
class TempDir {
public:
    [[nodiscard]] static std::expected<TempDir, std::string> make(std::string_view prefix);
    TempDir(TempDir&& other) noexcept : m_path(std::exchange(other.m_path, {})) {}
    TempDir& operator=(TempDir&& other) noexcept;
    ~TempDir();
    const std::filesystem::path& path() const { return m_path; }

private:
    explicit TempDir(std::filesystem::path path) : m_path(std::move(path)) {}
    std::filesystem::path m_path;
};

struct SpawnOptions {
    std::vector<std::string> argv = {}; // argv[0] is looked up in PATH
    // NAME=VALUE entries added to (or replacing in) this process's environment.
    std::vector<std::string> environment = {};
    // Parent descriptor -> descriptor number in the child.
    std::vector<std::pair<int, int>> descriptors = {};
    bool capture_stdout = false;
    bool quiet = false; // standard output and error to /dev/null (unless captured)
    // When set, standard output (unless captured) and error go to this file instead.
    std::filesystem::path output = {};
};

// A child process leading a process group of its own. Destroying it ends the group.
class Process {
public:
    [[nodiscard]] static std::expected<Process, std::string> spawn(SpawnOptions options);
    Process(Process&& other) noexcept;
    Process& operator=(Process&& other) noexcept;
    ~Process();

    pid_t pid() const { return m_pid; }
    // The read end of the child's standard output, when captured (owned by this object).
    int stdout_fd() const { return m_stdout; }
    // The exit status once the child has ended (waitpid encoding), without waiting.
    [[nodiscard]] std::optional<int> poll();
    // SIGTERM to the group, SIGKILL after `grace`; reaps the leader and returns its status.
    int stop(std::chrono::milliseconds grace = 5s);

private:
    Process() = default;
    pid_t m_pid = -1;
    int m_stdout = -1;
    std::optional<int> m_status;
};

// A private display, session bus and home directory; while it lives, this process's DISPLAY,
// DBUS_SESSION_BUS_ADDRESS, HOME, XDG_* and WEBKIT_DISABLE_DMABUF_RENDERER point at them, so the
// process itself and every child it starts use them.
class Session {
public:
    [[nodiscard]] static std::expected<std::unique_ptr<Session>, std::string> start();
    ~Session();

    const std::string& display() const { return m_display; }
    const std::filesystem::path& home() const { return m_home.path(); }

private:
    Session(TempDir home, Process xvfb) : m_home(std::move(home)), m_xvfb(std::move(xvfb)) {}
    TempDir m_home;
    Process m_xvfb;
    std::optional<Process> m_bus;
    std::string m_display;
    std::vector<std::pair<std::string, std::optional<std::string>>> m_saved_environment;
};

// One line of the devsite's log.
struct LogEntry {
    enum class Kind { Request, Page, Other };
    Kind kind = Kind::Other;
    std::string line;
    // Request lines.
    std::string method;
    std::string target; // path and query as requested
    int status = 0;
    std::string user_agent;
    // Page lines.
    std::string page_id;
    std::string path;
    std::string text;

    // A GET of `path` (with or without a query).
    [[nodiscard]] bool is_get(std::string_view path) const;
    [[nodiscard]] std::string_view target_path() const;
};
// Reads a log line (undoing the log's escapes); kind Other for anything it does not recognise.
[[nodiscard]] LogEntry parse_log_line(std::string_view line);

// The devsite started as a child, its log collected as it arrives.
class DevSite {
public:
    // Starts `binary` on 127.0.0.1:`port` (0: a free port) and waits until it listens.
    [[nodiscard]] static std::expected<std::unique_ptr<DevSite>, std::string>
    start(const std::filesystem::path& binary, int port);
    ~DevSite();

    int port() const { return m_port; }

    // Every entry logged so far.
    [[nodiscard]] std::vector<LogEntry> entries() const;
    [[nodiscard]] size_t size() const;
    // The first entry at index >= `from` that satisfies `match`, waiting up to `timeout`;
    // nullopt on time-out or when the devsite ends. The index is returned with it.
    [[nodiscard]] std::optional<std::pair<size_t, LogEntry>>
    wait_for(const std::function<bool(const LogEntry&)>& match, std::chrono::milliseconds timeout,
             size_t from = 0) const;

private:
    explicit DevSite(Process process) : m_process(std::move(process)) {}
    void read_lines();
    Process m_process;
    int m_port = 0;
    std::thread m_reader;
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::vector<LogEntry> m_entries;
    bool m_ended = false;
};

} // namespace pellwick::harness
