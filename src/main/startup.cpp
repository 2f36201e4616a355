#include "main/startup.h"

#include "alerts/alerts.h"
#include "main/process_end.h"
#include "main/setup.h"
#include "menu/commands.h"
#include "menu/menu_bar.h"
#include "menu/zoom.h"
#include "policy/downloads.h"
#include "site/site.h"
#include "updates/package_installer.h"
#include "updates/restart_channel.h"
#include "updates/update_service.h"
#include "updates/updates.h"
#include "window_state/store.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <pthread.h>
#include <string>

namespace pellwick {

namespace {

constexpr size_t CONFIG_THREAD_STACK = 8 * 1024 * 1024;

struct ConfigJob {
    const ConfigFactory* factory;
    config::Config result;
};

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

} // namespace

config::Config construct_config(const ConfigFactory& factory) {
    ConfigJob job{&factory, {}};
    pthread_attr_t attr;
    pthread_t thread;
    if (pthread_attr_init(&attr) != 0 ||
        pthread_attr_setstacksize(&attr, CONFIG_THREAD_STACK) != 0 ||
        pthread_create(&thread, &attr, run_config_job, &job) != 0)
        fatal("cannot start the configuration thread");
    pthread_attr_destroy(&attr);
    if (pthread_join(thread, nullptr) != 0)
        fatal("cannot join the configuration thread");
    return std::move(job.result);
}

shell::Result<std::unique_ptr<shell::RunnableApp>> build_application(shell::Backend& backend,
                                                                     const ConfigFactory& factory) {
    using shell::ServiceKind;
    // Before any thread starts: the channel's name leaves the environment.
    std::shared_ptr<updates::RestartChannel> restarted = updates::RestartChannel::inherit();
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
            updates::package_installer_factory(updates::running_executable())));
    // 4. Managed state.
    builder.manage<AlertState>().manage<Updates>().manage<Zoom>().manage<Site>(site);
    builder.manage<Downloads>();
    // 5-7. Handlers.
    builder.command_handler(handle_page_command)
        .menu(build_menu)
        .on_menu_event(handle_menu_event)
        .setup([site, restarted](shell::App& app) { return setup_app(app, site, restarted); });
    // 8-9.
    config::Config config = construct_config(factory);
    return backend.build(std::move(builder), std::move(config));
}

void run_application(shell::Backend& backend, const ConfigFactory& factory) {
    auto app = build_application(backend, factory);
    if (!app)
        fatal(app.error().message.c_str());
    int status = (*app)->run(handle_run_event);
    // Not `return`: destroying the application, and the libraries' exit-time cleanup, would run
    // while the detached threads still use them. (OpenSSL's frees every thread's state; the
    // update checker, woken by the application's end, freed its own again as it ended.)
    end_process(status);
}

} // namespace pellwick
