#include "shell/dialogs.h"
#include "updates/check.h"
#include "updates/rollback.h"
#include "updates/update_restart.h"
#include "updates/update_service.h"
#include "updates/updates.h"

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <thread>

namespace pellwick {

namespace updates {

class Lifetime {
public:
    // Sleeps for `duration`; false when the state ended meanwhile.
    bool sleep_for(std::chrono::milliseconds duration) {
        std::unique_lock lock(m_mutex);
        return !m_changed.wait_for(lock, duration, [this] { return m_ended; });
    }
    bool ended() {
        std::lock_guard lock(m_mutex);
        return m_ended;
    }
    void end() {
        std::lock_guard lock(m_mutex);
        m_ended = true;
        m_changed.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_ended = false;
};

} // namespace updates

namespace {

// A few threads for manual checks. More than one, so that a second menu check can run (and say
// "Already checking for updates") while the first is still busy. They live as long as the
// process.
class WorkerPool {
public:
    explicit WorkerPool(int threads) {
        for (int i = 0; i < threads; ++i)
            std::thread([this] { work(); }).detach();
    }
    void post(std::function<void()> task) {
        {
            std::lock_guard lock(m_mutex);
            m_tasks.push_back(std::move(task));
        }
        m_ready.notify_one();
    }

private:
    [[noreturn]] void work() {
        while (true) {
            std::function<void()> task;
            {
                std::unique_lock lock(m_mutex);
                m_ready.wait(lock, [this] { return !m_tasks.empty(); });
                task = std::move(m_tasks.front());
                m_tasks.pop_front();
            }
            task();
        }
    }
    std::mutex m_mutex;
    std::condition_variable m_ready;
    std::deque<std::function<void()>> m_tasks;
};

WorkerPool& workers() {
    static auto* pool = new WorkerPool(4); // never destroyed: its threads end with the process
    return *pool;
}

#if defined(__APPLE__)
constexpr const char* FAILURE_TEXT =
    "Check your connection, and make sure the app is in your Applications folder.";
#else
// Linux has no Applications folder; the program lives in one application folder of its own.
constexpr const char* FAILURE_TEXT =
    "Check your connection, and make sure the app is in its application folder.";
#endif

// The dialog says the same for every failure; the reason goes to standard error, which the
// desktop's journal keeps. `step` names the URL where the error does not already.
void log_failure(const std::string& step, const shell::Error& error) {
    std::fprintf(stderr, "Pellwick: update failed while %s: %s\n", step.c_str(),
                 error.message.c_str());
}

std::optional<std::string> copy_installed(Updates& updates) {
    std::lock_guard lock(updates.mutex);
    return updates.installed_version;
}

// The new version is told the page the user is on; when the folder it replaced is kept, this
// process waits for the new one to show its window and puts the old folder back if it does not.
updates::RestartPlan restart_plan(shell::App& app, const std::string& version) {
    updates::RestartPlan plan;
    const auto& context = app.service<updates::UpdateService>().context();
    plan.support_dir = context.support_dir;
    if (auto main = app.window("main"))
        if (auto url = main->current_url())
            plan.handover.resume_url = *url;
    if (!plan.support_dir.empty())
        if (auto kept = updates::read_kept_record(plan.support_dir);
            kept && kept->version == version && kept->previous == context.running_version) {
            plan.kept = std::move(*kept);
            // Slow once already: a second chance, and a longer one.
            if (updates::rolled_back_standing(plan.support_dir, version) ==
                updates::OfferStanding::SlowOnce)
                plan.wait = updates::START_PROOF_RETRY_WAIT;
        }
    return plan;
}

} // namespace

Updates::Updates() : lifetime(std::make_shared<updates::Lifetime>()) {}
Updates::~Updates() {
    lifetime->end();
}

void show_message(shell::App& app, std::string title, std::string text) {
    shell::MessageDialog dialog;
    dialog.title = std::move(title);
    dialog.text = std::move(text);
    dialog.parent = app.window("main");
    (void)app.service<shell::Dialogs>().show_message(std::move(dialog));
}

void show_update_ready(shell::App& app, const std::string& version) {
    shell::MessageDialog dialog;
    dialog.title = "Update ready";
    dialog.text = "Pellwick " + version + " is installed. Restart to use it.";
    dialog.confirm_label = "Restart";
    dialog.cancel_label = "Later";
    dialog.parent = app.window("main");
    shell::App* handle = &app;
    (void)app.service<shell::Dialogs>().show_message(
        std::move(dialog), [handle, version](bool restart) {
            if (restart)
                handle->restart(updates::update_relauncher(restart_plan(*handle, version)));
        });
}

void run_check(shell::App& app, CheckMode mode) {
    const bool manual = mode == CheckMode::Manual;
    // 1.
    Updates& updates = app.state<Updates>();
    // 2. An installed update waits for its restart: no network, the flag untouched.
    if (auto installed = copy_installed(updates)) {
        if (manual)
            show_update_ready(app, *installed);
        return;
    }
    // 3.
    if (updates.check_running.exchange(true)) {
        if (manual)
            show_message(app, "Already checking for updates", "Try again in a minute.");
        return;
    }
    // 4. Any failure is one outcome for the user; its reason is only logged.
    auto& service = app.service<updates::UpdateService>();
    const std::string running = service.context().running_version;
    shell::Result<std::optional<std::string>> outcome = [&]() -> decltype(outcome) {
        auto updater = service.make_updater();
        if (!updater) {
            log_failure("preparing the update", updater.error());
            return shell::fail(updater.error());
        }
        auto offer = (*updater)->check();
        if (!offer) {
            log_failure("checking for an update", offer.error());
            return shell::fail(offer.error());
        }
        if (!*offer)
            return std::nullopt;
        // A listed version is skipped until its listing expires or a higher one is offered; one
        // that was only slow once is installed again. A skipped one fails a manual check.
        if (const auto& support = service.context().support_dir;
            !support.empty() &&
            updates::offer_standing(support, (*offer)->version) == updates::OfferStanding::Listed) {
            std::fprintf(stderr,
                         "Pellwick: %s did not start here once and was put back; it is not "
                         "installed again\n",
                         (*offer)->version.c_str());
            return shell::fail(shell::Error::invalid("a version that was put back"));
        }
        auto installed = (*updater)->download_and_install(**offer, [](uint64_t, auto) {});
        if (!installed) {
            log_failure("installing " + (*offer)->version + " from " +
                            updates::url_for_log((*offer)->download_url),
                        installed.error());
            return shell::fail(installed.error());
        }
        return *installed;
    }();
    // 5. Cleared before the outcome is recorded or shown.
    updates.check_running.store(false);
    // 6.
    if (!outcome) {
        if (manual)
            show_message(app, "Couldn\u2019t update Pellwick", FAILURE_TEXT);
        return;
    }
    if (*outcome) {
        {
            std::lock_guard lock(updates.mutex);
            updates.installed_version = **outcome;
        }
        show_update_ready(app, **outcome);
        return;
    }
    if (manual)
        show_message(app, "You\u2019re up to date",
                     "Pellwick " + running + " is the newest version.");
}

void check_now(shell::App& app) {
    workers().post([&app] { run_check(app, CheckMode::Manual); });
}

void start_background_checker(shell::App& app, BackgroundSchedule schedule) {
    auto lifetime = app.state<Updates>().lifetime;
    std::thread([&app, lifetime, schedule] {
        if (!lifetime->sleep_for(schedule.first))
            return;
        while (true) {
            run_check(app, CheckMode::Background);
            if (!lifetime->sleep_for(schedule.period))
                return;
        }
    }).detach();
}

} // namespace pellwick
