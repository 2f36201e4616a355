// A fake application with the services the policy callbacks use, and the sites the tests run on.
#pragma once

#include "policy/downloads.h"
#include "site/main_window.h"
#include "site/site.h"
#include "support/fake_shell.h"

#include <memory>

namespace pellwick::testing {

// The origin and the fallback are the same text, so the tests get this site whichever of the two
// resolve_from settles on.
inline Site production_site() {
    return Site::resolve_from("https://app.pellwick.com", "https://app.pellwick.com");
}
// Plain http with an explicit port is accepted as an origin, so the production fallback is not
// taken here.
inline Site development_site() {
    return Site::resolve_from("http://localhost:3100", "https://app.pellwick.com");
}

struct PolicyApp {
    enum class MainWindow { Created, Missing };

    explicit PolicyApp(MainWindow main = MainWindow::Created) {
        // Each raw pointer is taken before its unique_ptr is moved into the builder; afterwards
        // the local is null and get() would yield nothing to inspect.
        auto opener_service = std::make_unique<FakeOpener>();
        opener = opener_service.get();
        auto notifier_service = std::make_unique<FakeNotifier>();
        notifier = notifier_service.get();
        auto dialogs_service = std::make_unique<FakeDialogs>();
        dialogs = dialogs_service.get();
        Builder builder;
        builder.service(std::move(opener_service))
            .service(std::make_unique<FakeUrlScheme>())
            .service(std::move(notifier_service))
            .service(std::move(dialogs_service));
        builder.manage<Downloads>();
        config::Config config = config::make_config();
        config.signin_host = "accounts.google.com";
        auto built = backend.build(std::move(builder), std::move(config));
        // A constructor has no result to report failure through, so a failed setup ends the test
        // program.
        if (!built)
            std::abort();
        owner = std::move(*built);
        app = backend.app;
        // With Missing no window is created, which lets a test run a callback that finds no main
        // window.
        if (main == MainWindow::Created) {
            WindowSpec spec;
            spec.label = std::string(MAIN_WINDOW);
            spec.url = "/index.html";
            if (!app->create_window(std::move(spec)))
                std::abort();
            // The stories start with the window on screen.
            app->fake_window(MAIN_WINDOW).clear_calls();
        }
    }

    FakeWindow& main() { return app->fake_window(MAIN_WINDOW); }

    FakeBackend backend;
    // Declared after backend, so it is destroyed first.
    std::unique_ptr<RunnableApp> owner;
    FakeApp* app = nullptr;
    // Non-owning, like the two below: ownership went to the builder, and tests read the recorded
    // calls through these.
    FakeOpener* opener = nullptr;
    FakeNotifier* notifier = nullptr;
    FakeDialogs* dialogs = nullptr;
};

} // namespace pellwick::testing
