// The window-state store: one record per window label, loaded at start, applied when a window is
// created, kept current on moves and resizes, written back at exit.
#pragma once

#include "shell/service.h"
#include "shell/window.h"
#include "window_state/records.h"

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <thread>

namespace pellwick::window_state {

// The parts of a window's state that are captured from it.
enum class Aspect : uint8_t {
    Size = 1 << 0,
    Position = 1 << 1,
    Maximized = 1 << 2,
    Visible = 1 << 3,
    Decorations = 1 << 4,
    Fullscreen = 1 << 5,
};

class Aspects {
public:
    constexpr Aspects() = default;
    constexpr Aspects(std::initializer_list<Aspect> aspects) {
        for (Aspect a : aspects)
            m_bits |= static_cast<uint8_t>(a);
    }
    [[nodiscard]] constexpr bool contains(Aspect a) const {
        return (m_bits & static_cast<uint8_t>(a)) != 0;
    }

private:
    uint8_t m_bits = 0;
};

inline constexpr Aspects TRACKED_ASPECTS{Aspect::Size,    Aspect::Position,    Aspect::Maximized,
                                         Aspect::Visible, Aspect::Decorations, Aspect::Fullscreen};

// Refreshes `record` from the live window. Size and position are taken only from a window that
// is neither maximised nor minimised, and a zero size never replaces a saved one. The first
// failing query ends the capture with its error; fields set before it keep their new values.
[[nodiscard]] shell::Status capture_window(shell::Window& window, WindowRecord& record,
                                           Aspects aspects);

// Held for the whole of a restore; the move and resize handlers only try it and record nothing
// while it is held.
//
// A backend may report the moves a restore causes synchronously, from inside set_position on the
// restoring thread. try_lock on a std::mutex that the calling thread owns is undefined, and a
// recursive mutex would be wrong (its try_lock succeeds for the owner, so the restore's own move
// would be recorded). So the holder also publishes its thread id: the owning thread learns that a
// restore is in progress from the id, every other thread from try_lock.
class RestoreGuard {
public:
    class Hold {
    public:
        explicit Hold(RestoreGuard& guard) : m_guard(guard) {
            m_guard.m_mutex.lock();
            m_guard.m_owner.store(std::this_thread::get_id());
        }
        ~Hold() {
            m_guard.m_owner.store(std::thread::id());
            m_guard.m_mutex.unlock();
        }
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;

    private:
        RestoreGuard& m_guard;
    };

    // Whether a restore is running on any thread. Takes and at once releases the guard.
    [[nodiscard]] bool restore_in_progress();
    // Whether this thread is inside a restore (and so holds the records lock too).
    [[nodiscard]] bool held_by_this_thread() const {
        return m_owner.load() == std::this_thread::get_id();
    }

private:
    std::mutex m_mutex;
    std::atomic<std::thread::id> m_owner{};
};

class WindowStateStore : public shell::Service {
public:
    shell::ServiceKind kind() const override { return shell::ServiceKind::WindowState; }
    // Loads the records; a missing or bad file only means no records, never a failed build.
    shell::Status initialize(shell::App& app, const config::Config& config) override;
    // Restores the window (failure ignored), gives it a record, installs its event handler.
    void window_created(shell::App& app, shell::Window& window) override;
    // Saves the records; a failure is dropped.
    void exiting(shell::App& app) override;

    // Fills the records from the file in the configuration directory; any fault leaves none.
    void load_records(shell::App& app);
    // Applies the window's record, or records the window's current state when it has none (a
    // default record counts as none). Stops at the first failure.
    [[nodiscard]] shell::Status restore_window(shell::App& app, shell::Window& window);
    // Captures every live window's record and replaces the file. A failed capture writes nothing.
    [[nodiscard]] shell::Status save_records(shell::App& app);

    // A copy of the records, for inspection.
    [[nodiscard]] WindowRecords records() const;

private:
    void handle_event(shell::Window& window, const shell::WindowEvent& event);
    void moved(shell::Window& window, shell::PhysicalPosition position);
    void resized(shell::Window& window, shell::PhysicalSize size);
    void opened(shell::Window& window, const shell::Opened& opened);
    void close_requested(shell::Window& window);

    RestoreGuard m_restore_guard; // taken before m_records_mutex, never after
    mutable std::mutex m_records_mutex;
    WindowRecords m_window_records;
    Aspects m_aspects = TRACKED_ASPECTS;
    // What the windows' event handlers hold of the store: it expires with the store.
    std::shared_ptr<WindowStateStore*> m_self = std::make_shared<WindowStateStore*>(this);
};

} // namespace pellwick::window_state
