// pellwick-swap VERSION [keep] < input
// pellwick-swap restore
//
// Replaces the installed application folder with an update when the user may not replace it;
// pkexec runs it as root after an administrator agreed. It trusts nothing the user could change:
// the folder it replaces is the one it lies in, and the package arrives on its standard input
// (authorised_swap_input's layout), is verified with the update key built into this program, and
// is unpacked into a folder of its own beside the installed one. Every file of the new folder is
// then owned as the installed folder is, and its program must pass its start check, run as the
// user who asked (never as root), before anything is replaced. It works through descriptors and
// follows no link.
//
// Prints "swapped" after an atomic exchange, or "failed" when the volume cannot exchange, and then
// moves the old folder aside and the new one into its place, moving the old one back when that
// fails. Exits 0 when the installed path holds the new folder; the reason for anything else goes
// to standard error. With "keep", the replaced folder stays, as it was, beside the installed one
// under its previous-version name (a kept folder of the program's already there goes first).
//
// "restore" is run from that kept folder's own copy, the previous version's helper, when the new
// version did not start: it exchanges the folder it lies in with the installed one beside it and
// removes what was installed. It acts only when both carry the program's marker and are owned
// alike, and prints "restored" once the installed path holds the kept folder.
#include "config/app_config.h"
#include "config/build_settings.h"
#include "updates/authorised_swap.h"
#include "updates/install.h"
#include "updates/semver.h"
#include "updates/start_check.h"
#include "updates/verify.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace pellwick;
using namespace pellwick::updates;

// The executable's name in the installed folder: the package must hold it.
constexpr const char* PROGRAM = "pellwick";
// The kernel's overflow user and group ("nobody", "nogroup"): the start check's group for a user
// without an entry in the user database, and its user and group when root asked.
constexpr unsigned OVERFLOW_ID = 65534;

[[noreturn]] void refuse(const std::string& reason, int status = 1) {
    std::fprintf(stderr, "pellwick-swap: %s\n", reason.c_str());
    std::exit(status);
}

void say(const char* outcome) {
    std::puts(outcome);
    std::fflush(stdout);
}

std::string errno_text(int err) {
    return std::strerror(err);
}

std::string read_input(size_t limit) {
    std::string input;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(0, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            refuse("cannot read the package: " + errno_text(errno));
        if (n == 0)
            return input;
        input.append(buffer, size_t(n));
        if (input.size() > limit)
            refuse("the package is larger than " + std::to_string(limit) + " bytes");
    }
}

// Gives every entry below the folder open at `fd` (and the folder) to `uid`:`gid`.
int give_tree(int fd, uid_t uid, gid_t gid) {
    if (::fchown(fd, uid, gid) != 0)
        return errno;
    int listing = ::dup(fd);
    DIR* dir = listing < 0 ? nullptr : ::fdopendir(listing);
    if (!dir)
        return errno;
    ::rewinddir(dir);
    int result = 0;
    while (dirent* entry = ::readdir(dir)) {
        std::string_view name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        struct stat st;
        if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            result = errno;
            break;
        }
        if (S_ISDIR(st.st_mode)) {
            int child =
                ::openat(fd, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (child < 0) {
                result = errno;
                break;
            }
            result = give_tree(child, uid, gid);
            ::close(child);
        } else if (::fchownat(fd, entry->d_name, uid, gid, AT_SYMLINK_NOFOLLOW) != 0) {
            result = errno;
        }
        if (result)
            break;
    }
    ::closedir(dir);
    return result;
}

