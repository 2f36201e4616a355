/*
 * Shows message and progress dialogs without blocking the caller. Each request is packed into a
 * task that runs at once on the main thread or is posted to it from another, so GTK is touched on
 * one thread only. A message dialog reports its answer through a callback when the user responds.
 * A progress dialog lives on behind a handle, which shares its state with the tasks still queued
 * and closes the dialog when it is closed or destroyed.
 */
#include "shell/gtk/gobject_ptr.h"
#include "shell/gtk/main_thread.h"
#include "shell/gtk/services.h"
#include "shell/gtk/web_window.h"

#include <algorithm>
#include <gtk/gtk.h>

namespace pellwick::gtk {

namespace {

// Belongs to the dialog's "response" connection, which deletes it through free_dialog_answer when
// the handler is released.
struct DialogAnswer {
    std::function<void(bool)> answered;
};

void on_dialog_response(GtkDialog* dialog, gint response, gpointer data) noexcept {
    auto* answer = static_cast<DialogAnswer*>(data);
    // Moved into a local so that the call below no longer depends on `answer`, whose lifetime is
    // tied to the dialog destroyed in between.
    auto answered = std::move(answer->answered);
    answer->answered = nullptr; // answers once, even if GTK reports again while destroying
    gtk_widget_destroy(GTK_WIDGET(dialog));
    if (answered) {
        try {
            // Only the confirm button gives GTK_RESPONSE_ACCEPT. Cancel, Escape, the close button
            // and the plain OK button all report false. An exception from the callback is dropped,
            // since it must not unwind through GTK's C code.
            answered(response == GTK_RESPONSE_ACCEPT);
        } catch (...) {
        }
    }
}

void free_dialog_answer(gpointer data, GClosure*) noexcept {
    delete static_cast<DialogAnswer*>(data);
}

} // namespace

shell::Status GtkDialogs::initialize(shell::App&, const config::Config&) {
    return {};
}

shell::Status GtkDialogs::show_message(shell::MessageDialog message,
                                       std::function<void(bool)> answered) {
    // The task owns the message and the callback, because it may run after show_message has
    // returned.
    auto show = [message = std::move(message), answered = std::move(answered)]() mutable {
        ::GtkWindow* parent = nullptr;
        // A missing parent, or one that is not a WebWindow, leaves the dialog without a parent.
        if (auto* window = dynamic_cast<WebWindow*>(message.parent.get()))
            parent = window->gtk_window();
        // With a confirm label both buttons are added by hand further down; otherwise GTK supplies
        // its single OK button.
        GtkButtonsType buttons = message.confirm_label ? GTK_BUTTONS_NONE : GTK_BUTTONS_OK;
        GtkWidget* dialog =
            gtk_message_dialog_new(parent, GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_INFO,
                                   buttons, "%s", valid_utf8(message.title).c_str());
        // The text goes in as an argument to "%s", so a percent sign in it, as in "50% done", is
        // not read as a format.
        gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s",
                                                 valid_utf8(message.text).c_str());
        gtk_window_set_title(GTK_WINDOW(dialog), valid_utf8(message.title).c_str());
        // A message dialog names itself by its kind ("Information") to screen readers.
        atk_object_set_name(gtk_widget_get_accessible(dialog), valid_utf8(message.title).c_str());
        if (message.confirm_label) {
            gtk_dialog_add_button(GTK_DIALOG(dialog),
                                  valid_utf8(message.cancel_label.value_or("Cancel")).c_str(),
                                  GTK_RESPONSE_CANCEL);
            gtk_dialog_add_button(GTK_DIALOG(dialog), valid_utf8(*message.confirm_label).c_str(),
                                  GTK_RESPONSE_ACCEPT);
            gtk_dialog_set_default_response(GTK_DIALOG(dialog),
                                            message.default_button == shell::DefaultButton::Cancel
                                                ? GTK_RESPONSE_CANCEL
                                                : GTK_RESPONSE_ACCEPT);
        }
        g_signal_connect_data(dialog, "response", G_CALLBACK(on_dialog_response),
                              new DialogAnswer{std::move(answered)}, free_dialog_answer,
                              GConnectFlags(0));
        gtk_widget_show(dialog);
    };
    if (on_main_thread()) {
        show();
        return {};
    }
    // Once the loop has ended no dialog can appear, so the caller gets an error instead of an
    // answer.
    if (!post(std::move(show)))
        return shell::fail(shell::Error::platform("the event loop has ended"));
    return {};
}

namespace {

// A progress dialog's widgets and callback. Main thread only, except through the handle, which
// hands everything to the main thread.
struct ProgressWidgets {
    GtkWidget* dialog = nullptr; // null once closed or destroyed with its parent
    GtkWidget* bar = nullptr;
    // Id of the running pulse timer, 0 when there is none. The timer holds a bare pointer to this
    // object, so it has to be removed before the object goes.
    guint pulse = 0;
    bool cancellable = true;
    std::function<void()> cancel;

