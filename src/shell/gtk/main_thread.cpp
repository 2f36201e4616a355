#include "shell/gtk/main_thread.h"

#include <atomic>
#include <glib.h>
#include <mutex>
#include <thread>

namespace pellwick::gtk {

namespace {

std::atomic<std::thread::id> g_main_thread{};
std::mutex g_queue_mutex;
bool g_queue_open = false;

gboolean run_task(gpointer data) noexcept {
    auto* task = static_cast<std::function<void()>*>(data);
    taken_over(task);
    try {
        (*task)();
    } catch (...) {
        // A task must not unwind into GLib; its caller already holds whatever it reported.
    }
    return G_SOURCE_REMOVE;
}

void free_task(gpointer data) noexcept {
    taken_over(data); // a task never run (the loop ended) is freed without running
    delete static_cast<std::function<void()>*>(data);
}

} // namespace

void mark_main_thread() {
    g_main_thread = std::this_thread::get_id();
    std::lock_guard lock(g_queue_mutex);
    g_queue_open = true;
}

bool on_main_thread() {
    return g_main_thread.load() == std::this_thread::get_id();
}

bool post(std::function<void()> task) {
    std::lock_guard lock(g_queue_mutex);
    if (!g_queue_open)
        return false;
    // An idle source at default priority rather than g_main_context_invoke: invoke would run the
    // task on the calling thread whenever the context happens to be free.
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    auto* queued = new std::function<void()>(std::move(task));
    g_source_set_callback(source, run_task, queued, free_task);
    handed_over(queued);
    g_source_attach(source, nullptr);
    g_source_unref(source);
    return true;
}

void close_main_queue() {
    {
        std::lock_guard lock(g_queue_mutex);
        g_queue_open = false;
    }
    // Callers waiting on a queued call get their answer instead of waiting for ever.
    for (int i = 0; i < 1000 && g_main_context_pending(nullptr); ++i)
        g_main_context_iteration(nullptr, FALSE);
}

} // namespace pellwick::gtk