// Whether the folder open at `fd` carries the program's marker, read without following a link
// (nor waiting on a FIFO put there).
bool has_marker_at(int fd) {
    int marker = ::openat(fd, FOLDER_MARKER.data(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (marker < 0)
        return false;
    struct stat st;
    char text[256];
    ssize_t n =
        ::fstat(marker, &st) == 0 && S_ISREG(st.st_mode) ? ::read(marker, text, sizeof text) : -1;
    ::close(marker);
    return n >= 0 && std::string_view(text, size_t(n)) == folder_marker_text();
}

// The entry `name` of `parent` as a folder, opened without following a link; -1 otherwise.
int open_folder_at(int parent, const char* name) {
    return ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Leaves the replaced folder `name` at `kept_name`. A folder of the program's there already
// (marker, owned as `installed_st`), left by an earlier update that never settled, goes first;
// anything else there stays, and then the replaced folder is removed instead.
void keep_replaced(int parent, int from_fd, const char* name, const std::string& kept_name,
                   const struct stat& installed_st) {
    struct stat there;
    if (::fstatat(parent, kept_name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISDIR(there.st_mode) && there.st_uid == installed_st.st_uid &&
        there.st_gid == installed_st.st_gid) {
        int stale = open_folder_at(parent, kept_name.c_str());
        if (stale >= 0 && has_marker_at(stale))
            (void)remove_tree_at(parent, kept_name.c_str());
        if (stale >= 0)
            ::close(stale);
    }
    if (::renameat2(from_fd, name, parent, kept_name.c_str(), RENAME_NOREPLACE) == 0)
        say("kept");
    else
        (void)remove_tree_at(from_fd, name);
}

// Where this program lies, as the kernel names it (no link in the path), and the folder that
// holds that folder, opened.
struct Place {
    std::filesystem::path folder;
    std::string name;
    int parent = -1;
};
Place own_place() {
    std::error_code ec;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || !self.is_absolute())
        refuse("cannot tell where this program lies");
    Place place{self.parent_path(), self.parent_path().filename().string(), -1};
    if (place.name.empty() || place.folder.parent_path() == place.folder)
        refuse("this program does not lie in an installed folder");
    place.parent =
        ::open(place.folder.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (place.parent < 0)
        refuse("cannot open " + place.folder.parent_path().string() + ": " + errno_text(errno));
    return place;
}

// Whether the folder open at `folder` holds this very program under the helper's name.
bool holds_this_program(int folder) {
    struct stat self_st, here_st;
    return ::stat("/proc/self/exe", &self_st) == 0 &&
           ::fstatat(folder, SWAP_HELPER_NAME.data(), &here_st, AT_SYMLINK_NOFOLLOW) == 0 &&
           here_st.st_dev == self_st.st_dev && here_st.st_ino == self_st.st_ino;
}

bool same_entry(int parent, const char* name, const struct stat& st) {
    struct stat now;
    return ::fstatat(parent, name, &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == st.st_dev &&
           now.st_ino == st.st_ino;
}

// Runs the staged program's start check as the user pkexec names: that user's ids (the overflow
// group for a uid without an entry; the overflow user for root, so that no check runs as root),
// no supplementary groups, a private home of its own, a fixed PATH and nothing else of the
// helper's environment (pkexec left no display in it). The staged folder has the installed
// folder's owner and mode by now, so the user reaches the program as they reach the installed
// one.
shell::Status check_as_requester(const std::filesystem::path& program, const std::string& version,
                                 std::string_view requester) {
    StartCheckOptions options;
    uid_t uid = 0;
    if (auto [end, err] =
            std::from_chars(requester.data(), requester.data() + requester.size(), uid);
        err != std::errc() || end != requester.data() + requester.size())
        return shell::fail(shell::Error::invalid("PKEXEC_UID is not a user id"));
    gid_t gid = OVERFLOW_ID;
    if (uid == 0)
        uid = OVERFLOW_ID;
    else if (const passwd* entry = ::getpwuid(uid))
        gid = entry->pw_gid;
    options.user = StartCheckOptions::User{uid, gid};
    int tmp = ::open("/tmp", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (tmp < 0)
        return shell::fail(shell::Error::io("cannot open /tmp: " + errno_text(errno)));
    std::string home_name = "pellwick-swap-check-XXXXXX";
    std::string home = "/tmp/" + home_name;
    if (!::mkdtemp(home.data())) {
        ::close(tmp);
        return shell::fail(
            shell::Error::io("cannot make a home for the start check: " + errno_text(errno)));
    }
    home_name = std::filesystem::path(home).filename().string();
    shell::Status passed;
    if (::chown(home.c_str(), uid, gid) != 0) {
        passed = shell::fail(
            shell::Error::io("cannot give the start check its home: " + errno_text(errno)));
    } else {
        options.environment = std::vector<std::string>{
            "HOME=" + home, "PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LANG=C.UTF-8"};
        passed = start_check(program, version, options);
    }
    // The user owned it: removed through descriptors, following nothing they left in it.
    (void)remove_tree_at(tmp, home_name.c_str());
    ::close(tmp);
    return passed;
}

int restore() {
    const Place place = own_place();
    // The installed folder's name is the one whose previous-version name this folder has.
    const std::string mark = previous_version_name("");
    const auto at = place.name.rfind(mark);
    std::string name = place.name;
    if (at != std::string::npos)
        name.erase(at, mark.size());
    if (at == std::string::npos || name.empty() || name == "." || name == ".." ||
        previous_version_name(name) != place.name)
        refuse(place.folder.string() + " is not a kept previous version");
    const std::filesystem::path installed = place.folder.parent_path() / name;
    int kept = open_folder_at(place.parent, place.name.c_str());
    int folder = open_folder_at(place.parent, name.c_str());
    struct stat kept_st, folder_st;
    if (kept < 0 || ::fstat(kept, &kept_st) != 0)
        refuse("cannot open " + place.folder.string() + ": " + errno_text(errno));
    if (folder < 0 || ::fstat(folder, &folder_st) != 0)
        refuse("cannot open " + installed.string() + ": " + errno_text(errno));
    if (!holds_this_program(kept))
        refuse("this program is not the helper of " + place.folder.string());
    if (!has_marker_at(kept) || !has_marker_at(folder))
        refuse("not the program's own folders: " + place.folder.string() + " and " +
               installed.string());
    // What goes back is owned as what it replaces, so no one gains a folder by it.
    if (kept_st.st_uid != folder_st.st_uid || kept_st.st_gid != folder_st.st_gid)
        refuse(place.folder.string() + " is not owned as " + installed.string());
    if (!same_entry(place.parent, place.name.c_str(), kept_st) ||
        !same_entry(place.parent, name.c_str(), folder_st))
        refuse(installed.string() + " changed while the restore was prepared");
    if (::renameat2(place.parent, place.name.c_str(), place.parent, name.c_str(),
                    RENAME_EXCHANGE) != 0) {
        if (errno != EINVAL)
            refuse("cannot put " + place.folder.string() + " back: " + errno_text(errno));
        // A volume that cannot exchange: the installed folder aside, the kept one in, moved back
        // when that fails.
        auto aside = make_locked_folder(place.parent, BACKUP_PREFIX);
        if (!aside)
            refuse("cannot create a folder beside " + installed.string() + ": " +
                   errno_text(aside.error()));
        if (::renameat(place.parent, name.c_str(), aside->fd, "current_app") != 0) {
            int err = errno;
            (void)::unlinkat(place.parent, aside->name.c_str(), AT_REMOVEDIR);
            refuse("cannot move the installed folder aside: " + errno_text(err));
        }
        if (::renameat(place.parent, place.name.c_str(), place.parent, name.c_str()) != 0) {
            int err = errno;
            if (::renameat(aside->fd, "current_app", place.parent, name.c_str()) == 0)
                (void)::unlinkat(place.parent, aside->name.c_str(), AT_REMOVEDIR);
            refuse("cannot put " + place.folder.string() + " back: " + errno_text(err));
        }
        say("restored");
        (void)::unlinkat(folder, FOLDER_MARKER.data(), 0);
        (void)remove_tree_at(place.parent, aside->name.c_str());
        return 0;
    }
    say("restored");
    // Unmarked first, so that a removal cut short never leaves a folder that passes for a kept one.
    (void)::unlinkat(folder, FOLDER_MARKER.data(), 0);
    (void)::utimensat(place.parent, name.c_str(), nullptr, AT_SYMLINK_NOFOLLOW);
    (void)remove_tree_at(place.parent, place.name.c_str());
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const bool restoring = argc == 2 && std::string_view(argv[1]) == "restore";
    const bool keep = argc == 3 && std::string_view(argv[2]) == "keep";
    if (argc != 2 && !keep)
        refuse("usage: pellwick-swap VERSION [keep], with the signature and package on standard "
               "input, or pellwick-swap restore",
               2);
    // Only pkexec runs it: it names the user who asked.
    const char* requester = std::getenv("PKEXEC_UID");
    if (!requester || !*requester ||
        std::string_view(requester).find_first_not_of("0123456789") != std::string_view::npos)
        refuse("not run through pkexec (no PKEXEC_UID)", 2);
    if (restoring)
        return restore();

    // The update must be newer than this installation: an older signed package is no update.
    const std::string version = argv[1];
    auto offered = Version::parse(version);
    auto own = Version::parse(build_settings::VERSION);
    if (!offered || !own || compare(*offered, *own) <= 0)
        refuse("the version " + version + " is not newer than the installed " +
               std::string(build_settings::VERSION));

    const config::Config config = config::make_config();
    auto input =
        parse_authorised_swap_input(read_input(build_settings::UPDATE_PACKAGE_LIMIT + 65536));
    if (!input)
        refuse("the input is not a signature and a package");
    if (auto verified =
            verify_package(input->package, input->signature, version, config.updates.pubkey,
                           config.updates.require_signed_version ? RequireSignedVersion::Yes
                                                                 : RequireSignedVersion::No);
        !verified)
        refuse("the package does not verify: " + verified.error().message);
    const auto package = std::as_bytes(std::span(input->package));

    // The folder this program lies in, as the kernel names it: no link in the path.
    std::error_code ec;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || !self.is_absolute())
        refuse("cannot tell where this program lies");
    const std::filesystem::path installed = self.parent_path();
    const std::string name = installed.filename().string();
    if (name.empty() || installed.parent_path() == installed)
        refuse("this program does not lie in an installed folder");
    int parent =
        ::open(installed.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (parent < 0)
        refuse("cannot open " + installed.parent_path().string() + ": " + errno_text(errno));
    int folder = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat folder_st, self_st, here_st;
    if (folder < 0 || ::fstat(folder, &folder_st) != 0)
        refuse("cannot open " + installed.string() + ": " + errno_text(errno));
    if (::stat("/proc/self/exe", &self_st) != 0 ||
        ::fstatat(folder, SWAP_HELPER_NAME.data(), &here_st, AT_SYMLINK_NOFOLLOW) != 0 ||
        here_st.st_dev != self_st.st_dev || here_st.st_ino != self_st.st_ino)
        refuse("this program is not the helper of " + installed.string());
    if (auto own_folder = check_installed_folder(installed); !own_folder)
        refuse(own_folder.error().message);

    // The new folder, root's alone until it is complete, beside the installed one.
    sweep_stale_work_folders(parent, ::geteuid());
    auto staged = make_locked_folder(parent, EXTRACT_PREFIX);
    if (!staged)
        refuse("cannot create a folder beside " + installed.string() + ": " +
               errno_text(staged.error()));
    auto give_up = [&](const std::string& reason) {
        (void)::fchdir(parent);
        (void)remove_tree_at(parent, staged->name.c_str());
        refuse(reason);
    };
    // Unpacked by relative paths inside it, so no path outside this program's control is used.
    if (::fchdir(staged->fd) != 0)
        give_up("cannot enter the new folder: " + errno_text(errno));
    if (auto unpacked = extract_package(package, "."); !unpacked)
        give_up(unpacked.error().message);
    if (auto program = check_program_at(staged->fd, PROGRAM); !program)
        give_up(program.error().message);
    {
        (void)::unlinkat(staged->fd, FOLDER_MARKER.data(), 0);
        int marker = ::openat(staged->fd, FOLDER_MARKER.data(),
                              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        const std::string text = folder_marker_text();
        if (marker < 0 || ::write(marker, text.data(), text.size()) != ssize_t(text.size()))
            give_up("cannot write the folder's marker: " + errno_text(errno));
        ::close(marker);
    }
    if (::fchmod(staged->fd, folder_st.st_mode & 07755) != 0)
        give_up("cannot set the new folder's permissions: " + errno_text(errno));
    if (int err = give_tree(staged->fd, folder_st.st_uid, folder_st.st_gid))
        give_up("cannot give the new folder to the installed folder's owner: " + errno_text(err));
    (void)::fchdir(parent);
    // Complete, owned and marked as it will be installed: it must start before it replaces
    // anything, started as the user who asked, never as root.
    if (auto passed = check_as_requester(installed.parent_path() / staged->name / PROGRAM, version,
                                         std::string_view(requester));
        !passed)
        give_up(passed.error().message);

    // The name must still be the folder checked above.
    struct stat now;
    if (::fstatat(parent, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 ||
        now.st_dev != folder_st.st_dev || now.st_ino != folder_st.st_ino)
        give_up(installed.string() + " changed while the update was prepared");
    if (::renameat2(parent, staged->name.c_str(), parent, name.c_str(), RENAME_EXCHANGE) == 0) {
        say("swapped");
        (void)::utimensat(parent, name.c_str(), nullptr, AT_SYMLINK_NOFOLLOW);
        if (keep)
            keep_replaced(parent, parent, staged->name.c_str(), previous_version_name(name),
                          folder_st);
        else
            (void)remove_tree_at(parent, staged->name.c_str());
        return 0;
    }
    say("failed");
    auto backup = make_locked_folder(parent, BACKUP_PREFIX);
    if (!backup)
        give_up("cannot create a folder beside " + installed.string() + ": " +
                errno_text(backup.error()));
    if (::renameat(parent, name.c_str(), backup->fd, "current_app") != 0) {
        int err = errno;
        (void)::unlinkat(parent, backup->name.c_str(), AT_REMOVEDIR);
        give_up("cannot move the installed folder aside: " + errno_text(err));
    }
    if (::renameat(parent, staged->name.c_str(), parent, name.c_str()) != 0) {
        int err = errno;
        if (::renameat(backup->fd, "current_app", parent, name.c_str()) == 0) {
            (void)::unlinkat(parent, backup->name.c_str(), AT_REMOVEDIR);
            give_up("cannot move the new folder into place: " + errno_text(err));
        }
        give_up("cannot move the new folder into place: " + errno_text(err) +
                "; the previous version was not restored and is at " +
                (installed.parent_path() / backup->name / "current_app").string());
    }
    (void)::utimensat(parent, name.c_str(), nullptr, AT_SYMLINK_NOFOLLOW);
    if (keep)
        keep_replaced(parent, backup->fd, "current_app", previous_version_name(name), folder_st);
    (void)remove_tree_at(parent, backup->name.c_str());
    return 0;
}