    void stop_pulse() {
        if (pulse)
            g_source_remove(pulse);
        pulse = 0;
    }
    // Applies a whole view, not a change to the last one. An update that arrives after the dialog
    // has gone does nothing.
    void show(const shell::ProgressView& view) {
        if (!dialog)
            return;
        g_object_set(dialog, "text", valid_utf8(view.text).c_str(), nullptr);
        // Secondary text set as plain text, never as markup.
        gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s",
                                                 valid_utf8(view.detail).c_str());
        // A known fraction stops the pulsing and is held to 0..1, so 1.2 shows a full bar. Without
        // one the bar pulses every 100 ms; testing `pulse` keeps repeated updates from starting a
        // second timer.
        if (view.fraction) {
            stop_pulse();
            gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(bar),
                                          std::clamp(*view.fraction, 0.0, 1.0));
        } else if (!pulse) {
            gtk_progress_bar_pulse(GTK_PROGRESS_BAR(bar));
            pulse = g_timeout_add(100, on_pulse, this);
        }
        cancellable = view.cancellable;
        // Greying the button does not stop Escape or the close button from sending a response, so
        // on_response checks `cancellable` as well.
        gtk_dialog_set_response_sensitive(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL, cancellable);
    }
    // May be called repeatedly, as happens when the handle is closed and later destroyed. `dialog`
    // is cleared before the widget is destroyed, so the destroy handler and later calls find it
    // already null.
    void close() {
        stop_pulse();
        cancel = nullptr;
        if (GtkWidget* widget = std::exchange(dialog, nullptr))
            gtk_widget_destroy(widget);
    }

    static gboolean on_pulse(gpointer data) noexcept {
        auto* self = static_cast<ProgressWidgets*>(data);
        if (self->bar)
            gtk_progress_bar_pulse(GTK_PROGRESS_BAR(self->bar));
        return G_SOURCE_CONTINUE;
    }
    // The button, Escape and the window's close button all come as a response.
    static void on_response(GtkDialog*, gint, gpointer data) noexcept {
        auto* self = static_cast<ProgressWidgets*>(data);
        if (!self->cancellable || !self->cancel)
            return;
        // A close from inside the callback clears the member; calling a copy keeps the running
        // function alive.
        auto cancel = self->cancel; // the callback may close the dialog
        try {
            cancel();
        } catch (...) {
        }
    }
    // Escape and the window's close button come as a delete event too, which would destroy the
    // dialog after its response; only the handle's close may.
    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer) noexcept { return TRUE; }
    // Also reached when the parent window takes the dialog down with it. Clearing the pointers
    // turns later updates into no-ops, and stopping the timer keeps it from pulsing a destroyed
    // bar.
    static void on_destroy(GtkWidget*, gpointer data) noexcept {
        auto* self = static_cast<ProgressWidgets*>(data);
        self->stop_pulse();
        self->dialog = nullptr;
        self->bar = nullptr;
    }
};

// Can be used from any thread, since each operation goes through run(). Destroying the handle
// closes the dialog.
class GtkProgressHandle final : public shell::ProgressHandle {
public:
    explicit GtkProgressHandle(std::shared_ptr<ProgressWidgets> widgets)
        : m_widgets(std::move(widgets)) {}
    ~GtkProgressHandle() override { close(); }

    void update(shell::ProgressView view) override {
        run([view = std::move(view)](ProgressWidgets& widgets) { widgets.show(view); });
    }
    void close() override {
        run([](ProgressWidgets& widgets) { widgets.close(); });
    }

private:
    void run(std::function<void(ProgressWidgets&)> task) {
        // The task takes its own share of the widgets, so they outlive a handle destroyed before
        // the task runs. A failed post is ignored: with the loop ended there is nothing left to
        // update.
        auto widgets = m_widgets;
        auto on_main = [widgets, task = std::move(task)] { task(*widgets); };
        if (on_main_thread())
            on_main();
        else
            (void)post(std::move(on_main));
    }
    std::shared_ptr<ProgressWidgets> m_widgets;
};

} // namespace

shell::Result<std::shared_ptr<shell::ProgressHandle>>
GtkDialogs::show_progress(shell::ProgressDialog request, std::function<void()> cancel) {
    // Kept alive by the handle and by every task queued for it; the widgets' signals reach it
    // only while the dialog exists, which the last owner's close ends.
    auto widgets = std::make_shared<ProgressWidgets>();
    widgets->cancel = std::move(cancel);
    auto show = [widgets, request = std::move(request)] {
        ::GtkWindow* parent = nullptr;
        if (auto* window = dynamic_cast<WebWindow*>(request.parent.get()))
            parent = window->gtk_window();
        GtkWidget* dialog =
            gtk_message_dialog_new(parent, GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_INFO,
                                   GTK_BUTTONS_NONE, "%s", valid_utf8(request.view.text).c_str());
        gtk_window_set_title(GTK_WINDOW(dialog), valid_utf8(request.title).c_str());
        atk_object_set_name(gtk_widget_get_accessible(dialog), valid_utf8(request.title).c_str());
        gtk_dialog_add_button(GTK_DIALOG(dialog), valid_utf8(request.cancel_label).c_str(),
                              GTK_RESPONSE_CANCEL);
        // Dialog and bar must be set before show() is called below, as it returns early while
        // `dialog` is null.
        widgets->dialog = dialog;
        widgets->bar = gtk_progress_bar_new();
        gtk_box_pack_end(GTK_BOX(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog))),
                         widgets->bar, FALSE, FALSE, 6);
        gtk_widget_show(widgets->bar);
        g_signal_connect(dialog, "response", G_CALLBACK(ProgressWidgets::on_response),
                         widgets.get());
        g_signal_connect(dialog, "delete-event", G_CALLBACK(ProgressWidgets::on_delete), nullptr);
        g_signal_connect(dialog, "destroy", G_CALLBACK(ProgressWidgets::on_destroy), widgets.get());
        widgets->show(request.view);
        gtk_widget_show(dialog);
    };
    if (on_main_thread())
        show();
    else if (!post(std::move(show)))
        return shell::fail(shell::Error::platform("the event loop has ended"));
    // Off the main thread the handle is returned possibly before the dialog has been built.
    return std::shared_ptr<shell::ProgressHandle>(std::make_shared<GtkProgressHandle>(widgets));
}

} // namespace pellwick::gtk
