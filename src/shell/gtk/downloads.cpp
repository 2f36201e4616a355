/*
 * Takes a window's downloads from WebKit's request to the finished file and shows activity in a
 * corner of the window. Each download carries a tracker that its signal handlers use to find the
 * window and the reserved path. Choosing the destination creates an empty file to claim the name,
 * then asks the core whether to go on. Progress and the end are reported under the same id, and a
 * reservation still empty after a failure or cancellation is removed. The window keeps a reference
 * to each running download so that it can cancel them.
 */
#include "shell/gtk/downloads.h"

#include "shell/download_names.h"
#include "shell/gtk/main_thread.h"
#include "shell/gtk/web_window.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <glib.h>
#include <system_error>
#include <unistd.h>

namespace pellwick::gtk {

namespace {

// Bounds the numbered names tried for one base name: n runs from 0 to 9999.
constexpr unsigned MAX_ATTEMPTS = 10000;
// WebKit writes to "<destination>.wkdownload" and renames it when done; a partial file it cannot
// create fails the download without a word.
constexpr std::string_view PARTIAL_SUFFIX = ".wkdownload";
constexpr size_t DEFAULT_NAME_MAX = 255;

// How long a name in `folder` may be, leaving room for WebKit's partial-file suffix.
size_t name_limit(const std::filesystem::path& folder) {
    // pathconf gives -1 for an error as well as for "no limit"; both fall back to 255. The suffix
    // has 11 characters, so a limit of 255 leaves 244 for the name. The result never drops below
    // 1.
    long limit = ::pathconf(folder.c_str(), _PC_NAME_MAX);
    size_t name_max = limit > 0 ? size_t(limit) : DEFAULT_NAME_MAX;
    return name_max > PARTIAL_SUFFIX.size() ? name_max - PARTIAL_SUFFIX.size() : 1;
}

} // namespace

// Claims a free name by creating the file, so on success an empty file exists at the returned path
// and the caller must fill or remove it. Missing folders are created first.
shell::Result<std::filesystem::path> reserve_download_path(const std::filesystem::path& folder,
                                                           std::string_view name) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec)
        return shell::fail(
            shell::Error::io("cannot create " + folder.string() + ": " + ec.message()));
    const size_t limit = name_limit(folder);
    std::string base(name);
    unsigned n = 0;
    while (n < MAX_ATTEMPTS) {
        auto path = folder / shell::download_candidate_name(base, n, limit);
        // O_EXCL makes the existence check and the creation one step, so two downloads, or another
        // program, cannot both claim the same name.
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd >= 0) {
            ::close(fd);
            return path;
        }
        if (errno == EEXIST) {
            // The name is taken: the next candidate is built from the same base with a higher
            // number.
            ++n;
        } else if (errno == ENAMETOOLONG && base != shell::DOWNLOAD_FALLBACK_NAME) {
            // The file system refused the length in spite of the limit, so counting starts afresh
            // with the fallback name. If that is refused too, the condition above is false and the
            // error is returned.
            base = std::string(shell::DOWNLOAD_FALLBACK_NAME);
            n = 0;
        } else {
            return shell::fail(
                shell::Error::io("cannot create " + path.string() + ": " + std::strerror(errno)));
        }
    }
    return shell::fail(shell::Error::io("no free file name for " + base));
}

// GLib returns null when the user has no download folder configured; "Downloads" in the home
// folder is used then.
std::filesystem::path download_folder() {
    if (const gchar* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD); dir && *dir)
        return dir;
    return std::filesystem::path(g_get_home_dir()) / "Downloads";
}

// --- A window's downloads ------------------------------------------------------------------------

namespace {

// Per download: its number for the core, the URL, where it goes, and what WebKit reported.
struct DownloadTracker {
    // Weak, because a download can outlive its window; handlers lock it and cope with an empty
    // result.
    std::weak_ptr<WebWindow> window;
    uint64_t id = 0;
    std::string url;
    // Set once an empty file has been created for this download; without it there is nothing to
    // clean up.
    std::optional<std::filesystem::path> reserved;
    bool failed = false;
};

constexpr const char* DOWNLOAD_TRACKER_KEY = "pellwick-download";
constexpr int ACTIVITY_MARGIN = 12;
constexpr int ACTIVITY_BAR_WIDTH = 120;
constexpr int ACTIVITY_LABEL_CHARS = 40;

// Shared by all windows, so ids do not repeat between them. It is incremented before use, so the
// first download gets 1.
uint64_t next_download_id = 0; // main thread

DownloadTracker* tracker_of(WebKitDownload* download) {
    return static_cast<DownloadTracker*>(
        g_object_get_data(G_OBJECT(download), DOWNLOAD_TRACKER_KEY));
}

void free_tracker(gpointer data) noexcept {
    delete static_cast<DownloadTracker*>(data);
}

// The empty file reserved for a download that never wrote it.
void remove_reservation(const DownloadTracker& tracker) {
    // Only a regular file of size 0 is removed, so a file that has received data stays.
    if (!tracker.reserved)
        return;
    std::error_code ec;
    if (std::filesystem::is_regular_file(*tracker.reserved, ec) &&
        std::filesystem::file_size(*tracker.reserved, ec) == 0)
        std::filesystem::remove(*tracker.reserved, ec);
}

} // namespace

