#include "updates/update_flow.h"

#include "shell/dialogs.h"
#include "updates/feed/manifest_check.h"
#include "updates/feed/rollout.h"
#include "updates/restart/rollback.h"
#include "updates/restart/update_restart.h"
#include "updates/update_service.h"
#include "updates/update_texts.h"

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <thread>

namespace pellwick {

namespace updates {

class Lifetime {
public:
    // Sleeps for `duration` of `clock`; false when the state ended meanwhile.
    bool sleep_for(const base::Clock& clock, std::chrono::milliseconds duration) {
        std::unique_lock lock(m_mutex);
        return !clock.wait_until(m_changed, lock, clock.now() + duration,
                                 [this] { return m_ended; });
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

struct Installed {
    std::string version, notes;
};

std::optional<Installed> copy_installed(Updates& updates) {
    std::lock_guard lock(updates.mutex);
    if (!updates.installed_version)
        return std::nullopt;
    return Installed{*updates.installed_version, updates.installed_notes};
}

// The progress dialog of a manual check's download and installation. Cancel is honoured until
// the installation begins, with nothing written; from then on the folder is being replaced and
// the button refuses.
class UpdateProgress : public std::enable_shared_from_this<UpdateProgress> {
public:
    explicit UpdateProgress(std::string version) : m_version(std::move(version)) {}

    void show(shell::App& app) {
        shell::ProgressDialog dialog;
        dialog.title = "Updating Pellwick";
        dialog.view = updates::download_view(m_version, 0, std::nullopt);
        dialog.parent = app.window("main");
        // The dialog service may call back from its own thread until the dialog is closed.
        auto shown = app.service<shell::Dialogs>().show_progress(std::move(dialog),
                                                                 [weak = weak_from_this()] {
                                                                     if (auto self = weak.lock())
                                                                         self->cancel();
                                                                 });
        std::lock_guard lock(m_mutex);
        if (shown)
            m_handle = std::move(*shown);
    }
    void close() {
        std::lock_guard lock(m_mutex);
        if (m_handle)
            m_handle->close();
    }

    updates::Progress callbacks() {
        return {.received = [this](uint64_t length,
                                   std::optional<uint64_t> total) { received(length, total); },
                .stop = [this] { return cancelled(); },
                .installing = [this] { return installing(); }};
    }
    bool cancelled() {
        std::lock_guard lock(m_mutex);
        return m_cancelled;
    }

private:
    void cancel() {
        std::lock_guard lock(m_mutex);
        if (m_installing || m_cancelled)
            return;
        m_cancelled = true;
        // Gone at once; the download notices at its next chunk or within a second.
        if (m_handle)
            m_handle->close();
    }
    void received(uint64_t length, std::optional<uint64_t> total) {
        std::lock_guard lock(m_mutex);
        m_received += length;
        if (m_cancelled || m_installing || !m_handle ||
            !m_pacer.due(updates::ProgressPacer::Clock::now()))
            return;
        m_handle->update(updates::download_view(m_version, m_received, total));
    }
    bool installing() {
        std::lock_guard lock(m_mutex);
        if (m_cancelled)
            return false;
        m_installing = true;
        if (m_handle)
            m_handle->update(updates::installing_view(m_version));
        return true;
    }

    const std::string m_version;
    std::mutex m_mutex;
    std::shared_ptr<shell::ProgressHandle> m_handle;
    updates::ProgressPacer m_pacer;
    uint64_t m_received = 0;
    bool m_cancelled = false;
    bool m_installing = false;
};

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

void show_update_ready(shell::App& app, const std::string& version, const std::string& notes) {
    shell::MessageDialog dialog;
    dialog.title = "Update ready";
    dialog.text = "Pellwick " + version + " is installed. Restart to use it.";
    if (!notes.empty())
        dialog.text += "\n\n" + notes;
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
            show_update_ready(app, installed->version, installed->notes);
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
    std::string notes;
    bool cancelled = false;
    shell::Result<std::optional<std::string>> outcome = [&]() -> decltype(outcome) {
        auto updater = service.make_updater();
        if (!updater) {
            log_failure("preparing the update", updater.error());
            return shell::fail(updater.error());
        }
        auto offer = (*updater)->check();
        // A release not yet packaged for this platform (its other uploads came first) is none.
        if (!offer && offer.error().kind == shell::Error::Kind::Unsupported) {
            std::fprintf(stderr, "Pellwick: no update: %s\n", offer.error().message.c_str());
            return std::nullopt;
        }
        if (!offer) {
            log_failure("checking for an update", offer.error());
            return shell::fail(offer.error());
        }
        if (!*offer)
            return std::nullopt;
        // A staged release reaches this installation only once its share includes it.
        if (const auto& percent = (*offer)->rollout_percent;
            percent && !updates::in_rollout(
                           *percent, updates::installation_bucket(service.context().support_dir))) {
            std::fprintf(stderr,
                         "Pellwick: no update: %s is offered to %g%% of installations so far, "
                         "not yet to this one\n",
                         (*offer)->version.c_str(), *percent);
            return std::nullopt;
        }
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
        notes = updates::notes_for_display((*offer)->notes.value_or(""));
        // Only the user's own check shows itself while it works.
        std::shared_ptr<UpdateProgress> progress;
        if (manual) {
            progress = std::make_shared<UpdateProgress>((*offer)->version);
            progress->show(app);
        }
        auto installed = (*updater)->download_and_install(**offer, progress ? progress->callbacks()
                                                                            : updates::Progress{});
        if (progress)
            progress->close();
        // An installation that ran (Cancel is refused once it begins) is never taken back here.
        if (progress && progress->cancelled() && !installed) {
            cancelled = true;
            std::fprintf(stderr, "Pellwick: the update to %s was cancelled\n",
                         (*offer)->version.c_str());
            return shell::fail(shell::Error::invalid("cancelled"));
        }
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
    // 6. The user who cancelled has been answered.
    if (cancelled)
        return;
    if (!outcome) {
        if (manual)
            show_message(app, "Couldn\u2019t update Pellwick", FAILURE_TEXT);
        return;
    }
    if (*outcome) {
        {
            std::lock_guard lock(updates.mutex);
            updates.installed_version = **outcome;
            updates.installed_notes = notes;
        }
        show_update_ready(app, **outcome, notes);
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
        if (!lifetime->sleep_for(*schedule.clock, schedule.first))
            return;
        while (true) {
            run_check(app, CheckMode::Background);
            if (!lifetime->sleep_for(*schedule.clock, schedule.period))
                return;
        }
    }).detach();
}

} // namespace pellwick
