// pellwick-swap NEW INSTALLED BACKUP
//
// Replaces the installed application folder with the unpacked new one when the user may not
// write to the installed folder's parent; pkexec runs it as root after an administrator agreed.
// Prints "swapped" after an atomic exchange (NEW then holds the old folder and is removed), or
// "failed" and then moves INSTALLED to BACKUP and NEW into its place, moving BACKUP back when that
// fails. Exits 0 when INSTALLED holds the new folder.
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <stdio.h>
#include <sys/stat.h>

namespace {

bool absolute(const char* path) {
    return path[0] == '/';
}

bool is_directory(const char* path) {
    struct stat st;
    return ::lstat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

void say(const char* outcome) {
    std::puts(outcome);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 4 || !absolute(argv[1]) || !absolute(argv[2]) || !absolute(argv[3])) {
        std::fputs("usage: pellwick-swap NEW INSTALLED BACKUP (absolute paths)\n", stderr);
        return 2;
    }
    const char* fresh = argv[1];
    const char* installed = argv[2];
    const char* backup = argv[3];
    if (!is_directory(fresh)) {
        std::fputs("pellwick-swap: the new folder is not a directory\n", stderr);
        return 2;
    }
    std::error_code ignored;
    if (::renameat2(AT_FDCWD, fresh, AT_FDCWD, installed, RENAME_EXCHANGE) == 0) {
        say("swapped");
        std::filesystem::remove_all(fresh, ignored);
        return 0;
    }
    say("failed");
    if (::rename(installed, backup) != 0)
        return 1;
    if (::rename(fresh, installed) != 0) {
        (void)::rename(backup, installed);
        return 1;
    }
    std::filesystem::remove_all(backup, ignored);
    return 0;
}
