// The window's geometry as the core hears it: moves and resizes, reported once the window
// manager's configure events have settled, in the window state they happened in.
#include "shell/gtk/web_window.h"

#include <algorithm>

namespace pellwick::gtk {

double WebWindow::scale() const {
    return m_window ? double(gtk_widget_get_scale_factor(m_window.get())) : 1.0;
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
    // A window that first shows maximised was put there by its restore, which moved it to where
    // it was before maximising; the maximised frame is no move of the user's, and reporting it
    // would replace that earlier position.
    if (!m_reported_position && (m_state & GDK_WINDOW_STATE_MAXIMIZED)) {
        m_reported_position = position;
        m_reported_size = size;
        return;
    }
    if (m_reported_position != position) {
        m_reported_position = position;
        fire(shell::Moved{position});
    }
    if (m_reported_size != size) {
        m_reported_size = size;
        fire(shell::Resized{size});
    }
}

gboolean WebWindow::on_window_state(GtkWidget*, GdkEventWindowState* event,
                                    gpointer data) noexcept {
    auto* self = static_cast<WebWindow*>(data);
    // What moved or resized before a minimise or maximise is told in the state it happened in.
    self->report_pending_geometry();
    self->m_state = event->new_window_state;
    return FALSE;
}

} // namespace pellwick::gtk