void WebWindow::add_activity_bar(GtkOverlay* overlay) {
    m_activity = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, ACTIVITY_MARGIN / 2);
    gtk_style_context_add_class(gtk_widget_get_style_context(m_activity), GTK_STYLE_CLASS_OSD);
    gtk_container_set_border_width(GTK_CONTAINER(m_activity), ACTIVITY_MARGIN / 2);
    gtk_widget_set_halign(m_activity, GTK_ALIGN_END);
    gtk_widget_set_valign(m_activity, GTK_ALIGN_END);
    gtk_widget_set_margin_end(m_activity, ACTIVITY_MARGIN);
    gtk_widget_set_margin_bottom(m_activity, ACTIVITY_MARGIN);
    m_activity_label = gtk_label_new("");
    gtk_label_set_ellipsize(GTK_LABEL(m_activity_label), PANGO_ELLIPSIZE_MIDDLE);
    gtk_label_set_max_width_chars(GTK_LABEL(m_activity_label), ACTIVITY_LABEL_CHARS);
    m_activity_progress = gtk_progress_bar_new();
    gtk_widget_set_size_request(m_activity_progress, ACTIVITY_BAR_WIDTH, -1);
    gtk_widget_set_valign(m_activity_progress, GTK_ALIGN_CENTER);
    gtk_box_pack_start(GTK_BOX(m_activity), m_activity_label, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(m_activity), m_activity_progress, FALSE, FALSE, 0);
    // The children are shown one by one here because showing the box later does not show what is
    // inside it.
    gtk_widget_show(m_activity_label);
    gtk_widget_show(m_activity_progress);
    // Shown only while there is something to show; the page below keeps its clicks.
    gtk_widget_set_no_show_all(m_activity, TRUE);
    gtk_overlay_add_overlay(overlay, m_activity);
    gtk_overlay_set_overlay_pass_through(overlay, m_activity, TRUE);
}

shell::Status WebWindow::set_activity(std::optional<shell::Activity> activity) {
    // The task refers to `activity` by reference, so it has to finish before set_activity returns.
    return call<shell::Status>([this, &activity]() -> shell::Status {
        if (m_destroyed || !m_activity)
            return shell::fail(shell::Error::platform("the window is gone"));
        // No activity hides the whole bar; its old label and fraction stay in the hidden widgets
        // until the next call replaces them.
        if (!activity) {
            gtk_widget_hide(m_activity);
            return {};
        }
        GCharPtr label(g_utf8_make_valid(activity->label.c_str(), gssize(activity->label.size())));
        gtk_label_set_text(GTK_LABEL(m_activity_label), label.get());
        if (activity->fraction)
            gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(m_activity_progress),
                                          std::clamp(*activity->fraction, 0.0, 1.0));
        // Without a fraction only the label is shown. A fraction of 0 still counts as one and
        // shows an empty bar.
        gtk_widget_set_visible(m_activity_progress, activity->fraction.has_value());
        gtk_widget_show(m_activity);
        return {};
    });
}

// Attaches a tracker to a new download and connects its signals. The download owns the tracker
// from g_object_set_data_full on and frees it with itself.
void WebWindow::handle_download(WebKitDownload* download) {
    auto* tracker = new DownloadTracker;
    tracker->window = m_self;
    tracker->id = ++next_download_id;
    if (WebKitURIRequest* request = webkit_download_get_request(download))
        tracker->url = webkit_uri_request_get_uri(request);
    g_object_set_data_full(G_OBJECT(download), DOWNLOAD_TRACKER_KEY, tracker, free_tracker);
    // The download may outlive the window: its handlers find the window through the tracker.
    g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), tracker);
    // The tracker is passed as handler data so that cancel_downloads can disconnect all four
    // handlers by it; the handlers themselves look it up with tracker_of.
    g_signal_connect(download, "received-data", G_CALLBACK(on_download_data), tracker);
    g_signal_connect(download, "failed", G_CALLBACK(on_download_failed), tracker);
    g_signal_connect(download, "finished", G_CALLBACK(on_download_finished), tracker);
    m_downloads.push_back(retain(download));
}

