#include "window_state/store.h"

#include "shell/app.h"
#include "window_state/fit.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

namespace pellwick::window_state {

namespace {

using shell::Error;
using shell::fail;
using shell::Status;

// 32-bit wrapping addition, done unsigned so that the wrap is defined behaviour.
int32_t add_wrapping(int32_t base, uint32_t extent) {
    return static_cast<int32_t>(static_cast<uint32_t>(base) + extent);
}

bool on_monitor(int32_t x, int32_t y, const shell::Monitor& monitor) {
    // The monitor's far edges are computed wide: a real monitor's bounds never wrap.
    const int64_t left = monitor.position.x;
    const int64_t top = monitor.position.y;
    return left <= x && x < left + monitor.size.width && top <= y && y < top + monitor.size.height;
}

// Whether any corner of the saved rectangle lies on a connected monitor.
bool rectangle_on_a_monitor(const WindowRecord& record,
                            const std::vector<shell::Monitor>& monitors) {
    const int32_t right = add_wrapping(record.x, record.width);
    const int32_t bottom = add_wrapping(record.y, record.height);
    const std::array<std::pair<int32_t, int32_t>, 4> corners = {
        {{record.x, record.y}, {right, record.y}, {record.x, bottom}, {right, bottom}}};
    for (const auto& monitor : monitors)
        for (const auto& [x, y] : corners)
            if (on_monitor(x, y, monitor))
                return true;
    return false;
}

bool answered_true(const shell::Result<bool>& answer) {
    return answer && *answer;
}

bool unsupported(const shell::Error& error) {
    return error.kind == shell::Error::Kind::Unsupported;
}

// A record with nothing but its scale, or an unknown place, is no record either.
bool is_default(WindowRecord record) {
    record.scale.reset();
    record.place_unknown = false;
    return record == WindowRecord{};
}

std::optional<double> recorded_scale(double scale) {
    return scale == 1 ? std::nullopt : std::optional(scale);
}

// The record measured again at `scale`: the same logical size and place.
WindowRecord at_scale(WindowRecord record, double scale) {
    if (const double measured = record.scale.value_or(1); measured != scale) {
        const double factor = scale / measured;
        auto length = [&](uint32_t v) {
            return static_cast<uint32_t>(std::clamp(std::lround(v * factor), 0L, 0xffffffffL));
        };
        auto coordinate = [&](int32_t v) {
            return static_cast<int32_t>(
                std::clamp(std::lround(v * factor), -0x80000000L, 0x7fffffffL));
        };
        record.width = length(record.width);
        record.height = length(record.height);
        record.x = coordinate(record.x);
        record.y = coordinate(record.y);
        record.prev_x = coordinate(record.prev_x);
        record.prev_y = coordinate(record.prev_y);
    }
    record.scale = recorded_scale(scale);
    return record;
}

// Stores a query's answer in `field`, or hands back its failure for the caller to stop at.
template <class T> Status read_into(shell::Result<T> answer, T& field) {
    if (!answer)
        return fail(answer.error());
    field = *answer;
    return {};
}

} // namespace

Status capture_window(shell::Window& window, WindowRecord& record, Aspects aspects) {
    auto maximized = window.is_maximized();
    if (!maximized)
        return fail(maximized.error());
    auto minimized = window.is_minimized();
    if (!minimized)
        return fail(minimized.error());

    if (aspects.contains(Aspect::Maximized))
        record.maximized = *maximized;
    if (aspects.contains(Aspect::Fullscreen)) {
        if (auto s = read_into(window.is_fullscreen(), record.fullscreen); !s)
            return s;
    }
    if (aspects.contains(Aspect::Decorations)) {
        if (auto s = read_into(window.is_decorated(), record.decorated); !s)
            return s;
    }
    if (aspects.contains(Aspect::Visible)) {
        if (auto s = read_into(window.is_visible(), record.visible); !s)
            return s;
    }
    // A maximised, full-screen or minimised window's geometry is not the one to come back to.
    if (*maximized || *minimized || (aspects.contains(Aspect::Fullscreen) && record.fullscreen))
        return {};
    if (auto scale = window.scale_factor())
        record.scale = recorded_scale(*scale);
    if (aspects.contains(Aspect::Size)) {
        auto size = window.inner_size();
        if (!size)
            return fail(size.error());
        if (size->width > 0 && size->height > 0) {
            record.width = size->width;
            record.height = size->height;
        }
    }
    if (aspects.contains(Aspect::Position)) {
        // Where windows have no known place, the last real one stays.
        auto position = window.outer_position();
        if (!position && !unsupported(position.error()))
            return fail(position.error());
        if (position) {
            record.x = position->x;
            record.y = position->y;
            record.place_unknown = false;
        }
    }
    return {};
}

bool RestoreGuard::restore_in_progress() {
    if (held_by_this_thread())
        return true;
    if (!m_mutex.try_lock())
        return true;
    m_mutex.unlock();
    return false;
}

Status WindowStateStore::initialize(shell::App& app, const config::Config&) {
    load_records(app);
    return {};
}

void WindowStateStore::window_created(shell::App& app, shell::Window& window) {
    (void)restore_window(app, window);
    {
        std::lock_guard lock(m_records_mutex);
        m_window_records.try_emplace(window.label());
    }
    // The handler lives inside the window, so the window outlives every call of it. The window
    // may outlive the store, though (a thread holding it past the application's end), so the
    // handler only reaches the store while it exists.
    shell::Window* target = &window;
    window.on_event([store = std::weak_ptr(m_self), target](const shell::WindowEvent& event) {
        if (auto self = store.lock())
            (*self)->handle_event(*target, event);
    });
}

void WindowStateStore::exiting(shell::App& app) {
    (void)save_records(app);
}

void WindowStateStore::load_records(shell::App& app) {
    WindowRecords loaded;
    if (auto dir = app.config_dir())
        if (auto records = read_records_file(*dir / STATE_FILE_NAME))
            loaded = std::move(*records);
    std::lock_guard lock(m_records_mutex);
    m_window_records = std::move(loaded);
}

Status WindowStateStore::restore_window(shell::App& app, shell::Window& window) {
    RestoreGuard::Hold hold(m_restore_guard);
    std::lock_guard lock(m_records_mutex);
    const std::string label = window.label();

    const double scale = window.scale_factor().value_or(1.0);
    auto found = m_window_records.find(label);
    if (found != m_window_records.end() && !is_default(found->second)) {
        // From here on the record is kept at this scale.
        found->second = at_scale(found->second, scale);
        const WindowRecord record = found->second;
        if (auto s = window.set_decorations(record.decorated); !s)
            return s;
        auto monitors = app.monitors();
        if (!monitors)
            return fail(monitors.error());
        // A rectangle on no connected monitor (a removed display) leaves the position to the
        // system rather than opening the window out of reach, as an unknown place does.
        if (!record.place_unknown && rectangle_on_a_monitor(record, *monitors)) {
            shell::PhysicalPosition target =
                record.maximized ? shell::PhysicalPosition{record.prev_x, record.prev_y}
                                 : shell::PhysicalPosition{record.x, record.y};
            if (auto s = window.set_position(target); !s && !unsupported(s.error()))
                return s;
        }
        if (auto s = window.set_inner_size({record.width, record.height}); !s)
            return s;
        if (record.maximized)
            if (auto s = window.maximize(); !s)
                return s;
        if (auto s = window.set_fullscreen(record.fullscreen); !s)
            return s;
        // A hidden record only skips showing; it never hides.
        if (record.visible) {
            if (auto s = window.show(); !s)
                return s;
            if (auto s = window.set_focus(); !s)
                return s;
        }
        return {};
    }

    WindowRecord captured;
    captured.scale = recorded_scale(scale);
    shell::PhysicalSize size;
    shell::PhysicalPosition position;
    if (auto s = read_into(window.inner_size(), size); !s)
        return s;
    if (auto s = read_into(window.outer_position(), position); !s) {
        if (!unsupported(s.error()))
            return s;
        captured.place_unknown = true;
    }
    if (auto s = read_into(window.is_maximized(), captured.maximized); !s)
        return s;
    if (auto s = read_into(window.is_visible(), captured.visible); !s)
        return s;
    if (auto s = read_into(window.is_decorated(), captured.decorated); !s)
        return s;
    if (auto s = read_into(window.is_fullscreen(), captured.fullscreen); !s)
        return s;
    captured.width = size.width;
    captured.height = size.height;
    captured.x = position.x;
    captured.y = position.y;
    m_window_records.insert_or_assign(label, captured);

    if (auto s = window.show(); !s)
        return s;
    return window.set_focus();
}

Status WindowStateStore::save_records(shell::App& app) {
    auto dir = app.config_dir();
    if (!dir)
        return fail(dir.error());
    const std::filesystem::path file = *dir / STATE_FILE_NAME;
    std::map<std::string, std::shared_ptr<shell::Window>, std::less<>> live;
    for (auto& window : app.windows())
        live.emplace(window->label(), window);

    std::lock_guard lock(m_records_mutex);
    for (auto& [label, record] : m_window_records) {
        auto window = live.find(label);
        if (window == live.end())
            continue;
        if (auto s = capture_window(*window->second, record, m_aspects); !s)
            return s;
    }
    std::error_code error;
    std::filesystem::create_directories(*dir, error);
    if (error)
        return fail(Error::io("cannot create " + dir->string() + ": " + error.message()));
    return write_records_file(file, m_window_records);
}

WindowRecords WindowStateStore::records() const {
    std::lock_guard lock(m_records_mutex);
    return m_window_records;
}

void WindowStateStore::handle_event(shell::Window& window, const shell::WindowEvent& event) {
    if (const auto* moved_to = std::get_if<shell::Moved>(&event))
        moved(window, moved_to->position);
    else if (const auto* resized_to = std::get_if<shell::Resized>(&event))
        resized(window, resized_to->size);
    else if (const auto* opened_at = std::get_if<shell::Opened>(&event))
        opened(window, *opened_at);
    else if (std::holds_alternative<shell::CloseRequested>(event))
        close_requested(window);
}

void WindowStateStore::moved(shell::Window& window, shell::PhysicalPosition position) {
    if (m_restore_guard.restore_in_progress())
        return;
    if (answered_true(window.is_minimized()))
        return;
    std::lock_guard lock(m_records_mutex);
    WindowRecord& record = m_window_records[window.label()];
    // The first known place is also the best one before it.
    record.prev_x = record.place_unknown ? position.x : record.x;
    record.prev_y = record.place_unknown ? position.y : record.y;
    record.x = position.x;
    record.y = position.y;
    record.place_unknown = false;
}

void WindowStateStore::resized(shell::Window& window, shell::PhysicalSize size) {
    if (m_restore_guard.restore_in_progress())
        return;
    // Only a decorated, resizable window can be maximised by the user; anything unanswered
    // counts as not maximised.
    const bool maximized = answered_true(window.is_decorated()) &&
                           answered_true(window.is_resizable()) &&
                           answered_true(window.is_maximized());
    // A full-screen window has the screen's size, not its own.
    if (maximized || answered_true(window.is_minimized()) || answered_true(window.is_fullscreen()))
        return;
    std::lock_guard lock(m_records_mutex);
    WindowRecord& record = m_window_records[window.label()];
    record.width = size.width;
    record.height = size.height;
}

// The size a window is given before it is shown was chosen for the monitor it was expected on; the
// desktop may show it on another (its recorded place on a smaller second monitor, or where the
// pointer is). There it must fit again, whatever its record says.
void WindowStateStore::opened(shell::Window& window, const shell::Opened& opened) {
    auto fit = fit_to_its_monitor(opened);
    if (!fit)
        return;
    // Where windows have no places, the compositor keeps the window on its monitor.
    if (fit->frame_position)
        (void)window.set_position(*fit->frame_position);
    (void)window.set_inner_size(fit->inner_size);
}

void WindowStateStore::close_requested(shell::Window& window) {
    // A close reported from inside this thread's own restore would wait for the records lock
    // that the restore holds. It is skipped; the save at exit captures the window again.
    if (m_restore_guard.held_by_this_thread())
        return;
    std::lock_guard lock(m_records_mutex);
    (void)capture_window(window, m_window_records[window.label()], m_aspects);
}

} // namespace pellwick::window_state
