#include "installed.h"

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace pellwick::e2e {

using namespace std::chrono_literals;

bool install_folder(const std::filesystem::path& folder, const std::filesystem::path& build) {
    return run_command({"cmake", "--install", build.string(), "--prefix", folder.string()}) == 0;
}

int run_command(const std::vector<std::string>& argv,
                const std::vector<std::string>& environment) {
    // A plain child of this process, not a process group of its own: what it launches (the
    // desktop's launch of a program) outlives it, as it would on a desktop.
    pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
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
        _exit(127);
    }
    int status = 0;
    auto deadline = std::chrono::steady_clock::now() + 120s;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(10ms);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::expected<harness::Process, std::string> start_installed(const std::filesystem::path& folder,
                                                             const std::filesystem::path& log) {
    return harness::Process::spawn({.argv = {(folder / "pellwick").string()}, .output = log});
}

std::optional<harness::LogEntry> wait_for_apps(const harness::DevSite& site, size_t from) {
    auto found = site.wait_for([](const harness::LogEntry& e) { return e.is_get("/apps"); }, 60s,
                               from);
    if (!found)
        return std::nullopt;
    return found->second;
}

std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

int count_processes(const std::filesystem::path& path) {
    int count = 0;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        auto exe = std::filesystem::read_symlink(entry.path() / "exe", ec);
        if (!ec && exe == path)
            ++count;
    }
    return count;
}

} // namespace pellwick::e2e
