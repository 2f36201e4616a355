/*
 * Makes an installed copy of the program the handler of its links by running the installer script
 * that lies beside it. It first checks that the executable's folder is an installed one, then
 * reads the desktop entries that already exist for the application id. One entry whose program
 * still exists is enough to leave everything alone. Otherwise the script is started without
 * waiting, and its exit is reported later through the main loop.
 */
#include "shell/gtk/desktop_entry.h"

#include "shell/gtk/gobject_ptr.h"
#include "updates/folder/installed_folder.h"

#include <cstdio>
#include <gio/gio.h>
#include <optional>
#include <string_view>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace pellwick::gtk {

namespace {

namespace fs = std::filesystem;

constexpr const char* INSTALLER = "install-desktop-files";

// The folder `cmake --install` or an update laid out: its marker, the installer of the desktop
// files and the entry it installs. A build tree has none of them.
bool is_installed_folder(const fs::path& folder, const std::string& app_id) {
    // With an error_code, a path that cannot be examined counts as "no" instead of throwing.
    std::error_code ec;
    auto installer = folder / INSTALLER;
    return updates::check_installed_folder(folder) && fs::is_regular_file(installer, ec) &&
           access(installer.c_str(), X_OK) == 0 &&
           fs::is_regular_file(folder / "share" / "applications" / (app_id + ".desktop"), ec);
}

// The program an entry's Exec names, as a launcher reads it: the key's string value, split into
// arguments; a literal "%" is written "%%".
std::optional<fs::path> program_of(const fs::path& entry) {
    // The result stays empty when the file cannot be loaded, has no Exec key, or Exec does not
    // split into at least one word.
    GKeyFile* file = g_key_file_new();
    std::optional<fs::path> program;
    if (g_key_file_load_from_file(file, entry.c_str(), G_KEY_FILE_NONE, nullptr)) {
        GCharPtr exec(g_key_file_get_string(file, G_KEY_FILE_DESKTOP_GROUP,
                                            G_KEY_FILE_DESKTOP_KEY_EXEC, nullptr));
        gchar** argv = nullptr;
        if (exec && g_shell_parse_argv(exec.get(), nullptr, &argv, nullptr) && argv[0]) {
            std::string text = argv[0];
            // Each "%%" loses one sign and the search goes on after the one that stays, so
            // "/opt/a%%b" becomes "/opt/a%b" and "%%%%" becomes "%%".
            for (size_t at = 0; (at = text.find("%%", at)) != std::string::npos; ++at)
                text.erase(at, 1);
            program = fs::path(text);
        }
        // argv is still null if there was no Exec or it did not split; g_strfreev accepts null.
        g_strfreev(argv);
    }
    g_key_file_free(file);
    return program;
}

// Candidate paths only, the user's folder before the system's; the caller checks which of them
// exist.
std::vector<fs::path> entries_of(const std::string& app_id) {
    std::vector<fs::path> entries;
    auto name = fs::path("applications") / (app_id + ".desktop");
    entries.push_back(fs::path(g_get_user_data_dir()) / name);
    for (const gchar* const* dir = g_get_system_data_dirs(); *dir; ++dir)
        entries.push_back(fs::path(*dir) / name);
    return entries;
}

// Runs from the main loop once the script has ended. A non-zero exit code or death by a signal is
// written to standard error, and nothing is tried again.
void on_installer_exited(GPid pid, gint status, gpointer) noexcept {
    GErrorSlot error;
    if (!g_spawn_check_wait_status(status, error.out()))
        std::fprintf(stderr, "Pellwick: could not make itself the handler of its links: %s %s\n",
                     INSTALLER, error.message().c_str());
    g_spawn_close_pid(pid);
}

void register_entry(const fs::path& executable, const std::string& app_id) {
    const fs::path folder = executable.parent_path();
    if (!is_installed_folder(folder, app_id))
        return;
    // An entry left behind by a deleted copy does not count: if its Exec names a program that is
    // gone, the loop moves on, and with no better entry the installer runs.
    for (const fs::path& entry : entries_of(app_id)) {
        std::error_code ec;
        if (!fs::exists(entry, ec))
            continue;
        auto program = program_of(entry);
        if (!program)
            continue;
        // This program's, or another installed copy's that the user chose: left as it is.
        if (fs::equivalent(*program, executable, ec) || fs::exists(*program, ec))
            return;
    }
    std::string installer = (folder / INSTALLER).string();
    gchar* argv[] = {installer.data(), nullptr};
    GPid pid = 0;
    GErrorSlot error;
    // Without G_SPAWN_DO_NOT_REAP_CHILD GLib would reap the child itself, and the child watch
    // below could not learn its exit status.
    if (!g_spawn_async(nullptr, argv, nullptr,
                       GSpawnFlags(G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_STDOUT_TO_DEV_NULL), nullptr,
                       nullptr, &pid, error.out())) {
        std::fprintf(stderr, "Pellwick: could not make itself the handler of its links: %s\n",
                     error.message().c_str());
        return;
    }
    g_child_watch_add(pid, on_installer_exited, nullptr);
}

} // namespace

void register_desktop_entry(const fs::path& executable, const std::string& app_id) noexcept {
    try {
        register_entry(executable, app_id);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Pellwick: could not make itself the handler of its links: %s\n",
                     e.what());
    }
}

} // namespace pellwick::gtk
