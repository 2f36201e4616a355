// pellwick-swap VERSION < input
//
// Replaces the installed application folder with an update when the user may not replace it;
// pkexec runs it as root after an administrator agreed. It trusts nothing the user could change:
// the folder it replaces is the one it lies in, and the package arrives on its standard input
// (authorised_swap_input's layout), is verified with the update key built into this program, and
// is unpacked into a folder of its own beside the installed one. Every file of the new folder is
// then owned as the installed folder is. It works through descriptors and follows no link.
//
// Prints "swapped" after an atomic exchange, or "failed" when the volume cannot exchange, and then
// moves the old folder aside and the new one into its place, moving the old one back when that
// fails. Exits 0 when the installed path holds the new folder; the reason for anything else goes
// to standard error.
#include "config/app_config.h"
#include "config/build_settings.h"
#include "updates/authorised_swap.h"
#include "updates/install.h"
#include "updates/semver.h"
#include "updates/verify.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace pellwick;
using namespace pellwick::updates;

// The executable's name in the installed folder: the package must hold it.
constexpr const char* PROGRAM = "pellwick";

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

} // namespace

int main(int argc, char** argv) {
    if (argc != 2)
        refuse("usage: pellwick-swap VERSION, with the signature and package on standard input", 2);
    // Only pkexec runs it: it names the user who asked.
    const char* requester = std::getenv("PKEXEC_UID");
    if (!requester || !*requester ||
        std::string_view(requester).find_first_not_of("0123456789") != std::string_view::npos)
        refuse("not run through pkexec (no PKEXEC_UID)", 2);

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

    // The name must still be the folder checked above.
    struct stat now;
    if (::fstatat(parent, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 ||
        now.st_dev != folder_st.st_dev || now.st_ino != folder_st.st_ino)
        give_up(installed.string() + " changed while the update was prepared");
    if (::renameat2(parent, staged->name.c_str(), parent, name.c_str(), RENAME_EXCHANGE) == 0) {
        say("swapped");
        (void)::utimensat(parent, name.c_str(), nullptr, AT_SYMLINK_NOFOLLOW);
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
    (void)remove_tree_at(parent, backup->name.c_str());
    return 0;
}
