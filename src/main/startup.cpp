#include "main/startup.h"

#include "alerts/alerts.h"
#include "base/executable.h"
#include "config/build_settings.h"
#include "main/process_end.h"
#include "main/setup.h"
#include "menu/commands.h"
#include "menu/menu_bar.h"
#include "menu/zoom.h"
#include "policy/downloads.h"
#include "site/site.h"
#include "updates/engine/engine_table.h"
#include "updates/folder/installed_folder.h"
#include "updates/install/update_installer.h"
#include "updates/restart/probation.h"
#include "updates/restart/restart_channel.h"
#include "updates/restart/update_restart.h"
#include "updates/update_flow.h"
#include "updates/update_service.h"
#include "window_state/store.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <pthread.h>
#include <string>

extern char** environ;

namespace pellwick {

namespace {

// std::thread offers no way to choose a stack size, which is why the code below uses pthreads
// directly.
constexpr size_t CONFIG_THREAD_STACK = 8 * 1024 * 1024;

// Shared by construct_config and its thread without a lock: the thread writes `result`, and the
// caller reads it only after the join.
struct ConfigJob {
    const ConfigFactory* factory;
    config::Config result;
};

// abort runs no destructors or atexit handlers, so the message must be written first.
[[noreturn]] void fatal(const char* what) {
    std::fprintf(stderr, "Pellwick could not start: %s\n", what);
    std::abort();
}

// The thread's start routine is called from C; nothing may unwind out of it.
void* run_config_job(void* arg) noexcept {
    auto* job = static_cast<ConfigJob*>(arg);
    try {
        job->result = (*job->factory)();
    } catch (const std::exception& e) {
        fatal((std::string("cannot build the configuration: ") + e.what()).c_str());
    } catch (...) {
        fatal("cannot build the configuration");
    }
    return nullptr;
}

// The support folder the update keeps its records in, as the backend names it, found before the
// backend runs: the start's probation is decided before any window.
std::filesystem::path support_folder() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    std::filesystem::path base;
    if (config && *config == '/')
        base = config;
    else if (const char* home = std::getenv("HOME"); home && *home == '/')
        base = std::filesystem::path(home) / ".config";
    else
        return {};
    return base / std::string(build_settings::BUNDLE_IDENTIFIER);
}

constexpr std::chrono::seconds RECORD_LIMIT{3};

// This process's own start, again: its arguments (a link it was started for has not been
// followed yet) and environment.
shell::Launch this_launch(const std::filesystem::path& executable) {
    shell::Launch launch;
    launch.program = executable;
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    for (std::string argument; std::getline(in, argument, '\0');)
        launch.argv.push_back(argument);
    if (launch.argv.empty())
        launch.argv.push_back(executable.string());
    launch.argv[0] = executable.string();
    for (char** entry = environ; *entry; ++entry)
        launch.environment.emplace_back(*entry);
    return launch;
}

// A version on probation that crashed on its last starts is put back before it shows anything;
// otherwise this start is watched.
void judge_this_start(bool restarted) {
    auto executable = base::executable_path();
    auto installed = updates::installed_folder(executable);
    const auto support = support_folder();
    if (!installed || support.empty())
        return;
    auto step = updates::begin_probation_start(support, *installed,
                                               std::string(build_settings::VERSION), RECORD_LIMIT);
    switch (step.verdict) {
    case updates::StartVerdict::RollBack:
        // The process that restarted into this one decides about this start.
        if (restarted || !step.kept)
            return;
        if (auto back = updates::roll_back_crashed_version(
                *step.kept, support, this_launch(*installed / executable.filename()));
            !back) {
            std::fprintf(stderr, "Pellwick: cannot put the previous version back: %s\n",
                         back.error().message.c_str());
            return;
        }
        end_process(0);
    case updates::StartVerdict::Run:
        updates::watch_probation_session(support);
        return;
    case updates::StartVerdict::Proven:
    case updates::StartVerdict::NotOnProbation:
        return;
    }
}

} // namespace

config::Config construct_config(const ConfigFactory& factory) {
    // May live on this stack because the function does not return before the thread has been
    // joined.
    ConfigJob job{&factory, {}};
    pthread_attr_t attr;
    pthread_t thread;
    if (pthread_attr_init(&attr) != 0 ||
        pthread_attr_setstacksize(&attr, CONFIG_THREAD_STACK) != 0 ||
        pthread_create(&thread, &attr, run_config_job, &job) != 0)
        fatal("cannot start the configuration thread");
    // The attributes matter only while the thread is created; destroying them does not affect the
    // running thread.
    pthread_attr_destroy(&attr);
    if (pthread_join(thread, nullptr) != 0)
        fatal("cannot join the configuration thread");
    // `result` is a member, not a local variable, so without std::move the return would copy it.
    return std::move(job.result);
}

shell::Result<std::unique_ptr<shell::RunnableApp>> build_application(shell::Backend& backend,
                                                                     const ConfigFactory& factory) {
    using shell::ServiceKind;
    // Before any thread starts: the channel's name leaves the environment.
    std::shared_ptr<updates::RestartChannel> restarted = updates::RestartChannel::inherit();
    judge_this_start(restarted != nullptr);
    // 1. Nothing is built before the site.
    Site site = Site::resolve();

    shell::Builder builder;
    // 3. Services, in the order their initialisation follows.
    builder.service(backend.make_service(ServiceKind::UrlOpener))
        .service(backend.make_service(ServiceKind::UrlScheme))
        .service(backend.make_service(ServiceKind::Notification))
        .service(std::make_unique<window_state::WindowStateStore>())
        .service(backend.make_service(ServiceKind::Dialog))
        .service(std::make_unique<updates::UpdateService>(
            updates::process_engine().package_installer_factory(base::executable_path(), {})));
    // 4. Managed state.
    builder.manage<AlertState>().manage<Updates>().manage<Zoom>().manage<Site>(site);
    builder.manage<Downloads>();
    // 5-7. Handlers.
    builder.command_handler(handle_page_command)
        .menu(build_menu)
        .on_menu_event(handle_menu_event)
        .setup([site, restarted](shell::App& app) { return setup_app(app, site, restarted); });
    // The backend makes a start from the application folder the handler of the program's links.
    if (auto folder = updates::installed_folder(base::executable_path()))
        builder.own_folder(bool(updates::check_installed_folder(*folder)));
    // 8-9.
    config::Config config = construct_config(factory);
    return backend.build(std::move(builder), std::move(config));
}

void run_application(shell::Backend& backend, const ConfigFactory& factory) {
    auto app = build_application(backend, factory);
    if (!app)
        fatal(app.error().message.c_str());
    int status = (*app)->run(handle_run_event);
    // The loop's end, also for SIGTERM, SIGHUP and SIGINT: a clean end of a version on probation.
    updates::end_probation_session(support_folder(), RECORD_LIMIT);
    // Not `return`: destroying the application, and the libraries' exit-time cleanup, would run
    // while the detached threads still use them. (OpenSSL's frees every thread's state; the
    // update checker, woken by the application's end, freed its own again as it ended.)
    end_process(status);
}

} // namespace pellwick
