// The one spawner against real processes: what reaches the program (descriptors, environment,
// ids, signals) and what it runs in (group, session) is read back from the program itself.
#include "base/spawn.h"
#include "support/temp_dir.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace pellwick::base {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Starts real programs through spawn() and compares what they saw with what was asked. A test
// fills a Spawn, starts it, waits with exit_status and only then reads the file the program wrote,
// since before the exit that file may be incomplete. Probe wraps these steps for shell scripts;
// the signal test does them itself with grep, and the failure test expects no process at all.
// Descriptors and signal settings belong to the whole test process, so tests that change them put
// them back.
int exit_status(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A program ended by a signal has no exit code and gives -1, which matches no real code (0 to
    // 255).
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// /bin/sh running `script`, which writes what it sees to the file "seen".
struct Probe {
    // Members are initialised in the order declared, so temp must stay above seen, whose path is
    // built from it.
    TempDir temp{"spawn"};
    fs::path seen = temp.path() / "seen";
    Spawn what(const std::string& script) const {
        Spawn what;
        what.program = "/bin/sh";
        // The braces send the output of the whole script to the file, and the shell exits with the
        // status of the script's last command.
        what.argv = {"sh", "-c", "{ " + script + "; } > '" + seen.string() + "'"};
        return what;
    }
    // Reads the file only after the program has exited. The exit status must be 0, so a script has
    // to end in a command that succeeds.
    std::string run(const Spawn& what) const {
        auto pid = spawn(what);
        EXPECT_TRUE(pid) << (pid ? "" : pid.error().message);
        if (!pid)
            return "";
        EXPECT_EQ(exit_status(*pid), 0);
        return read_file(seen);
    }
};

TEST(Spawn, TheProgramHasTheDescriptorsHandedOnAndNoneOfTheOthers) {
    Probe probe;
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    // Not close-on-exec: only close_others keeps it from the program.
    int open_one = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(open_one, 0);
    // Prints the number of each descriptor open in the shell, 3 first. A failed test in the loop
    // does no harm, because the closing echo decides the exit status; that echo also proves that 3
    // is writable and leads to the pipe.
    const std::string probe_fds = "for fd in 3 " + std::to_string(open_one) +
                                  "; do [ -e /proc/$$/fd/$fd ] && echo $fd; done; echo x >&3";
    struct Row {
        const char* comment;
        std::vector<std::pair<int, int>> descriptors;
        bool close_others;
        std::string seen;
    };
    const Row rows[] = {
        {"a close-on-exec descriptor handed on as 3", {{fds[1], 3}}, true, "3\n"},
        {"an open descriptor stays open without close_others",
         {{fds[1], 3}},
         false,
         "3\n" + std::to_string(open_one) + "\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.comment);
        Spawn what = probe.what(probe_fds);
        what.descriptors = row.descriptors;
        what.close_others = row.close_others;
        EXPECT_EQ(probe.run(what), row.seen);
        // The program's "x" and its newline are two bytes; reading both leaves the pipe empty for
        // the next row.
        char byte[2] = {};
        EXPECT_EQ(::read(fds[0], byte, 2), 2); // the program wrote through it
    }
    ::close(open_one);

    // A descriptor handed on as its own number, and two swapped, arrive as asked: a dup2 onto
    // itself would have kept close-on-exec, and the second move would have overwritten the first.
    int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(devnull, 0);
    // Here 7 and 8 are the pipe's write end and 9 is /dev/null, all close-on-exec, so the program
    // can have them only if spawn hands them on.
    ASSERT_EQ(::dup3(fds[1], 7, O_CLOEXEC), 7);
    ASSERT_EQ(::dup3(fds[1], 8, O_CLOEXEC), 8);
    ASSERT_EQ(::dup3(devnull, 9, O_CLOEXEC), 9);
    Spawn what = probe.what("[ \"$(readlink /proc/$$/fd/8)\" = /dev/null ] && echo swapped; "
                            "echo y >&9; echo z >&7");
    // Each pair is the number here, then the number in the program. There 9 becomes the pipe and 8
    // /dev/null, while 7 stays the pipe: readlink on 8 finds /dev/null, and y through 9 and z
    // through 7 both reach the pipe, in that order.
    what.descriptors = {{8, 9}, {9, 8}, {7, 7}};
    EXPECT_EQ(probe.run(what), "swapped\n");
    char bytes[4] = {};
    EXPECT_EQ(::read(fds[0], bytes, 4), 4);
    EXPECT_EQ(std::string(bytes, 4), "y\nz\n");
    for (int fd : {7, 8, 9, devnull})
        ::close(fd);
    ::close(fds[0]);
    ::close(fds[1]);
}

TEST(Spawn, GroupSessionAndEnvironmentAreThoseAsked) {
    Probe probe;
    // ps is asked about $$, the shell that was spawned, and not about itself, so its group and
    // session can be compared with the pid echoed next.
    const std::string script =
        "ps -o pgid=,sid= -p $$ | tr -s ' ' | sed 's/^ //'; echo $$; echo \"$ONLY\"";
    for (auto group : {Spawn::Group::Own, Spawn::Group::Session}) {
        Spawn what = probe.what(script);
        what.group = group;
        // The script calls ps, tr and sed by bare name, so PATH is given along with the variable
        // under test.
        what.environment = std::vector<std::string>{"ONLY=this", "PATH=/usr/bin:/bin"};
        std::istringstream seen(probe.run(what));
        std::string pgid, sid, pid, only;
        seen >> pgid >> sid >> pid >> only;
        // Holds for both settings, as the leader of a new session also leads a new group; only the
        // session id tells the two apart.
        EXPECT_EQ(pgid, pid);
        if (group == Spawn::Group::Session)
            EXPECT_EQ(sid, pid);
        else
            EXPECT_EQ(sid, std::to_string(::getsid(0)));
        EXPECT_EQ(only, "this");
    }
}

TEST(Spawn, DefaultSignalsUndoWhatThisProcessBlockedAndIgnored) {
    TempDir temp("spawn");
    // This thread blocks SIGTERM and the process ignores SIGPIPE; grep, which touches neither,
    // says what the program started with.
    struct sigaction ignore {
    }, before_pipe{};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &before_pipe), 0);
    sigset_t term, before_mask;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &term, &before_mask), 0);
    // Runs grep on its own status and returns the pair {SIGTERM blocked, SIGPIPE ignored}, each 0
    // or 1. The kernel lists SigBlk before SigIgn, so the first line read is the blocked mask.
    auto signals_of = [&](bool default_signals) {
        const fs::path seen = temp.path() / "seen";
        int out = ::open(seen.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        EXPECT_GE(out, 0);
        Spawn what;
        what.program = "/bin/grep";
        what.argv = {"grep", "-E", "^Sig(Blk|Ign)", "/proc/self/status"};
        what.descriptors = {{out, 1}};
        what.default_signals = default_signals;
        auto pid = spawn(what);
        ::close(out);
        EXPECT_TRUE(pid);
        if (pid) {
            EXPECT_EQ(exit_status(*pid), 0);
        }
        std::istringstream lines(read_file(seen));
        std::string blocked, ignored;
        std::getline(lines, blocked);
        std::getline(lines, ignored);
        auto bits = [](const std::string& line) {
            // The mask is hexadecimal after a tab, with signal n at bit n - 1. SIGTERM alone reads
            // 4000, and shifted right by 14 it gives 1; other signals in the mask do not affect
            // the result.
            return std::stoull(line.substr(line.find('\t') + 1), nullptr, 16);
        };
        // SIGTERM is signal 15, SIGPIPE 13: bits 14 and 12.
        return std::pair{(bits(blocked) >> 14) & 1, (bits(ignored) >> 12) & 1};
    };
    EXPECT_EQ(signals_of(true), std::pair(0ULL, 0ULL));
    EXPECT_EQ(signals_of(false), std::pair(1ULL, 1ULL)); // inherited otherwise
    // The mask and the SIGPIPE setting would otherwise stay in force for tests run later in this
    // process.
    ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, &before_mask, nullptr), 0);
    ASSERT_EQ(::sigaction(SIGPIPE, &before_pipe, nullptr), 0);
}

