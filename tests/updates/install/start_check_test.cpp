/*
 * Runs start_check and run_start_check against small shell scripts written to a temporary folder,
 * and compares the verdict, the failure message or the captured output with what each script did.
 * The scripts stand in for a newly installed program: one answers properly, others exit badly, die
 * by a signal, name a wrong version, hang or flood their output. Side effects that the output
 * cannot show, such as a child's process id or the descriptors a script sees, go to files in the
 * same folder, which the test reads after the run.
 */
#include "support/temp_dir.h"
#include "updates/install/start_check.h"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <unistd.h>

namespace pellwick::updates {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;

// A file that cannot be opened reads as an empty string, so a script that never ran shows up as a
// failed comparison or a std::stoi exception.
std::string read_file(const fs::path& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A program that is a shell script of `body`, in `folder`.
fs::path program(const fs::path& folder, const std::string& body) {
    fs::path path = folder / "pellwick";
    // The temporary stream closes at the end of this statement, which flushes the script and
    // releases the write handle; Linux refuses to execute a file still open for writing.
    // Truncation lets one folder serve several scripts in turn.
    std::ofstream(path, std::ios::trunc) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(path, fs::perms(0755));
    return path;
}

// Exits with 9 unless the first argument is --self-check, so a pass also proves that the flag was
// handed over.
const std::string PASSES = "[ \"$1\" = --self-check ] || exit 9; echo \"version 0.2.1\"";

TEST(StartCheck, PassesOnlyAnExitZeroThatNamesTheSignedVersion) {
    struct Row {
        const char* comment;
        std::string body;
        std::string reason; // empty: passes
    };
    // The exit status outranks the output: the row that exits with 3 prints the right version and
    // still fails. The version counts only when "version" starts its line.
    const Row rows[] = {
        {"the contract's answer", PASSES, ""},
        {"the version among other lines",
         "echo \"platform linux-x86_64-folder\"; echo \"version 0.2.1\"; echo \"start-page "
         "loaded\"",
         ""},
        {"a program without the check mode, exiting at once", "exit 1",
         "the new version did not pass its start check: it exited with status 1"},
        {"a failed check says why", "echo 'version 0.2.1'; echo 'no libfoo.so' >&2; exit 3",
         "the new version did not pass its start check: it exited with status 3: no libfoo.so"},
        {"an abort at start", "kill -ABRT $$",
         "the new version did not pass its start check: it was ended by signal 6"},
        {"another version", "echo 'version 0.2.2'",
         "the new version did not pass its start check: it names version 0.2.2, not 0.2.1"},
        {"no version", "echo 'start-page loaded'",
         "the new version did not pass its start check: it names no version"},
        {"a version only as part of a line", "echo 'the version 0.2.1'",
         "the new version did not pass its start check: it names no version"},
    };
    TempDir temp("start-check");
    for (const auto& row : rows) {
        SCOPED_TRACE(row.comment);
        auto passed = start_check(program(temp.path(), row.body), "0.2.1");
        if (row.reason.empty()) {
            EXPECT_TRUE(passed) << passed.error().message;
        } else {
            // Must stop the test here, since the next line reads error(), which exists only on
            // failure.
            ASSERT_FALSE(passed);
            // Compares only the start, leaving room for text after the reason.
            EXPECT_TRUE(passed.error().message.starts_with(row.reason)) << passed.error().message;
        }
    }
}

TEST(StartCheck, AProgramThatCannotRunFails) {
    TempDir temp("start-check");
    // The literal is split because \x takes every hex digit that follows, and the E of ELF would
    // be read as part of the escape.
    std::ofstream(temp.path() / "pellwick") << "\x7f"
                                               "ELF broken";
    fs::permissions(temp.path() / "pellwick", fs::perms(0755));
    auto passed = start_check(temp.path() / "pellwick", "0.2.1");
    ASSERT_FALSE(passed);
    EXPECT_NE(passed.error().message.find("did not pass its start check: it exited with status "
                                          "127: cannot run the program"),
              std::string::npos)
        << passed.error().message;
}

// The limit ends the program and everything it started; the reason says so.
TEST(StartCheck, TheTimeLimitEndsTheWholeGroup) {
    TempDir temp("start-check");
    const fs::path pid_file = temp.path() / "child.pid";
    // Leaves two sleeping processes: the background child, whose id is saved, and the script
    // itself, replaced by sleep through exec. The right version is already printed, so only the
    // time limit can fail this run.
    auto path = program(temp.path(), "sleep 300 & echo $! > '" + pid_file.string() +
                                         "'; echo 'version 0.2.1'; exec sleep 300");
    auto started = std::chrono::steady_clock::now();
    StartCheckOptions options;
    options.limit = 1s;
    auto passed = start_check(path, "0.2.1", options);
    // 30 s leaves slack for a slow machine over the 1 s limit, yet is far below the 300 s that
    // waiting for either sleep would take.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
    ASSERT_FALSE(passed);
    EXPECT_EQ(passed.error().message,
              "the new version did not pass its start check: it did not finish within 1 s");
    const pid_t child = std::stoi(read_file(pid_file));
    // Killed, then reaped by init; give that a moment.
    for (int i = 0; i < 50 && ::kill(child, 0) == 0; ++i)
        std::this_thread::sleep_for(100ms);
    // Signal 0 delivers nothing and only tests whether the process exists. An unreaped zombie
    // still counts as existing, hence the polling above, for up to 50 × 100 ms = 5 s.
    EXPECT_NE(::kill(child, 0), 0) << "the program's own child outlived the limit";
}

// Nothing of the installing process reaches the program but its output: no descriptor, no input;
// it runs in a group of its own; a chatty program is bounded.
TEST(StartCheck, TheProgramInheritsNoDescriptorNorInputAndRunsInItsOwnGroup) {
    TempDir temp("start-check");
    int leaked = ::open(temp.path().c_str(), O_RDONLY); // without close-on-exec
    ASSERT_GE(leaked, 0);
    const fs::path seen = temp.path() / "seen";
    // The braces send three findings to the file: "leaked" if the descriptor number is open, the
    // target of standard input, and "own-group" if the group id equals the shell's own id. Then
    // come a million x characters and a bare echo, which ends that long line so the version starts
    // a new one.
    auto path =
        program(temp.path(),
                "{ [ -e /proc/$$/fd/" + std::to_string(leaked) +
                    " ] && echo leaked; readlink /proc/$$/fd/0; "
                    "[ \"$(ps -o pgid= -p $$ | tr -d ' ')\" = $$ ] && echo own-group; } > '" +
                    seen.string() + "'; head -c 1000000 /dev/zero | tr '\\0' x; echo; " + PASSES);
    auto run = run_start_check(path);
    ::close(leaked);
    ASSERT_TRUE(run) << run.error().message;
    EXPECT_EQ(read_file(seen), "/dev/null\nown-group\n");
    // The script writes 1,000,015 bytes, so a size equal to the limit shows the rest was dropped.
    // Status 0 shows that the flood did not stop the script from reaching its last command.
    EXPECT_EQ(run->output.size(), START_CHECK_OUTPUT_LIMIT);
    EXPECT_EQ(run->status, 0);
}

} // namespace
} // namespace pellwick::updates