void WebWindow::cancel_downloads() {
    for (auto& download : m_downloads) {
        DownloadTracker* tracker = tracker_of(download.get());
        if (!tracker)
            continue;
        // Disconnecting comes first: cancelling makes WebKit report failure and finish, and
        // on_download_finished would then erase from m_downloads while this loop walks it. As that
        // handler no longer runs, the reservation is removed here, and the core hears nothing more
        // of these downloads.
        g_signal_handlers_disconnect_by_data(download.get(), tracker);
        webkit_download_cancel(download.get());
        remove_reservation(*tracker);
    }
    m_downloads.clear();
}

// Returns TRUE on each path to tell WebKit that the destination has been dealt with, by setting it
// or by cancelling. A vanished window, a failed reservation, a refusal by the core and an
// exception all cancel the download.
gboolean WebWindow::on_decide_destination(WebKitDownload* download, gchar* suggested,
                                          gpointer) noexcept {
    DownloadTracker* tracker = tracker_of(download);
    try {
        auto self = tracker ? tracker->window.lock() : nullptr;
        if (!self) {
            webkit_download_cancel(download);
            return TRUE;
        }
        auto path = reserve_download_path(download_folder(),
                                          shell::download_file_name(suggested ? suggested : ""));
        if (!path) {
            webkit_download_cancel(download);
            return TRUE;
        }
        // Recorded before the core is asked, so that if it refuses or throws, the finish handler
        // still knows which empty file to remove.
        tracker->reserved = *path;
        // A window without an on_download callback accepts each download.
        bool proceed =
            !self->m_spec.on_download ||
            self->m_spec.on_download(shell::DownloadRequested{tracker->url, *path, tracker->id});
        if (!proceed) {
            webkit_download_cancel(download);
            return TRUE;
        }
        // The destination is the empty file reserved above, so overwriting it replaces nothing
        // of the user's; refusing would make WebKit fail and delete it.
        webkit_download_set_allow_overwrite(download, TRUE);
        webkit_download_set_destination(download, path->c_str());
    } catch (...) {
        webkit_download_cancel(download);
    }
    return TRUE;
}

// Reports the running total, not the size of the latest chunk. Data that arrives before a
// destination has been reserved is not reported, as the core has not heard of the download yet.
void WebWindow::on_download_data(WebKitDownload* download, guint64, gpointer) noexcept {
    DownloadTracker* tracker = tracker_of(download);
    if (!tracker || !tracker->reserved)
        return;
    try {
        auto self = tracker->window.lock();
        if (!self || !self->m_spec.on_download)
            return;
        std::optional<uint64_t> expected;
        // A content length of 0 means the size is unknown, so `expected` stays empty.
        if (WebKitURIResponse* response = webkit_download_get_response(download))
            if (guint64 length = webkit_uri_response_get_content_length(response); length > 0)
                expected = length;
        (void)self->m_spec.on_download(shell::DownloadProgress{
            webkit_download_get_received_data_length(download), expected, tracker->id});
    } catch (...) {
    }
}

// Only leaves a mark: WebKit emits "finished" after "failed" too, and the clean-up and the report
// to the core happen there.
void WebWindow::on_download_failed(WebKitDownload* download, GError*, gpointer) noexcept {
    if (DownloadTracker* tracker = tracker_of(download))
        tracker->failed = true;
}

// Runs at the end of successful and failed downloads alike. The reservation is cleaned up even if
// the window has gone; only the report needs the window.
void WebWindow::on_download_finished(WebKitDownload* download, gpointer) noexcept {
    DownloadTracker* tracker = tracker_of(download);
    if (!tracker)
        return;
    try {
        auto self = tracker->window.lock();
        std::optional<std::filesystem::path> path;
        if (const gchar* destination = webkit_download_get_destination(download)) {
            if (g_str_has_prefix(destination, "file:")) {
                GCharPtr file(g_filename_from_uri(destination, nullptr, nullptr));
                if (file)
                    path = file.get();
            } else if (*destination) {
                path = destination;
            }
        }
        // Our empty reservation is all that can be there; a partial file is WebKit's to remove.
        if (tracker->failed)
            remove_reservation(*tracker);
        if (self) {
            // The tracker is freed with the download and is still read after the erase below has
            // dropped the window's reference.
            auto keep = retain(download); // until the handler is done with it
            std::erase_if(self->m_downloads,
                          [download](const auto& held) { return held.get() == download; });
            if (self->m_spec.on_download)
                (void)self->m_spec.on_download(
                    shell::DownloadFinished{tracker->url, path, !tracker->failed, tracker->id});
        }
    } catch (...) {
    }
}

} // namespace pellwick::gtk