TEST(Spawn, AProgramThatCannotRunFailsTheSpawnAndSaysSo) {
    TempDir temp("spawn");
    fs::permissions(temp.path(), fs::perms(0755)); // for the rows run as nobody
    // The literal is split because E is a hex digit and would be read as part of \x7f. The unnamed
    // stream closes the file at the end of the statement; a file still open for writing could fail
    // to run with ETXTBSY instead of ENOEXEC.
    std::ofstream(temp.path() / "broken") << "\x7f"
                                             "ELF broken";
    fs::permissions(temp.path() / "broken", fs::perms(0755));
    struct Row {
        fs::path program;
        bool as_nobody;
        int error;
    };
    const Row rows[] = {
        {temp.path() / "missing", false, ENOENT},
        {temp.path() / "broken", false, ENOEXEC},
        {temp.path() / "missing", true, ENOENT},
        {temp.path() / "broken", true, ENOEXEC},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.program.string() + (row.as_nobody ? " as nobody" : ""));
        // Only root can change ids, so other users run just the first two rows.
        if (row.as_nobody && ::geteuid() != 0)
            continue;
        Spawn what;
        what.program = row.program;
        what.argv = {"x"};
        if (row.as_nobody)
            what.user = Spawn::User{65534, 65534};
        auto pid = spawn(what);
        ASSERT_FALSE(pid);
        // The exec failure belongs to the new process, yet its errno has to reach the caller here,
        // also when the ids are changed first.
        EXPECT_EQ(pid.error().error, row.error);
        EXPECT_TRUE(pid.error().program);
        EXPECT_EQ(pid.error().message,
                  "cannot start " + row.program.string() + ": " + std::strerror(row.error));
    }
}

TEST(Spawn, TheProgramRunsAsTheUserAskedWithoutThisProcesssGroups) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root may take another user's ids";
    Probe probe;
    // The shell opens the output file itself, already under the other ids, so that user must be
    // able to create files in the folder.
    fs::permissions(probe.temp.path(), fs::perms(0777));
    // id -G lists every group, so a single 65534 shows that none of root's supplementary groups
    // were kept.
    Spawn what = probe.what("id -u; id -g; id -G");
    what.user = Spawn::User{65534, 65534};
    what.close_others = true;
    EXPECT_EQ(probe.run(what), "65534\n65534\n65534\n");
}

} // namespace
} // namespace pellwick::base
