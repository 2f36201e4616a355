// restart_probe LOG ARGUMENTS...: the GTK shell with one service and no window. Each start
// appends "ready PID ARGUMENTS" to LOG and each exit's clean-up "exit PID"; the first start
// restarts from another thread (from the main thread when an argument is "--on-main"), the second
// quits.
#include "config/app_config.h"
#include "shell/gtk/gtk_app.h"
#include "shell/gtk/open_requests.h"

#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

using namespace pellwick;

void append(const std::filesystem::path& log, const std::string& line) {
    std::ofstream(log, std::ios::app) << line << "\n" << std::flush;
}

int starts(const std::filesystem::path& log) {
    std::ifstream in(log);
    int n = 0;
    for (std::string line; std::getline(in, line);)
        n += line.starts_with("ready ");
    return n;
}

// Stands for the services whose clean-up runs at exit (the window-state store's save).
class ExitRecorder : public shell::Service {
public:
    explicit ExitRecorder(std::filesystem::path log) : m_log(std::move(log)) {}
    shell::ServiceKind kind() const override { return shell::ServiceKind::WindowState; }
    shell::Status initialize(shell::App&, const config::Config&) override { return {}; }
    void exiting(shell::App&) override { append(m_log, "exit " + std::to_string(getpid())); }

private:
    std::filesystem::path m_log;
};

} // namespace

int main(int argc, char** argv) {
    if (argc < 2)
        return 2;
    std::filesystem::path log = argv[1];
    shell::Builder builder;
    builder.service(std::make_unique<ExitRecorder>(log));
    builder.setup([log](shell::App& app) -> shell::Status {
        std::string line = "ready " + std::to_string(getpid());
        bool on_main = false;
        for (auto& argument : gtk::process_arguments()) {
            line += " [" + argument + "]";
            on_main = on_main || argument == "--on-main";
        }
        bool first = starts(log) == 0;
        append(log, line);
        if (!first)
            app.exit(0);
        else if (on_main)
            app.restart();
        else
            std::thread([&app] { app.restart(); }).detach();
        return {};
    });
    auto app = gtk::GtkApp::create(std::move(builder), config::make_config());
    if (!app)
        return 3;
    return (*app)->run([](shell::App&, const shell::RunEvent&) {});
}
