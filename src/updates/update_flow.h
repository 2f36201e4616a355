// The update checker: its managed state, when checks run, and every text the user sees about
// updates.
#pragma once

#include "base/clock.h"
#include "shell/app.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace pellwick {

namespace updates {
class Lifetime;
} // namespace updates

struct Updates {
    Updates();
    // Wakes a sleeping background checker, which then ends instead of checking an application
    // that is gone (only tests end an application before its process).
    ~Updates();

    std::mutex mutex;
    // An update installed by this process and waiting for a restart; only ever replaced.
    std::optional<std::string> installed_version;
    // Its manifest's notes, as "Update ready" shows them; empty: none.
    std::string installed_notes;
    std::atomic<bool> check_running{false};

    std::shared_ptr<updates::Lifetime> lifetime;
};

enum class CheckMode { Manual, Background };

// The whole update in one go on the calling thread: check, download, verify, install, then the
// outcome's dialog (a background check shows only "Update ready").
void run_check(shell::App& app, CheckMode mode);
// A manual check on a worker thread; returns at once.
void check_now(shell::App& app);

struct BackgroundSchedule {
    std::chrono::milliseconds first = std::chrono::seconds(60);
    // Counted from the end of one check to the start of the next.
    std::chrono::milliseconds period = std::chrono::hours(6);
    // What the waits are counted on; it outlives the checker.
    const base::Clock* clock = &base::steady_clock();
};
// The background checker's detached thread; returns at once.
void start_background_checker(shell::App& app, BackgroundSchedule schedule = {});

// Informational dialogs, attached to the window "main" when it exists; they return at once.
void show_message(shell::App& app, std::string title, std::string text);
// "Update ready" with "Restart" (restarts the application) and "Later"; the release's notes
// (notes_for_display's text), when there are any, below its text.
void show_update_ready(shell::App& app, const std::string& version, const std::string& notes = {});

} // namespace pellwick
