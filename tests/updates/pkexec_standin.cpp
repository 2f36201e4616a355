// pkexec_standin [--disable-internal-agent] HELPER ARGS...: what pkexec does once an administrator
// has agreed, for tests that cannot answer polkit's prompt. Installed setuid root by the test: it
// runs HELPER as root with PKEXEC_UID naming the user who ran it and a clean environment, and only
// a HELPER that is an absolute path to a file named pellwick-swap that neither that user nor any
// group may change. Each run's arguments go, one line per run, to a file beside it named as it is
// with ".calls" added, so that a test sees how it was run.
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

int main(int argc, char** argv) {
    char self[PATH_MAX];
    ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0)
        return 127;
    std::string call;
    for (int i = 1; i < argc; ++i)
        call += std::string(i > 1 ? " " : "") + argv[i];
    call += '\n';
    int calls = ::open((std::string(self, size_t(length)) + ".calls").c_str(),
                       O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (calls < 0 || ::write(calls, call.data(), call.size()) != ssize_t(call.size()))
        return 127;
    ::close(calls);
    int first = 1;
    if (argc > 1 && std::string_view(argv[1]) == "--disable-internal-agent")
        ++first;
    if (argc <= first || argv[first][0] != '/')
        return 127;
    std::string helper = argv[first];
    struct stat st;
    if (!helper.ends_with("/pellwick-swap") || ::lstat(helper.c_str(), &st) != 0 ||
        !S_ISREG(st.st_mode) || (st.st_uid == ::getuid() && st.st_uid != 0) || (st.st_mode & 022))
        return 127;
    std::string caller = "PKEXEC_UID=" + std::to_string(::getuid());
    if (::setgroups(0, nullptr) != 0 || ::setresgid(0, 0, 0) != 0 || ::setresuid(0, 0, 0) != 0)
        return 127;
    char path[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
    char* environment[] = {caller.data(), path, nullptr};
    ::execve(helper.c_str(), argv + first, environment);
    return 127;
}
