/*
 * Keeps a locked record of running downloads, turns it into the window's progress display and
 * user-facing texts, and decides what Quit does. The download callback feeds started, progressed
 * and ended, then calls take_activity_change to learn whether the display needs an update.
 * handle_quit_request reads the same record and uses the asking flag to keep a single question
 * open.
 */
#include "policy/downloads.h"

#include "shell/dialogs.h"
#include "site/main_window.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace pellwick {

std::optional<shell::Activity> download_activity(const std::vector<ActiveDownload>& downloads) {
    if (downloads.empty())
        return std::nullopt;
    shell::Activity activity;
    activity.label = downloads.size() == 1
                         ? "Downloading " + downloads.front().name
                         : "Downloading " + std::to_string(downloads.size()) + " files";
    uint64_t received = 0, expected = 0;
    for (const auto& download : downloads) {
        // One unknown or zero size leaves the fraction unset for the whole group, so only the
        // label shows. It also keeps the divisor below above zero.
        if (!download.expected || *download.expected == 0)
            return activity;
        received += std::min(download.received, *download.expected);
        expected += *download.expected;
    }
    // Rounded down to a whole percent: 150 of 400 bytes and 50 of 200 give 200 / 600, shown as
    // 0.33. At 999 of 1000 it stays at 0.99, so 1.0 means everything has arrived.
    activity.fraction = std::floor(100.0 * double(received) / double(expected)) / 100.0;
    return activity;
}

std::string downloaded_title(std::string_view name) {
    return "Downloaded " + std::string(name);
}

std::string download_failed_title(std::string_view name) {
    return "Couldn\u2019t download " + std::string(name);
}

std::string quit_details(const std::vector<ActiveDownload>& downloads) {
    if (downloads.size() == 1)
        return "Quitting stops the download of " + downloads.front().name +
               "; what has arrived of it is removed.";
    return "Quitting stops " + std::to_string(downloads.size()) +
           " downloads; what has arrived of them is removed.";
}

void Downloads::started(uint64_t id, std::string name) {
    std::lock_guard lock(m_mutex);
    m_active[id] = ActiveDownload{std::move(name), 0, std::nullopt};
}

void Downloads::progressed(uint64_t id, uint64_t received, std::optional<uint64_t> expected) {
    std::lock_guard lock(m_mutex);
    auto it = m_active.find(id);
    if (it == m_active.end())
        return;
    it->second.received = received;
    it->second.expected = expected;
}

std::optional<ActiveDownload> Downloads::ended(uint64_t id) {
    std::lock_guard lock(m_mutex);
    auto it = m_active.find(id);
    if (it == m_active.end())
        return std::nullopt;
    ActiveDownload download = std::move(it->second);
    m_active.erase(it);
    return download;
}

std::vector<ActiveDownload> Downloads::under_way() const {
    std::lock_guard lock(m_mutex);
    std::vector<ActiveDownload> out;
    for (const auto& [id, download] : m_active)
        out.push_back(download);
    return out;
}

std::optional<std::optional<shell::Activity>> Downloads::take_activity_change() {
    // under_way locks m_mutex itself, and the mutex is not recursive, so this call has to come
    // before the lock below.
    auto now = download_activity(under_way());
    std::lock_guard lock(m_mutex);
    if (now == m_shown)
        return std::nullopt;
    m_shown = now;
    // Wrapped in an outer value even when now is empty: after the last download ends, the caller
    // receives an inner nullopt and passes it on to the window.
    return now;
}

bool Downloads::begin_asking() {
    std::lock_guard lock(m_mutex);
    // Sets the flag and tests its old value in one step, so of two calls in a row only the first
    // gets true.
    return !std::exchange(m_asking, true);
}

void Downloads::end_asking() {
    std::lock_guard lock(m_mutex);
    m_asking = false;
}

void handle_quit_request(shell::App& app) {
    Downloads& downloads = app.state<Downloads>();
    auto running = downloads.under_way();
    if (running.empty()) {
        app.exit(0);
        return;
    }
    if (!downloads.begin_asking())
        return;
    shell::MessageDialog dialog;
    dialog.title = std::string(QUIT_QUESTION);
    dialog.text = quit_details(running);
    dialog.confirm_label = std::string(QUIT_LABEL);
    dialog.cancel_label = std::string(CANCEL_LABEL);
    dialog.default_button = shell::DefaultButton::Cancel;
    dialog.parent = app.window(MAIN_WINDOW);
    // The answer can arrive after this function has returned, so the callback holds a pointer to
    // the app and looks the state up again.
    shell::App* handle = &app;
    auto shown = app.service<shell::Dialogs>().show_message(std::move(dialog), [handle](bool quit) {
        // Cleared for either answer; otherwise, after a Cancel, every later Quit during a download
        // would be ignored.
        handle->state<Downloads>().end_asking();
        if (quit)
            handle->exit(0);
    });
    // Without a way to ask, Quit does what it always did rather than nothing.
    if (!shown) {
        downloads.end_asking();
        app.exit(0);
    }
}

} // namespace pellwick
