// A launcher as a GTK application is one: a window of its own that the user clicks, and for
// each click the activation token the compositor gives for it, printed as a line, as GLib hands
// a launched program its token in DESKTOP_STARTUP_ID. It runs until it is ended.
#include <cstdio>
#include <gtk/gtk.h>

namespace {

gboolean on_button_press(GtkWidget* window, GdkEventButton* event, gpointer) {
    // Each press reaches the handler twice here (seen under mutter): one click, one token.
    static guint32 last_press = 0;
    if (event->type != GDK_BUTTON_PRESS || event->time == last_press)
        return FALSE;
    last_press = event->time;
    GdkAppLaunchContext* context =
        gdk_display_get_app_launch_context(gtk_widget_get_display(window));
    gdk_app_launch_context_set_timestamp(context, event->time);
    GAppInfo* info = g_app_info_create_from_commandline(
        "true", "launched", G_APP_INFO_CREATE_SUPPORTS_STARTUP_NOTIFICATION, nullptr);
    gchar* token = info ? g_app_launch_context_get_startup_notify_id(G_APP_LAUNCH_CONTEXT(context),
                                                                     info, nullptr)
                        : nullptr;
    std::printf("%s\n", token ? token : "");
    std::fflush(stdout);
    g_free(token);
    if (info)
        g_object_unref(info);
    g_object_unref(context);
    return FALSE;
}

} // namespace

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Launcher");
    // The whole screen: a click anywhere is the launcher's, and the other windows are behind it.
    gtk_window_maximize(GTK_WINDOW(window));
    gtk_widget_add_events(window, GDK_BUTTON_PRESS_MASK);
    g_signal_connect(window, "button-press-event", G_CALLBACK(on_button_press), nullptr);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    gtk_widget_show_all(window);
    std::printf("shown\n");
    std::fflush(stdout);
    gtk_main();
}
