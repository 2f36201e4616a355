// The window's geometry as the core hears it: moves and resizes, reported once the window
// manager's configure events have settled, in the window state they happened in.
#include "shell/gtk/web_window.h"

#include <algorithm>
#include <cstdint>
#include <gdk/gdkwayland.h>
#include <memory>
#include <string_view>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>
#include <viewporter-client-protocol.h>
#include <wayland-client.h>

namespace pellwick::gtk {

double WebWindow::scale() const {
    return m_window ? double(gtk_widget_get_scale_factor(m_window.get())) : 1.0;
}

namespace {

// States in which the window has the size the desktop gives it, not its own.
constexpr int DESKTOP_SIZED =
    GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN | GDK_WINDOW_STATE_TILED;

// How long a maximise or full screen that was asked for may take to arrive: a desktop that
// refuses it (bare X has no window manager) must not stop the reports for good.
constexpr gint64 STATE_CHANGE_WAIT_US = 2'000'000;

// Room for the title bar and borders around the inner size, which are not known before the
// window is first shown (server-side title bars, or GTK's own on Wayland, are 20 to 40 px).
constexpr gint FRAME_ALLOWANCE_WIDTH = 16;
constexpr gint FRAME_ALLOWANCE_HEIGHT = 48;

// The current mode and scale of each output, in the order the compositor announced them (the
// order of GDK's monitors), read on an event queue of this file's own.
//
// mutter lays out monitors of whole scales in device pixels (its "physical" layout, GNOME's
// default) and gives that layout as the outputs' logical size: GTK 3 takes it for logical
// pixels, so a 1920x1080 monitor at scale 2 reads as 1920x1080 where windows have 960x540. The
// mode and scale give the true size.
class WaylandOutputs {
public:
    struct Output {
        uint32_t name = 0;
        wl_output* proxy = nullptr;
        int width = 0, height = 0; // the current mode, turned as the output is
        int transform = WL_OUTPUT_TRANSFORM_NORMAL;
        int scale = 1;
    };

    // The outputs of `display`'s connection; the first call binds them (round trips to the
    // compositor, as GDK makes when it opens the display), later ones take in what changed.
    static const std::vector<Output>& of(GdkDisplay* display) {
        // Of the first display's connection, which GDK keeps open for the process's life;
        // another display's outputs are not known.
        static const auto* none = new std::vector<Output>;
        wl_display* connection = gdk_wayland_display_get_wl_display(display);
        static auto* outputs = new WaylandOutputs(connection);
        if (outputs->m_connection != connection)
            return *none;
        s_outputs = outputs;
        wl_display_dispatch_queue_pending(connection, outputs->m_queue);
        return outputs->m_outputs;
    }

private:
    explicit WaylandOutputs(wl_display* connection) : m_connection(connection) {
        m_queue = wl_display_create_queue(connection);
        auto* wrapper = static_cast<wl_display*>(wl_proxy_create_wrapper(connection));
        wl_proxy_set_queue(reinterpret_cast<wl_proxy*>(wrapper), m_queue);
        m_registry = wl_display_get_registry(wrapper);
        wl_proxy_wrapper_destroy(wrapper);
        wl_registry_add_listener(m_registry, &REGISTRY, this);
        // The globals, then each output's first events.
        wl_display_roundtrip_queue(connection, m_queue);
        wl_display_roundtrip_queue(connection, m_queue);
    }

