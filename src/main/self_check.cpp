#include "main/self_check.h"

#include "shell/web_view.h"
#include "site/site.h"
#include "updates/feed/manifest.h"
#include "updates/folder/installed_folder.h"

namespace pellwick {

bool wants_self_check(int argc, const char* const* argv) {
    return argc == 2 && argv[1] && std::string_view(argv[1]) == SELF_CHECK_FLAG;
}

SelfCheckFacts self_check_facts(const config::Config& config, const Site& site) {
    return {config.version, updates::Platform::running().keys()[0], config.bundle_identifier,
            site.origin_text(),
            config.updates.endpoints.empty() ? std::string("none") : config.updates.endpoints[0]};
}

CodeSource code_source(const std::filesystem::path& executable) {
    auto folder = updates::installed_folder(executable);
    if (folder && updates::check_installed_folder(*folder))
        return CodeSource::OwnFolderOnly;
    return CodeSource::BuildTreeAllowed;
}

int run_self_check(SelfCheckSteps& steps, const SelfCheckFacts& facts, CodeSource source,
                   const LineSink& out, const LineSink& err) {
    auto line = [&](std::string_view name, std::string_view value) {
        out(std::string(name) + " " + std::string(value));
    };
    line("version", facts.version);
    line("platform", facts.platform);
    line("application-id", facts.application_id);
    line("site-origin", facts.site_origin);
    line("update-endpoint", facts.update_endpoint);
    auto failed = [&](std::string_view step, const shell::Error& error) {
        err("pellwick --self-check: " + std::string(step) + " failed: " + error.message);
        return 1;
    };
    if (auto loaded = steps.load_update_engine(source); !loaded)
        return failed("update-engine", loaded.error());
    line("update-engine", "loaded");
    if (auto loaded = steps.load_web_extension(source); !loaded)
        return failed("web-extension", loaded.error());
    line("web-extension", "loaded");
    // Without a display the toolkit cannot start, and WebKitGTK makes no web context without the
    // toolkit (it aborts): what needs them is skipped, and what was checked still counts.
    if (!steps.open_display()) {
        for (auto step : {"toolkit", "web-engine", "start-page"})
            line(step, "skipped (no display)");
        return 0;
    }
    line("toolkit", "started");
    if (auto started = steps.start_web_engine(); !started)
        return failed("web-engine", started.error());
    line("web-engine", "started");
    const std::string start_page = std::string(shell::ASSET_ORIGIN) + "/index.html";
    if (auto loaded = steps.load_start_page(start_page); !loaded)
        return failed("start-page", loaded.error());
    line("start-page", "loaded");
    return 0;
}

std::string self_check_timeout_reason() {
    return "pellwick --self-check failed: it did not finish within " +
           std::to_string(SELF_CHECK_TIME_LIMIT.count()) + " s";
}

} // namespace pellwick
