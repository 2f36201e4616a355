// pellwick-swap install VERSION [keep] < input
// pellwick-swap restore
// pellwick-swap settle
//
// Replaces the installed application folder with an update when the user may not replace it;
// pkexec runs it as root after an administrator agreed. It trusts nothing the user could change:
// the folder it replaces is the one it lies in, and the package arrives on its standard input
// (authorised_swap_input's layout), is verified with the update key built into this program, and
// is unpacked into a folder of its own beside the installed one. Every file of the new folder is
// then owned as the installed folder is, and its program must pass its start check, run as the
// user who asked (never as root), before anything is replaced. It works through descriptors and
// follows no link. Each command comes first, so that polkit tells their actions apart by it.
//
// Prints "swapped" after an atomic exchange, or "failed" when the volume cannot exchange, and then
// moves the old folder aside and the new one into its place, moving the old one back when that
// fails. Exits 0 when the installed path holds the new folder; the reason for anything else goes
// to standard error. With "keep", the replaced folder stays, as it was, beside the installed one
// under its previous-version name (a kept folder of the program's already there goes first), with
// a note of root's in it: the version that replaced it, the folder that did (device and inode)
// and when.
//
// "restore" is run from that kept folder's own copy, the previous version's helper, when the new
// version did not start: it exchanges the folder it lies in with the installed one beside it and
// removes what was installed. It acts only when both carry the program's marker and are owned
// alike, the kept folder holds the note, the note names a version newer than this helper's own
// and the installed folder as the one that replaced it, and the roll-back is still due (the
// note is at most ROLL_BACK_DUE old); it prints "restored" once the installed path holds the kept
// folder.
//
// "settle" is run from the installed folder's helper once the new version has proven itself: it
// removes the kept folder beside it, and only one that restore would accept but for the version
// and the time, printing "settled" (also when nothing is kept there).
#include "base/atomic_write.h"
#include "base/executable.h"
#include "config/app_config.h"
#include "config/build_settings.h"
#include "updates/feed/semver.h"
#include "updates/feed/verify.h"
#include "updates/folder/admin_swap.h"
#include "updates/folder/installed_folder.h"
#include "updates/install/archive.h"
#include "updates/install/installation.h"
#include "updates/install/start_check.h"
#include "updates/install/work_folders.h"

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <expected>
#include <fcntl.h>
#include <filesystem>
#include <optional>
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

// How long after its update a kept folder may still be put back. Normally the new version's
// first clean runs end that sooner, by removing the folder (settle); this bound holds where that
// never happens (no polkit agent's session, say). A crash roll-back can come days after the update
// (a third start), so it is generous.
constexpr std::int64_t ROLL_BACK_DUE = 30 * 24 * 60 * 60;

// What the note of a kept folder says: the version that replaced it, that folder (device and
// inode after the exchange), the kept folder's own inode and the time, in seconds.
struct KeptNote {
    std::string version;
    std::uint64_t device = 0;
    std::uint64_t installed = 0;
    std::uint64_t kept = 0;
    std::int64_t time = 0;
};
constexpr const char* NOTE_FIELDS[] = {"version", "device", "installed", "kept", "time"};

std::string note_text(const KeptNote& note) {
    const std::string values[] = {note.version, std::to_string(note.device),
                                  std::to_string(note.installed), std::to_string(note.kept),
                                  std::to_string(note.time)};
    std::string text;
    for (size_t i = 0; i < std::size(values); ++i)
        text += std::string(NOTE_FIELDS[i]) + " " + values[i] + "\n";
    return text;
}

template <typename Number> bool parse_number(std::string_view text, Number& out) {
    auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), out);
    return err == std::errc() && end == text.data() + text.size() && !text.empty();
}

std::optional<KeptNote> parse_note(std::string_view text) {
    std::string_view values[std::size(NOTE_FIELDS)];
    for (size_t i = 0; i < std::size(NOTE_FIELDS); ++i) {
        const auto end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        const std::string_view key = NOTE_FIELDS[i];
        if (end == std::string_view::npos || !line.starts_with(key) || line.size() <= key.size() ||
            line[key.size()] != ' ')
            return std::nullopt;
        values[i] = line.substr(key.size() + 1);
        text.remove_prefix(end + 1);
    }
    KeptNote note{std::string(values[0])};
    if (!text.empty() || !Version::parse(note.version) || !parse_number(values[1], note.device) ||
        !parse_number(values[2], note.installed) || !parse_number(values[3], note.kept) ||
        !parse_number(values[4], note.time))
        return std::nullopt;
    return note;
}