    static void global(void* data, wl_registry* registry, uint32_t name, const char* interface,
                       uint32_t version) noexcept {
        auto* self = static_cast<WaylandOutputs*>(data);
        const std::string_view kind = interface;
        auto bind = [&](const wl_interface& type) {
            return wl_registry_bind(registry, name, &type, 1);
        };
        if (kind == wl_compositor_interface.name && !self->m_compositor)
            self->m_compositor = static_cast<wl_compositor*>(bind(wl_compositor_interface));
        else if (kind == wl_subcompositor_interface.name && !self->m_subcompositor)
            self->m_subcompositor =
                static_cast<wl_subcompositor*>(bind(wl_subcompositor_interface));
        else if (kind == wl_shm_interface.name && !self->m_shm)
            self->m_shm = static_cast<wl_shm*>(bind(wl_shm_interface));
        else if (kind == wp_viewporter_interface.name && !self->m_viewporter)
            self->m_viewporter = static_cast<wp_viewporter*>(bind(wp_viewporter_interface));
        if (kind != wl_output_interface.name)
            return;
        auto* proxy = static_cast<wl_output*>(
            wl_registry_bind(registry, name, &wl_output_interface, std::min(version, 2u)));
        self->m_outputs.push_back({name, proxy});
        wl_output_add_listener(proxy, &OUTPUT, self);
    }
    static void global_remove(void* data, wl_registry*, uint32_t name) noexcept {
        auto& outputs = static_cast<WaylandOutputs*>(data)->m_outputs;
        for (auto it = outputs.begin(); it != outputs.end(); ++it)
            if (it->name == name) {
                wl_output_destroy(it->proxy);
                outputs.erase(it);
                return;
            }
    }
    Output* find(wl_output* proxy) {
        for (auto& output : m_outputs)
            if (output.proxy == proxy)
                return &output;
        return nullptr;
    }
    static void geometry(void* data, wl_output* proxy, int32_t, int32_t, int32_t, int32_t, int32_t,
                         const char*, const char*, int32_t transform) noexcept {
        if (Output* output = static_cast<WaylandOutputs*>(data)->find(proxy))
            output->transform = transform;
    }
    static void mode(void* data, wl_output* proxy, uint32_t flags, int32_t width, int32_t height,
                     int32_t) noexcept {
        Output* output = static_cast<WaylandOutputs*>(data)->find(proxy);
        if (output && (flags & WL_OUTPUT_MODE_CURRENT)) {
            output->width = width;
            output->height = height;
        }
    }
    static void done(void*, wl_output*) noexcept {}
    static void scale(void* data, wl_output* proxy, int32_t factor) noexcept {
        if (Output* output = static_cast<WaylandOutputs*>(data)->find(proxy))
            output->scale = std::max(1, factor);
    }

    static constexpr wl_registry_listener REGISTRY = {global, global_remove};
    static constexpr wl_output_listener OUTPUT = {geometry, mode, done, scale, nullptr, nullptr};

    friend class pellwick::gtk::ShownOn;
    // Those of the first display's connection, once known and when the display is it.
    static inline WaylandOutputs* s_outputs = nullptr;
    wl_display* m_connection = nullptr;
    wl_event_queue* m_queue = nullptr;
    wl_registry* m_registry = nullptr;
    std::vector<Output> m_outputs;
    // What a surface of this file's own is made with, on the same queue.
    wl_compositor* m_compositor = nullptr;
    wl_subcompositor* m_subcompositor = nullptr;
    wl_shm* m_shm = nullptr;
    wp_viewporter* m_viewporter = nullptr;
};

} // namespace

// Which monitors the compositor shows a window on. It tells a surface each output it enters, but
// GDK keeps only the last one the window entered: mutter pushes a window too large for the monitor
// it put it on partly onto a neighbour, and the neighbour may come last. A surface of our own
// under the window, as large as it, transparent and taking no input, hears the same.
class ShownOn {
public:
    // Nothing where the compositor lacks one of the parts, or the window has no surface yet.
    static std::unique_ptr<ShownOn> watch(GdkWindow* window) {
        GdkDisplay* display = gdk_window_get_display(window);
        if (!GDK_IS_WAYLAND_DISPLAY(display) || !gdk_wayland_window_get_wl_surface(window))
            return nullptr;
        WaylandOutputs::of(display);
        WaylandOutputs* outputs = WaylandOutputs::s_outputs;
        if (!outputs || outputs->m_connection != gdk_wayland_display_get_wl_display(display) ||
            !outputs->m_compositor || !outputs->m_subcompositor || !outputs->m_shm ||
            !outputs->m_viewporter)
            return nullptr;
        auto watch = std::unique_ptr<ShownOn>(new ShownOn(*outputs));
        if (!watch->start(window))
            return nullptr;
        return watch;
    }
    ~ShownOn() {
        if (m_viewport)
            wp_viewport_destroy(m_viewport);
        if (m_subsurface)
            wl_subsurface_destroy(m_subsurface);
        if (m_surface)
            wl_surface_destroy(m_surface);
        if (m_buffer)
            wl_buffer_destroy(m_buffer);
    }
    ShownOn(const ShownOn&) = delete;
    ShownOn& operator=(const ShownOn&) = delete;

