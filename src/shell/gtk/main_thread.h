// The main thread: the one that runs the GLib main loop and owns every widget. Other threads
// reach it only through `post` and `call`.
#pragma once

#include "base/result.h"

#include <functional>
#include <future>
#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace pellwick::gtk {

// Records the calling thread as the main thread and opens the queue.
void mark_main_thread();
[[nodiscard]] bool on_main_thread();

// Any thread: queues `task` on the default main context, after the tasks queued before it.
// Returns false (and drops the task) once the loop has ended.
bool post(std::function<void()> task);

// What one thread hands another through GLib (a queued task, an async call's data): GLib's locks
// are futexes ThreadSanitizer cannot see, so the hand-over is marked for it. Nothing otherwise.
inline void handed_over([[maybe_unused]] void* data) {
#if defined(__SANITIZE_THREAD__)
    __tsan_release(data);
#endif
}
inline void taken_over([[maybe_unused]] void* data) {
#if defined(__SANITIZE_THREAD__)
    __tsan_acquire(data);
#endif
}

// Ends the queue after the loop has stopped and runs what is still queued.
void close_main_queue();

// Any thread: runs `task` on the main thread and returns its result; directly when the caller
// already is the main thread.
template <class R> R call(std::function<R()> task) {
    if (on_main_thread())
        return task();
    auto promise = std::make_shared<std::promise<R>>();
    auto future = promise->get_future();
    bool queued = post([promise, task = std::move(task)]() mutable { promise->set_value(task()); });
    if (!queued)
        return shell::fail(shell::Error::platform("the event loop has ended"));
    return future.get();
}

} // namespace pellwick::gtk