// The note in the folder open at `folder`, when root wrote it: a regular file of root's that no
// one else may write, with no other name, read without following a link (nor waiting on a FIFO).
std::expected<KeptNote, std::string> read_note(int folder) {
    int fd = ::openat(folder, KEPT_NOTE.data(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return std::unexpected(std::string("it holds no note of its update (") + KEPT_NOTE.data() +
                               ")");
    struct stat st;
    char text[512];
    ssize_t n = -1;
    const bool roots = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0 &&
                       st.st_gid == 0 && !(st.st_mode & 022) && st.st_nlink == 1;
    if (roots)
        n = ::read(fd, text, sizeof text);
    ::close(fd);
    if (!roots)
        return std::unexpected("its note of its update is not root's alone");
    auto note = n > 0 && size_t(n) < sizeof text ? parse_note({text, size_t(n)}) : std::nullopt;
    if (!note)
        return std::unexpected("its note of its update is not one");
    return *note;
}

// Writes the note into the folder open at `folder`, replacing one an earlier update left there
// whole: a power loss leaves the old note or the new one, never none or half of one.
bool write_note(int folder, const KeptNote& note) {
    return bool(pellwick::base::write_file_atomically_at(folder, KEPT_NOTE, note_text(note), 0644,
                                                         pellwick::base::Owner{0, 0}));
}

// Whether `note` names the kept folder `kept_st` and the installed folder `installed_st` as the
// one that replaced it; the reason otherwise.
std::optional<std::string> note_mismatch(const KeptNote& note, const struct stat& kept_st,
                                         const struct stat& installed_st) {
    if (note.device != std::uint64_t(installed_st.st_dev) ||
        note.installed != std::uint64_t(installed_st.st_ino))
        return "the installed folder is not the one that replaced it (replaced since)";
    if (note.device != std::uint64_t(kept_st.st_dev) || note.kept != std::uint64_t(kept_st.st_ino))
        return "its note is not its own (the folder was copied or replaced)";
    return std::nullopt;
}

// Removes the folder `name` of `parent` so that its place holds it whole or nothing: it is moved
// into a locked work folder of its own first, which the next run's sweep removes when this one is
// cut short, and is unmarked there before the rest goes.
int discard_folder(int parent, const char* name) {
    auto work = make_locked_folder(parent, EXTRACT_PREFIX);
    if (!work)
        return work.error();
    if (::renameat(parent, name, work->fd, "discarded") != 0) {
        int err = errno;
        (void)::unlinkat(parent, work->name.c_str(), AT_REMOVEDIR);
        ::close(work->fd);
        return err;
    }
    if (int moved = open_folder_at(work->fd, "discarded"); moved >= 0) {
        (void)::unlinkat(moved, KEPT_NOTE.data(), 0);
        (void)::unlinkat(moved, FOLDER_MARKER.data(), 0);
        ::close(moved);
    }
    int err = remove_tree_at(parent, work->name.c_str());
    ::close(work->fd);
    return err;
}

// Leaves the replaced folder `name` of `from_fd` beside the installed folder `installed_name`
// under its previous-version name, with its note; `replaced_st` is what the replaced folder was
// when it was installed, and `version` what replaced it. A folder of the program's there already
// (marker, owned alike), left by an earlier update that never settled, goes first; anything else
// there stays, and then the replaced folder is removed instead, as it is when no note can be
// written: without one it could never be put back.
void keep_replaced(int parent, int from_fd, const char* name, const std::string& installed_name,
                   const struct stat& replaced_st, const std::string& version) {
    const std::string kept_name = previous_version_name(installed_name);
    struct stat installed_st;
    int replaced = open_folder_at(from_fd, name);
    const bool noted =
        replaced >= 0 &&
        ::fstatat(parent, installed_name.c_str(), &installed_st, AT_SYMLINK_NOFOLLOW) == 0 &&
        write_note(replaced,
                   {version, std::uint64_t(installed_st.st_dev), std::uint64_t(installed_st.st_ino),
                    std::uint64_t(replaced_st.st_ino), std::int64_t(std::time(nullptr))});
    if (replaced >= 0)
        ::close(replaced);
    if (!noted) {
        (void)remove_tree_at(from_fd, name);
        return;
    }
    struct stat there;
    if (::fstatat(parent, kept_name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISDIR(there.st_mode) && there.st_uid == replaced_st.st_uid &&
        there.st_gid == replaced_st.st_gid) {
        int stale = open_folder_at(parent, kept_name.c_str());
        if (stale >= 0 && has_marker_at(stale))
            (void)discard_folder(parent, kept_name.c_str());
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
    const std::filesystem::path self = base::executable_path();
    if (!self.is_absolute())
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
    const auto installed_name = installed_folder_name(place.name);
    if (!installed_name)
        refuse(place.folder.string() + " is not a kept previous version");
    const std::string& name = *installed_name;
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
    // Only the update this folder was kept for is undone, and only while that is due: never a
    // folder newer than what it replaces, nor one kept long ago.
    const std::string cannot = "will not put " + place.folder.string() + " back: ";
    auto note = read_note(kept);
    if (!note)
        refuse(cannot + note.error());
    auto named = Version::parse(note->version);
    auto own = Version::parse(build_settings::VERSION);
    if (!named || !own || compare(*named, *own) <= 0)
        refuse(cannot + "its version " + std::string(build_settings::VERSION) +
               " is not older than " + note->version + ", which replaced it");
    if (auto mismatch = note_mismatch(*note, kept_st, folder_st))
        refuse(cannot + *mismatch);
    if (const std::int64_t age = std::int64_t(std::time(nullptr)) - note->time; age > ROLL_BACK_DUE)
        refuse(cannot + "the roll-back of " + note->version + " is no longer due (kept " +
               std::to_string(age / 86400) + " days ago)");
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
        (void)::unlinkat(kept, KEPT_NOTE.data(), 0);
        (void)::unlinkat(folder, KEPT_NOTE.data(), 0);
        (void)::unlinkat(folder, FOLDER_MARKER.data(), 0);
        (void)remove_tree_at(place.parent, aside->name.c_str());
        return 0;
    }
    say("restored");
    // Its note is spent once the folder is back.
    (void)::unlinkat(kept, KEPT_NOTE.data(), 0);
    // Unmarked first, so that a removal cut short never leaves a folder that passes for a kept one.
    (void)::unlinkat(folder, KEPT_NOTE.data(), 0);
    (void)::unlinkat(folder, FOLDER_MARKER.data(), 0);
    (void)::utimensat(place.parent, name.c_str(), nullptr, AT_SYMLINK_NOFOLLOW);
    (void)remove_tree_at(place.parent, place.name.c_str());
    return 0;
}

int settle() {
    const Place place = own_place();
    const std::string kept_name = previous_version_name(place.name);
    const std::filesystem::path kept_path = place.folder.parent_path() / kept_name;
    int folder = open_folder_at(place.parent, place.name.c_str());
    struct stat folder_st, kept_st;
    if (folder < 0 || ::fstat(folder, &folder_st) != 0)
        refuse("cannot open " + place.folder.string() + ": " + errno_text(errno));
    if (!holds_this_program(folder))
        refuse("this program is not the helper of " + place.folder.string());
    if (!has_marker_at(folder))
        refuse("not the program's own folder: " + place.folder.string());
    sweep_stale_work_folders(place.parent, ::geteuid());
    int kept = open_folder_at(place.parent, kept_name.c_str());
    if (kept < 0 && errno == ENOENT) {
        say("settled");
        return 0;
    }
    if (kept < 0 || ::fstat(kept, &kept_st) != 0)
        refuse("cannot open " + kept_path.string() + ": " + errno_text(errno));
    const std::string cannot = "will not remove " + kept_path.string() + ": ";
    if (!has_marker_at(kept))
        refuse(cannot + "it is not the program's own folder");
    if (kept_st.st_uid != folder_st.st_uid || kept_st.st_gid != folder_st.st_gid)
        refuse(cannot + "it is not owned as " + place.folder.string());
    auto note = read_note(kept);
    if (!note)
        refuse(cannot + note.error());
    if (auto mismatch = note_mismatch(*note, kept_st, folder_st))
        refuse(cannot + *mismatch);
    if (!same_entry(place.parent, kept_name.c_str(), kept_st) ||
        !same_entry(place.parent, place.name.c_str(), folder_st))
        refuse(kept_path.string() + " changed while its removal was prepared");
    if (int err = discard_folder(place.parent, kept_name.c_str()))
        refuse("cannot remove " + kept_path.string() + ": " + errno_text(err));
    say("settled");
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const std::string_view command = argc >= 2 ? argv[1] : "";
    const bool restoring = argc == 2 && command == "restore";
    const bool settling = argc == 2 && command == "settle";
    const bool installing =
        command == "install" && (argc == 3 || (argc == 4 && std::string_view(argv[3]) == "keep"));
    const bool keep = installing && argc == 4;
    if (!restoring && !settling && !installing)
        refuse("usage: pellwick-swap install VERSION [keep], with the signature and package on "
               "standard input, pellwick-swap restore or pellwick-swap settle",
               2);
    // Only pkexec runs it: it names the user who asked.
    const char* requester = std::getenv("PKEXEC_UID");
    if (!requester || !*requester ||
        std::string_view(requester).find_first_not_of("0123456789") != std::string_view::npos)
        refuse("not run through pkexec (no PKEXEC_UID)", 2);
    if (restoring)
        return restore();
    if (settling)
        return settle();

    // The update must be newer than this installation: an older signed package is no update.
    const std::string version = argv[2];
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
    const std::filesystem::path self = base::executable_path();
    if (!self.is_absolute())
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
            keep_replaced(parent, parent, staged->name.c_str(), name, folder_st, version);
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
        keep_replaced(parent, backup->fd, "current_app", name, folder_st, version);
    (void)remove_tree_at(parent, backup->name.c_str());
    return 0;
}
