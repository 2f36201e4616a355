// Installations in processes of their own: killed half-way, or run as a user who may not replace
// the installed folder.
#include "package_builder.h"
#include "support/temp_dir.h"
#include "updates/install.h"
#include "updates/rollback.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <random>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace pellwick::updates {
namespace {

namespace fs = std::filesystem;
using namespace pellwick::testing;
using Clock = std::chrono::steady_clock;

// The version is part of each numbered path and of its contents, so a mixture of two versions
// cannot match either manifest. For version "new" and i = 5 the file is "d1/f5-new", holding "new
// " and then 200 + 5 * 37 = 385 times the letter 'f'.
std::map<std::string, std::string> numbered_files(const std::string& version, int count) {
    std::map<std::string, std::string> files;
    for (int i = 0; i < count; ++i)
        files[std::string("d") + std::to_string(i % 4) + "/f" + std::to_string(i) + "-" + version] =
            version + " " + std::string(size_t(200 + i * 37), char('a' + i % 26));
    // The program is the one path both versions share, so here only the contents tell them apart.
    files["pellwick"] = version + " program";
    return files;
}

class KilledInstall : public ::testing::Test {
protected:
    fs::path installed() const { return m_root.path() / "apps" / "Pellwick"; }
    fs::path temp() const { return m_root.path() / "tmp"; }

    // A killed run can leave staging or backup folders behind, so both trees are removed and the
    // old folder is written afresh. Everything a test keeps under "apps" or the temporary folder
    // goes too.
    void reset() {
        fs::remove_all(m_root.path() / "apps");
        fs::remove_all(temp());
        fs::create_directories(temp());
        write_folder(installed(), OLD);
    }

    // Forks an installation and kills it `delay` after it starts; returns how long it ran when
    // it finished first.
    Clock::duration run_killed(Clock::duration delay, const InstallOptions& options) {
        // The pipe makes the parent wait until the child is really running, so that the delay does
        // not include the time the fork takes to be scheduled.
        int ready[2];
        EXPECT_EQ(::pipe(ready), 0);
        pid_t pid = ::fork();
        if (pid == 0) {
            ::close(ready[0]);
            char byte = 1;
            (void)!::write(ready[1], &byte, 1);
            // The child leaves through _exit, which skips destructors and exit handlers; otherwise
            // it could delete the temporary folder that the parent still uses.
            auto status =
                install_package({m_package.data(), m_package.size()}, installed(), options);
            ::_exit(status ? 0 : 1);
        }
        ::close(ready[1]);
        // The parent has closed its own write end by now, so if the child dies before writing,
        // this read ends instead of blocking for good.
        char byte;
        (void)!::read(ready[0], &byte, 1);
        ::close(ready[0]);
        auto started = Clock::now();
        // A delay of Clock::duration::max() means no kill: the call then measures a whole
        // installation.
        if (delay != Clock::duration::max()) {
            std::this_thread::sleep_for(delay);
            ::kill(pid, SIGKILL);
        }
        // Until this wait the child's process id stays taken, so a kill sent after the child has
        // already exited cannot reach another process.
        int status = 0;
        ::waitpid(pid, &status, 0);
        // Only a run left to finish must succeed. A killed run may end either way, and the caller
        // judges it by the folder.
        if (delay == Clock::duration::max()) {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        }
        return Clock::now() - started;
    }

    // Runs `work` in a process of its own, killed `delay` after it starts unless it ends first.
    static Clock::duration kill_after(Clock::duration delay, const std::function<void()>& work) {
        // The child works on a copy of the parent's memory, so only its changes on disk are
        // visible afterwards. The delay counts from the fork and is slept in full even when the
        // work ends sooner.
        pid_t pid = ::fork();
        if (pid == 0) {
            work();
            ::_exit(0);
        }
        auto started = Clock::now();
        std::this_thread::sleep_for(delay);
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        return Clock::now() - started;
    }

    void SetUp() override {
        m_package = make_package("Pellwick", numbered_files("new", 40));
        reset();
        // Taken from the disk rather than from OLD, so that it includes the directories and
        // permission bits which later manifests are compared by.
        m_old = folder_manifest(installed());
        options.temp_dir = temp();
    }

