// pkexec_standin HELPER ARGS...: what pkexec does once an administrator has agreed, for tests that
// cannot answer polkit's prompt. Installed setuid root by the test: it runs HELPER as root with
// PKEXEC_UID naming the user who ran it and a clean environment, and only a HELPER that is an
// absolute path to a file named pellwick-swap that neither that user nor any group may change.
#include <cerrno>
#include <cstring>
#include <grp.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc < 2 || argv[1][0] != '/')
        return 127;
    std::string helper = argv[1];
    struct stat st;
    if (!helper.ends_with("/pellwick-swap") || ::lstat(helper.c_str(), &st) != 0 ||
        !S_ISREG(st.st_mode) || (st.st_uid == ::getuid() && st.st_uid != 0) || (st.st_mode & 022))
        return 127;
    std::string caller = "PKEXEC_UID=" + std::to_string(::getuid());
    if (::setgroups(0, nullptr) != 0 || ::setresgid(0, 0, 0) != 0 || ::setresuid(0, 0, 0) != 0)
        return 127;
    char path[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
    char* environment[] = {caller.data(), path, nullptr};
    ::execve(helper.c_str(), argv + 1, environment);
    return 127;
}