    // The monitors (in GDK's order) the window is on now; empty when not known, or when the
    // outputs are not GDK's `count` monitors.
    std::vector<int> monitors(int count) {
        wl_display_dispatch_queue_pending(m_outputs.m_connection, m_outputs.m_queue);
        std::vector<int> found;
        if (m_outputs.m_outputs.size() != size_t(count))
            return found;
        for (wl_output* output : m_entered)
            for (size_t i = 0; i < m_outputs.m_outputs.size(); ++i)
                if (m_outputs.m_outputs[i].proxy == output)
                    found.push_back(int(i));
        return found;
    }

private:
    explicit ShownOn(WaylandOutputs& outputs) : m_outputs(outputs) {}

    bool start(GdkWindow* window) {
        // One transparent pixel, stretched over the window.
        const int fd = memfd_create("pellwick-shown-on", MFD_CLOEXEC);
        if (fd < 0)
            return false;
        if (ftruncate(fd, 4) != 0) {
            close(fd);
            return false;
        }
        wl_shm_pool* pool = wl_shm_create_pool(m_outputs.m_shm, fd, 4);
        close(fd);
        m_buffer = wl_shm_pool_create_buffer(pool, 0, 1, 1, 4, WL_SHM_FORMAT_ARGB8888);
        wl_shm_pool_destroy(pool);

        wl_surface* parent = gdk_wayland_window_get_wl_surface(window);
        m_surface = wl_compositor_create_surface(m_outputs.m_compositor);
        wl_surface_add_listener(m_surface, &LISTENER, this);
        wl_region* nothing = wl_compositor_create_region(m_outputs.m_compositor);
        wl_surface_set_input_region(m_surface, nothing);
        wl_region_destroy(nothing);
        m_subsurface =
            wl_subcompositor_get_subsurface(m_outputs.m_subcompositor, m_surface, parent);
        wl_subsurface_place_below(m_subsurface, parent);
        wl_subsurface_set_desync(m_subsurface);
        m_viewport = wp_viewporter_get_viewport(m_outputs.m_viewporter, m_surface);
        const int width = std::max(1, gdk_window_get_width(window));
        const int height = std::max(1, gdk_window_get_height(window));
        wp_viewport_set_destination(m_viewport, width, height);
        wl_surface_attach(m_surface, m_buffer, 0, 0);
        wl_surface_damage(m_surface, 0, 0, width, height);
        wl_surface_commit(m_surface);
        return true;
    }

    static void enter(void* data, wl_surface*, wl_output* output) noexcept {
        static_cast<ShownOn*>(data)->m_entered.push_back(output);
    }
    static void leave(void* data, wl_surface*, wl_output* output) noexcept {
        std::erase(static_cast<ShownOn*>(data)->m_entered, output);
    }
    static constexpr wl_surface_listener LISTENER = {enter, leave};