    static inline const std::map<std::string, std::string> OLD = numbered_files("old", 40);
    InstallOptions options;
    std::map<std::string, std::string> m_old;
    std::vector<std::byte> m_package;

private:
    TempDir m_root{"install-kill"};
};

TEST_F(KilledInstall, TheInstalledPathHoldsTheWholeOldOrTheWholeNewFolder) {
    // How long one installation takes here, fork to exit.
    Clock::duration longest{};
    // The slowest of five runs gives the first bound, so that one unusually quick run does not put
    // every kill before the swap.
    for (int i = 0; i < 5; ++i) {
        reset();
        longest = std::max(longest, run_killed(Clock::duration::max(), options));
    }
    // The last measured run finished, so the folder it left serves as the reference for a whole
    // new one.
    const auto m_new = folder_manifest(installed());
    // If the two manifests were equal, the runs below could not be told apart.
    ASSERT_NE(m_new, m_old);

    // The kills are spread up to a bound that follows the outcomes, so they keep landing on both
    // sides of the swap even when the machine's load changes after the measurement above.
    std::mt19937 random(20261219);
    double bound = double(std::chrono::duration_cast<std::chrono::microseconds>(longest).count());
    int old_seen = 0, new_seen = 0;
    for (int run = 0; run < 200; ++run) {
        reset();
        // Built anew in each run because the bound has moved since the last one.
        std::uniform_real_distribution<double> spread(0, bound);
        run_killed(std::chrono::microseconds(long(spread(random))), options);
        auto now = folder_manifest(installed());
        if (now == m_old) {
            ++old_seen;
            // An old folder means the kill came too early, so later delays may be longer; a new
            // one shortens them. From 10000 microseconds, one old and then one new outcome give
            // 11000 and then 9900.
            bound *= 1.1;
        } else if (now == m_new) {
            ++new_seen;
            // The floor of one microsecond keeps the range from shrinking to nothing.
            bound = std::max(bound * 0.9, 1.0);
        } else
            FAIL() << "run " << run << ": the installed path holds neither folder whole ("
                   << now.size() << " entries)";
    }
    // The kills landed on both sides of the swap, so the runs between were exercised too.
    EXPECT_GT(old_seen, 0);
    EXPECT_GT(new_seen, 0);
}

TEST_F(KilledInstall, TheTwoStepMoveLeavesTheOldFolderInTheBackupWhenKilledBetweenItsRenames) {
    // A swap that fails with EINVAL makes the installer fall back to two renames, which leave a
    // moment with nothing at the installed path.
    options.swap = [](const fs::path&, const fs::path&) { return EINVAL; };
    Clock::duration longest{};
    for (int i = 0; i < 5; ++i) {
        reset();
        longest = std::max(longest, run_killed(Clock::duration::max(), options));
    }
    const auto m_new = folder_manifest(installed());

    std::mt19937 random(1219);
    // The range is fixed at twice the slowest run: if that took 20000 microseconds, delays go up
    // to 40000, so kills fall before, between and after the renames.
    std::uniform_int_distribution<long> spread(
        0, std::chrono::duration_cast<std::chrono::microseconds>(longest).count() * 2);
    for (int run = 0; run < 100; ++run) {
        reset();
        run_killed(std::chrono::microseconds(spread(random)), options);
        auto now = folder_manifest(installed());
        if (now == m_old || now == m_new)
            continue;
        // Between the two renames: no folder at the path, the old one whole in the backup.
        ASSERT_FALSE(fs::exists(fs::symlink_status(installed()))) << "run " << run;
        bool found = false;
        // The backup's name is matched by its prefix only, and its contents must equal the old
        // folder in full, so a partly moved folder does not count.
        for (auto& name : names_in(temp()))
            if (name.starts_with(".pellwick-backup-") &&
                folder_manifest(temp() / name / "current_app") == m_old)
                found = true;
        EXPECT_TRUE(found) << "run " << run;
    }
}

TEST_F(KilledInstall,
       KillsWhileTheReplacedFolderIsKeptOrPutBackLeaveAWholeFolderAndTheNextStartSettles) {
    const fs::path support = temp() / "support";
    const fs::path kept = kept_folder_for(installed());
    options.keep_replaced_at = kept;
    const KeptFolder record{installed(), kept, "new", "old"};
    auto install_and_record = [&] {
        // The record is written only after the installation succeeds. A kill between the two
        // leaves a kept folder without a record.
        if (install_package({m_package.data(), m_package.size()}, installed(), options))
            (void)write_kept_record(support, record);
    };
    reset();
    install_and_record();
    const auto m_new = folder_manifest(installed());
    ASSERT_EQ(folder_manifest(kept), m_old);
    auto measure = [](const std::function<void()>& work) {
        auto started = Clock::now();
        work();
        return Clock::now() - started;
    };
    // The kept folder and the support folder carry state from one run to the next, so both must be
    // gone before the old folder is written again.
    auto prepare = [&] {
        fs::remove_all(kept);
        fs::remove_all(support);
        reset();
    };

    std::mt19937 random(2212);
    // Killed installing: whatever is at the installed path is whole, and a kept folder is the
    // old one whole.
    double bound =
        double(std::chrono::duration_cast<std::chrono::microseconds>(measure(install_and_record))
                   .count()) *
        2;
    for (int run = 0; run < 60; ++run) {
        prepare();
        kill_after(std::chrono::microseconds(
                       long(std::uniform_real_distribution<double>(0, bound)(random))),
                   install_and_record);
        auto now = folder_manifest(installed());
        ASSERT_TRUE(now == m_old || now == m_new) << "run " << run;
        // The kept folder may be missing when the kill came early, but once it exists it has to be
        // complete.
        if (fs::exists(kept)) {
            EXPECT_EQ(folder_manifest(kept), m_old) << "run " << run;
        }
    }

    // Killed putting the old folder back: the path holds one of the two whole, and the next
    // start of whichever it holds settles the rest.
    prepare();
    install_and_record();
    bound = double(std::chrono::duration_cast<std::chrono::microseconds>(measure([&] {
                       ASSERT_TRUE(roll_back(record, support));
                   })).count());
    int old_seen = 0, new_seen = 0;
    for (int run = 0; run < 100; ++run) {
        prepare();
        install_and_record();
        // With no list of rolled-back versions on disk, was_rolled_back can succeed below only
        // through this run's roll-back or the settling after it.
        fs::remove(support / "rolled-back-versions");
        kill_after(std::chrono::microseconds(
                       long(std::uniform_real_distribution<double>(0, bound)(random))),
                   [&] { (void)roll_back(record, support); });
        auto now = folder_manifest(installed());
        // Here the old folder is what a finished roll-back leaves.
        if (now == m_old) {
            // The outcomes are reversed here: the old folder means the roll-back got past its
            // swap, so the bound shrinks, and the new folder makes it grow.
            ++old_seen;
            bound = std::max(bound * 0.9, 1.0);
            // The old program is the one starting now. Settling must list "new" as rolled back
            // even if the kill came before roll_back could do so.
            settle_kept_folder(support, installed(), "old");
            EXPECT_TRUE(was_rolled_back(support, "new")) << "run " << run;
        } else if (now == m_new) {
            ++new_seen;
            bound *= 1.1;
            // The roll-back has not taken effect, so the kept folder must still be whole before
            // settling removes it.
            EXPECT_EQ(folder_manifest(kept), m_old) << "run " << run;
            settle_kept_folder(support, installed(), "new");
        } else {
            FAIL() << "run " << run << ": the installed path holds neither folder whole";
        }
        // Whichever version started, settling must leave neither a kept folder nor a record.
        EXPECT_FALSE(fs::exists(kept)) << "run " << run;
        EXPECT_FALSE(read_kept_record(support)) << "run " << run;
    }
    EXPECT_GT(old_seen, 0);
    EXPECT_GT(new_seen, 0);
}

// CI runs as root: the installation runs as "nobody" against a folder only root may replace.
TEST(UnprivilegedInstall, ReachesTheAuthorisedSwapAndARefusalKeepsTheOldFolder) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run the installation as another user";
    TempDir root("install-perm");
    // The other user has to be able to pass through this folder to reach the package, the child
    // program and the script.
    fs::permissions(root.path(), fs::perms(0755));
    fs::path installed = root.path() / "apps" / "Pellwick";
    // Written as root, so the other user can read the folder but not rename it or anything beside
    // it.
    write_folder(installed, numbered_files("old", 5));
    const auto old = folder_manifest(installed);
    fs::path temp = root.path() / "tmp";
    fs::create_directories(temp);
    // Anyone may create files here, but the sticky bit lets users remove only their own.
    fs::permissions(temp, fs::perms(01777));
    fs::path package = root.path() / "package.tar.gz";
    write_bytes(package, make_package("Pellwick", numbered_files("new", 5)));
    fs::path child = root.path() / "install_child";
    // The copy lies where the other user can reach it, wherever the build folder is.
    fs::copy_file(PELLWICK_INSTALL_CHILD, child);
    fs::path pkexec = root.path() / "pkexec";
    fs::path args = temp / "pkexec.args";
    // The script writes each argument on a line of its own, into the temporary folder because that
    // is where the other user may write. Then it refuses as pkexec would.
    std::ofstream(pkexec) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << args.string()
                          << "'\necho 'Error executing command as another user: Not authorized' "
                             ">&2\nexit 127\n";
    for (const fs::path& p : {package, child, pkexec})
        fs::permissions(p, fs::perms(0755));

    // setpriv drops the user, the group and the extra groups, so no right of root's remains. The
    // helper need not exist, since the script only records its path.
    std::string command = "setpriv --reuid=65534 --regid=65534 --clear-groups '" + child.string() +
                          "' '" + package.string() + "' '" + installed.string() + "' '" +
                          temp.string() + "' '" + pkexec.string() + "' /opt/helper 2>/dev/null";
    int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3); // refused
    EXPECT_EQ(folder_manifest(installed), old);
    std::ifstream recorded(args);
    std::string helper;
    // The first recorded line is the first argument pkexec was given, which shows that the
    // installer got as far as asking for authorisation.
    std::getline(recorded, helper);
    EXPECT_EQ(helper, "/opt/helper");
    // Only the script's own record remains, so the refused installation has removed its working
    // files.
    EXPECT_EQ(names_in(temp), std::vector<std::string>{"pkexec.args"});
    EXPECT_EQ(names_in(root.path() / "apps"), std::vector<std::string>{"Pellwick"});
}

} // namespace
} // namespace pellwick::updates
