// Apart from the installation: the program's start and its roll-back use these, and reach the
// installation itself only through the update engine module (engine.h).
#include "updates/folder/installed_folder.h"

#include "base/fd.h"
#include "config/build_settings.h"
#include "updates/folder/admin_swap.h"
#include "updates/folder/folder_rule_macos.h"
#include "updates/folder/pkexec_helper.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace pellwick::updates {

namespace fs = std::filesystem;
using shell::Error;
using shell::fail;
using shell::Result;
using shell::Status;

namespace {

// As the installation answers it: EPERM is what a sticky folder answers to a rename by someone
// else.
bool permission_denied(int err) {
    return err == EACCES || err == EPERM;
}

Status check_installed_folder_at(int folder_fd, const std::string& shown) {
    // Opened relative to the folder's descriptor, so the marker read belongs to the very folder
    // that was opened, even if its path is renamed meanwhile. O_NOFOLLOW makes a marker that is a
    // symbolic link fail to open, and the type is then checked on the open file, not on the name.
    base::OwnedFd marker(
        ::openat(folder_fd, FOLDER_MARKER.data(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (!marker || ::fstat(marker.fd, &st) != 0 || !S_ISREG(st.st_mode))
        return fail(Error::not_found(shown +
                                     " is not the program's own installed folder: it holds "
                                     "no " +
                                     std::string(FOLDER_MARKER)));
    const std::string expected = folder_marker_text();
    // One byte longer than the expected text, so a longer marker shows up as a length mismatch:
    // for 20 expected bytes, a file of 21 or more reads as 21.
    std::string text(expected.size() + 1, '\0');
    ssize_t n = ::read(marker.fd, text.data(), text.size());
    if (n != ssize_t(expected.size()) || text.compare(0, expected.size(), expected) != 0)
        return fail(Error::not_found(shown + " is not the program's own installed folder: its " +
                                     std::string(FOLDER_MARKER) + " names another program"));
    return {};
}

} // namespace

Result<fs::path> installed_folder(const fs::path& executable, FolderRule rule) {
    auto up = [](const fs::path& path) -> std::optional<fs::path> {
        // The root is its own parent, and a bare name such as "pellwick" has none. Both end the
        // climb here.
        if (!path.has_parent_path() || path.parent_path() == path)
            return std::nullopt;
        return path.parent_path();
    };
    auto folder = up(executable);
    // For /Applications/Pellwick.app/Contents/MacOS/pellwick the first step gave
    // .../Contents/MacOS, and the next two give .../Contents and .../Pellwick.app. Under the Linux
    // rule the first step is the answer.
    if (folder && rule == FolderRule::MacOS && is_bundle_program_folder(*folder)) {
        folder = up(*folder);
        if (folder)
            folder = up(*folder);
    }
    if (!folder)
        return fail(Error::not_found("no installed folder above " + executable.string()));
    return *folder;
}

int swap_into_place(const fs::path& fresh, const fs::path& installed, const fs::path& backup,
                    const SwapHooks& hooks) {
    auto swap = [&] {
        if (hooks.swap)
            return hooks.swap(fresh, installed);
        return ::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, installed.c_str(), RENAME_EXCHANGE) ==
                       0
                   ? 0
                   : errno;
    };
    // The errno value is handed back at once, so both helpers report alike whether a hook or the
    // system call did the work.
    auto move = [&](int step, const fs::path& from, const fs::path& to) {
        if (hooks.move)
            return hooks.move(step, from, to);
        return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
    };
    int err = swap();
    // Only the administrator can do more where the user may not rename.
    if (err == 0 || permission_denied(err))
        return err;
    // A failure here leaves `installed` where it was, so there is nothing to undo.
    if (int moved = move(1, installed, backup))
        return moved;
    // Between the two moves nothing exists at `installed`, which is why a failure here must first
    // try to put the backup back.
    if (int moved = move(2, fresh, installed)) {
        (void)move(3, backup, installed); // a failed move back is left to the caller's recovery
        // The error of the failed second move is reported, whatever came of the move back.
        return moved;
    }
    return 0;
}

std::string previous_version_name(std::string_view folder_name) {
    constexpr std::string_view SUFFIX = " (previous version)";
    // The last dot divides the name: "tool-1.2" becomes "tool-1 (previous version).2".
    auto dot = folder_name.rfind('.');
    // A leading dot names a hidden folder, not an extension.
    if (dot == std::string_view::npos || dot == 0)
        return std::string(folder_name) + std::string(SUFFIX);
    return std::string(folder_name.substr(0, dot)) + std::string(SUFFIX) +
           std::string(folder_name.substr(dot));
}

std::optional<std::string> installed_folder_name(std::string_view kept_name) {
    // An empty name has no dot, so this yields the bare suffix and both functions share one
    // spelling of it.
    const std::string mark = previous_version_name("");
    const auto at = kept_name.rfind(mark);
    if (at == std::string_view::npos)
        return std::nullopt;
    std::string name(kept_name);
    name.erase(at, mark.size());
    // Rebuilding the name proves that the suffix stood in the right place. "a (previous
    // version).b.c" reduces to "a.b.c", which would be kept as "a.b (previous version).c", so it
    // is refused. The dot names are refused because the result is joined to a parent folder as a
    // path component.
    if (name.empty() || name == "." || name == ".." || previous_version_name(name) != kept_name)
        return std::nullopt;
    return name;
}

Status authorised_restore(const fs::path& kept, const fs::path& pkexec) {
    auto ran =
        run_with_input(pkexec_restore_arguments(pkexec.empty() ? fs::path(DEFAULT_PKEXEC) : pkexec,
                                                kept / SWAP_HELPER_NAME),
                       {});
    // Exit status 0 alone does not count: the output must also begin with the helper's own word,
    // followed by a line end.
    if (ran && ran->status == 0 && ran->output.starts_with("restored\n"))
        return {};
    return fail(Error::denied(helper_failure(ran)));
}

Status authorised_settle(const fs::path& kept, const fs::path& pkexec) {
    auto installed = installed_folder_name(kept.filename().string());
    if (!installed)
        return fail(Error::invalid(kept.string() + " is not a kept previous version"));
    // The helper is taken from the installed folder, not the kept one that is to go: for
    // "/opt/Pellwick (previous version).app" it is /opt/Pellwick.app/pellwick-swap.
    auto ran =
        run_with_input(pkexec_settle_arguments(pkexec.empty() ? fs::path(DEFAULT_PKEXEC) : pkexec,
                                               kept.parent_path() / *installed / SWAP_HELPER_NAME),
                       {});
    if (ran && ran->status == 0 && ran->output.starts_with("settled\n"))
        return {};
    return fail(Error::denied(helper_failure(ran)));
}

std::string folder_marker_text() {
    return std::string(build_settings::BUNDLE_IDENTIFIER) + "\n";
}

Status check_installed_folder(const fs::path& folder) {
    // O_DIRECTORY makes a path that is not a folder fail here, with the system's reason, before
    // any marker is looked for.
    base::OwnedFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd)
        return fail(Error::io("cannot open " + folder.string() + ": " + std::strerror(errno)));
    return check_installed_folder_at(fd.fd, folder.string());
}

} // namespace pellwick::updates