    WaylandOutputs& m_outputs;
    wl_buffer* m_buffer = nullptr;
    wl_surface* m_surface = nullptr;
    wl_subsurface* m_subsurface = nullptr;
    wp_viewport* m_viewport = nullptr;
    std::vector<wl_output*> m_entered;
};

namespace {

// The monitor's work area in the logical pixels a window's size is given in.
GdkRectangle logical_work_area(GdkDisplay* display, GdkMonitor* monitor) {
    GdkRectangle area{};
    gdk_monitor_get_workarea(monitor, &area);
    if (!GDK_IS_WAYLAND_DISPLAY(display))
        return area;
    const auto& outputs = WaylandOutputs::of(display);
    const int count = gdk_display_get_n_monitors(display);
    if (outputs.size() != size_t(count))
        return area;
    for (int i = 0; i < count; ++i) {
        if (gdk_display_get_monitor(display, i) != monitor)
            continue;
        const auto& output = outputs[size_t(i)];
        const bool turned = output.transform % 2 == 1; // 90 or 270 degrees, flipped or not
        const int width = (turned ? output.height : output.width) / output.scale;
        GdkRectangle geometry{};
        gdk_monitor_get_geometry(monitor, &geometry);
        // Reported in device pixels: the area shrinks as the monitor does.
        if (width > 0 && geometry.width > width) {
            const double factor = double(width) / geometry.width;
            area.width = int(area.width * factor);
            area.height = int(area.height * factor);
        }
    }
    return area;
}

} // namespace

bool WebWindow::has_places() const {
    GdkDisplay* display =
        m_window ? gtk_widget_get_display(m_window.get()) : gdk_display_get_default();
    return !(display && GDK_IS_WAYLAND_DISPLAY(display));
}

void WebWindow::expect_state_change() {
    m_state_change_until = g_get_monotonic_time() + STATE_CHANGE_WAIT_US;
}

bool WebWindow::changing_state() const {
    return g_get_monotonic_time() < m_state_change_until;
}

// A window bigger than its monitor's work area (a record of a larger screen, a first start at a
// large scale) would have its title bar or its edges out of reach. The minimum size gives way
// only where the monitor is smaller than it.
void WebWindow::fit_to_work_area(gint& width, gint& height) {
    GdkDisplay* display = gtk_widget_get_display(m_window.get());
    GdkMonitor* monitor = nullptr;
    if (GdkWindow* window = gtk_widget_get_window(m_window.get())) {
        monitor = gdk_display_get_monitor_at_window(display, window);
    } else if (has_places()) {
        gint x = 0, y = 0;
        gtk_window_get_position(gtk_window(), &x, &y);
        monitor = gdk_display_get_monitor_at_point(display, x, y);
    }
    if (!monitor)
        monitor = gdk_display_get_primary_monitor(display);
    if (!monitor && gdk_display_get_n_monitors(display) > 0)
        monitor = gdk_display_get_monitor(display, 0);
    if (!monitor)
        return;
    const GdkRectangle area = logical_work_area(display, monitor);
    width = std::clamp(width, 1, std::max(1, area.width - FRAME_ALLOWANCE_WIDTH));
    height = std::clamp(height, 1, std::max(1, area.height - FRAME_ALLOWANCE_HEIGHT));
    if (m_min_size.first > width || m_min_size.second > height) {
        GdkGeometry hints{};
        hints.min_width = std::min(m_min_size.first, width);
        hints.min_height = std::min(m_min_size.second, height);
        gtk_window_set_geometry_hints(gtk_window(), nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
}

// GTK 3 on mutter forgets the normal size of a window that was maximised (or full screen) before
// it was first shown, and un-maximising gives it the monitor's size; openbox does the same after
// a full screen. The size it had, or was given, is put back.
void WebWindow::restore_normal_size(GdkWindowState old_state, GdkWindowState new_state) {
    if ((old_state & DESKTOP_SIZED) && !(new_state & DESKTOP_SIZED) && m_normal_size)
        gtk_window_resize(gtk_window(), m_normal_size->first, m_normal_size->second);
}

shell::PhysicalSize WebWindow::current_size() const {
    gint width = 0, height = 0;
    gtk_window_get_size(gtk_window(), &width, &height);
    return {uint32_t(std::max(0, width) * scale()), uint32_t(std::max(0, height) * scale())};
}

shell::PhysicalPosition WebWindow::current_position() const {
    gint x = 0, y = 0;
    gtk_window_get_position(gtk_window(), &x, &y);
    return {int32_t(x * scale()), int32_t(y * scale())};
}

// A window manager carries out one move or resize in several configure events, and the frame
// it reports may lag the window (openbox: a maximised window first placed by its old border), so
// a position read at the first event can be one the window never had. The report waits until
// the events stop.
constexpr guint GEOMETRY_SETTLE_MS = 150;

gboolean WebWindow::on_configure(GtkWidget*, GdkEventConfigure*, gpointer data) noexcept {
    auto* self = static_cast<WebWindow*>(data);
    if (self->m_geometry_timer)
        g_source_remove(self->m_geometry_timer);
    self->m_geometry_timer = g_timeout_add(GEOMETRY_SETTLE_MS, on_geometry_settled, self);
    return FALSE;
}

gboolean WebWindow::on_geometry_settled(gpointer data) noexcept {
    auto* self = static_cast<WebWindow*>(data);
    self->m_geometry_timer = 0;
    self->report_geometry();
    return G_SOURCE_REMOVE;
}

void WebWindow::report_pending_geometry() {
    if (m_geometry_timer)
        report_geometry();
}

void WebWindow::report_geometry() {
    if (m_geometry_timer) {
        g_source_remove(m_geometry_timer);
        m_geometry_timer = 0;
    }
    if (m_destroyed)
        return;
    shell::PhysicalPosition position = current_position();
    shell::PhysicalSize size = current_size();
    // GDK's own state is already the new one while its window-state event waits in the queue
    // (mutter sends the maximised size together with the state, or even before it): a size
    // reported on the way to maximised, tiled or full screen is not the window's own.
    GdkWindow* window = gtk_widget_get_window(m_window.get());
    // Leaving such a state, the sizes of the way back are not the window's either: until the
    // state event has come, both states count.
    const int state = m_state | (window ? gdk_window_get_state(window) : 0);
    const bool desktop_sized = (state & DESKTOP_SIZED) || changing_state();
    // A window that first shows maximised was put there by its restore, which moved it to where
    // it was before maximising; the maximised frame is no move of the user's, and reporting it
    // would replace that earlier position.
    if (!m_reported_position && (state & GDK_WINDOW_STATE_MAXIMIZED)) {
        m_reported_position = position;
        m_reported_size = size;
        return;
    }
    if (m_reported_position != position) {
        m_reported_position = position;
        if (has_places())
            fire(shell::Moved{position});
    }
    // Such a size is not taken as reported either: the size the window comes back with is told.
    if (m_reported_size != size && !desktop_sized) {
        m_reported_size = size;
        gint width = 0, height = 0;
        gtk_window_get_size(gtk_window(), &width, &height);
        m_normal_size = std::pair{width, height};
        fire(shell::Resized{size});
    }
    // Only now is the monitor the desktop shows the window on known: on Wayland once the
    // compositor has shown the window on one (GTK has mapped it long before).
    if (!m_opened && window && gtk_widget_get_mapped(m_window.get()) &&
        (!m_shown_on ||
         !m_shown_on->monitors(gdk_display_get_n_monitors(gdk_window_get_display(window)))
              .empty())) {
        m_opened = true;
        if (!desktop_sized)
            fire(opened_geometry());
        m_shown_on.reset();
    }
}

shell::Opened WebWindow::opened_geometry() const {
    const double factor = scale();
    auto physical = [factor](const GdkRectangle& r) {
        return shell::PhysicalRect{
            {int32_t(r.x * factor), int32_t(r.y * factor)},
            {uint32_t(std::max(0, r.width) * factor), uint32_t(std::max(0, r.height) * factor)}};
    };
    shell::Opened opened;
    GdkWindow* window = gtk_widget_get_window(m_window.get());
    GdkDisplay* display = gtk_widget_get_display(m_window.get());
    const int count = gdk_display_get_n_monitors(display);
    for (int i = 0; i < count; ++i) {
        GdkMonitor* monitor = gdk_display_get_monitor(display, i);
        GdkRectangle bounds{};
        gdk_monitor_get_geometry(monitor, &bounds);
        opened.monitors.push_back(
            {physical(bounds), physical(logical_work_area(display, monitor))});
    }
    opened.inner_size = current_size();
    GdkRectangle frame{};
    if (has_places()) {
        gdk_window_get_frame_extents(window, &frame);
    } else {
        // The title bar is the window's own, inside the size the compositor knows.
        gint width = 0, height = 0;
        gtk_window_get_size(gtk_window(), &width, &height);
        frame.width = width + FRAME_ALLOWANCE_WIDTH;
        frame.height = height + FRAME_ALLOWANCE_HEIGHT;
        if (m_shown_on)
            for (int i : m_shown_on->monitors(count))
                opened.shown_on.push_back(size_t(i));
        // Without our own surface's answers, GDK's, when it has one.
        GdkMonitor* last = gdk_display_get_monitor_at_window(display, window);
        for (int i = 0; opened.shown_on.empty() && last && i < count; ++i)
            if (gdk_display_get_monitor(display, i) == last)
                opened.shown_on.push_back(size_t(i));
        if (opened.shown_on.empty())
            opened.monitors.clear(); // no monitor to fit to
    }
    opened.frame = physical(frame);
    return opened;
}

// The surface GDK shows the window with exists once the window is shown, and is another after it
// was hidden.
void WebWindow::watch_shown_on() {
    GdkWindow* window = gtk_widget_get_window(m_window.get());
    if (!m_opened && window && !has_places())
        m_shown_on.reset(ShownOn::watch(window).release());
}

void ShownOnEnd::operator()(ShownOn* watch) const {
    delete watch;
}

gboolean WebWindow::on_window_state(GtkWidget*, GdkEventWindowState* event,
                                    gpointer data) noexcept {
    auto* self = static_cast<WebWindow*>(data);
    // What moved or resized before a minimise or maximise is told in the state it happened in.
    self->report_pending_geometry();
    const GdkWindowState old_state = self->m_state;
    self->m_state = event->new_window_state;
    if (self->m_state & DESKTOP_SIZED)
        self->m_state_change_until = 0; // arrived
    self->restore_normal_size(old_state, self->m_state);
    return FALSE;
}

} // namespace pellwick::gtk
