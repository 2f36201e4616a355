// Installations in processes of their own: killed half-way, or run as a user who may not replace
// the installed folder.
#include "config/build_settings.h"
#include "support/temp_dir.h"
#include "updates/folder/installed_folder.h"
#include "updates/install/installation.h"
#include "updates/package_builder.h"
#include "updates/restart/probation.h"
#include "updates/restart/rollback.h"
#include "updates/signing.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <grp.h>
#include <gtest/gtest.h>
#include <random>
#include <sched.h>
#include <sstream>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace pellwick::updates {
namespace {

namespace fs = std::filesystem;
using namespace pellwick::testing;
using Clock = std::chrono::steady_clock;

std::map<std::string, std::string> numbered_files(const std::string& version, int count) {
    std::map<std::string, std::string> files;
    for (int i = 0; i < count; ++i)
        files[std::string("d") + std::to_string(i % 4) + "/f" + std::to_string(i) + "-" + version] =
            version + " " + std::string(size_t(200 + i * 37), char('a' + i % 26));
    files["pellwick"] = version + " program";
    files[".pellwick-folder"] = folder_marker_text();
    return files;
}

class KilledInstall : public ::testing::Test {
protected:
    fs::path installed() const { return m_root.path() / "apps" / "Pellwick"; }
    fs::path temp() const { return m_root.path() / "tmp"; }

    void reset() {
        fs::remove_all(m_root.path() / "apps");
        fs::remove_all(temp());
        fs::create_directories(temp());
        write_folder(installed(), OLD);
    }

    // Forks an installation and kills it `delay` after it starts; returns how long it ran when
    // it finished first.
    Clock::duration run_killed(Clock::duration delay, const InstallOptions& options) {
        int ready[2];
        EXPECT_EQ(::pipe(ready), 0);
        pid_t pid = ::fork();
        if (pid == 0) {
            ::close(ready[0]);
            char byte = 1;
            (void)!::write(ready[1], &byte, 1);
            auto status =
                install_package({m_package.data(), m_package.size()}, installed(), options);
            ::_exit(status ? 0 : 1);
        }
        ::close(ready[1]);
        char byte;
        (void)!::read(ready[0], &byte, 1);
        ::close(ready[0]);
        auto started = Clock::now();
        if (delay != Clock::duration::max()) {
            std::this_thread::sleep_for(delay);
            ::kill(pid, SIGKILL);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        if (delay == Clock::duration::max()) {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        }
        return Clock::now() - started;
    }

    // Runs `work` in a process of its own, killed `delay` after it starts unless it ends first.
    static Clock::duration kill_after(Clock::duration delay, const std::function<void()>& work) {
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
    for (int i = 0; i < 5; ++i) {
        reset();
        longest = std::max(longest, run_killed(Clock::duration::max(), options));
    }
    const auto m_new = folder_manifest(installed());
    ASSERT_NE(m_new, m_old);

    // The kills are spread up to a bound that follows the outcomes, so they keep landing on both
    // sides of the swap even when the machine's load changes after the measurement above.
    std::mt19937 random(20261219);
    double bound = double(std::chrono::duration_cast<std::chrono::microseconds>(longest).count());
    int old_seen = 0, new_seen = 0;
    for (int run = 0; run < 200; ++run) {
        reset();
        std::uniform_real_distribution<double> spread(0, bound);
        run_killed(std::chrono::microseconds(long(spread(random))), options);
        auto now = folder_manifest(installed());
        if (now == m_old) {
            ++old_seen;
            bound *= 1.1;
        } else if (now == m_new) {
            ++new_seen;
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
    options.swap = [](const fs::path&, const fs::path&) { return EINVAL; };
    Clock::duration longest{};
    for (int i = 0; i < 5; ++i) {
        reset();
        longest = std::max(longest, run_killed(Clock::duration::max(), options));
    }
    const auto m_new = folder_manifest(installed());

    std::mt19937 random(1219);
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
        for (auto& name : names_in(temp()))
            if (name.starts_with(".pellwick-backup-") &&
                folder_manifest(temp() / name / "current_app") == m_old)
                found = true;
        EXPECT_TRUE(found) << "run " << run;
    }
}

// The probation of `kept`'s version once it has ended cleanly often enough.
Probation prove(const KeptFolder& kept) {
    return {kept.version, kept.installed, CLEAN_EXITS_TO_PROVE, 0, true, std::nullopt};
}

TEST_F(KilledInstall,
       KillsWhileTheReplacedFolderIsKeptOrPutBackLeaveAWholeFolderAndTheNextStartSettles) {
    const fs::path support = temp() / "support";
    const fs::path kept = kept_folder_for(installed());
    options.keep_replaced_at = kept;
    const KeptFolder record{installed(), kept, "new", "old"};
    auto install_and_record = [&] {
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
        fs::remove(support / "rolled-back-versions");
        kill_after(std::chrono::microseconds(
                       long(std::uniform_real_distribution<double>(0, bound)(random))),
                   [&] { (void)roll_back(record, support); });
        auto now = folder_manifest(installed());
        // Here the old folder is what a finished roll-back leaves.
        if (now == m_old) {
            ++old_seen;
            bound = std::max(bound * 0.9, 1.0);
            settle_kept_folder(support, installed(), "old");
            EXPECT_TRUE(was_rolled_back(support, "new")) << "run " << run;
        } else if (now == m_new) {
            ++new_seen;
            bound *= 1.1;
            EXPECT_EQ(folder_manifest(kept), m_old) << "run " << run;
            // The new version stays on probation; once proven its next start lets the folder go.
            settle_kept_folder(support, installed(), "new");
            EXPECT_EQ(folder_manifest(kept), m_old) << "run " << run;
            ASSERT_TRUE(write_probation(support, prove(record)));
            settle_kept_folder(support, installed(), "new");
        } else {
            FAIL() << "run " << run << ": the installed path holds neither folder whole";
        }
        EXPECT_FALSE(fs::exists(kept)) << "run " << run;
        EXPECT_FALSE(read_kept_record(support)) << "run " << run;
    }
    EXPECT_GT(old_seen, 0);
    EXPECT_GT(new_seen, 0);

    // Killed removing the kept folder of a version that proved itself: the installed folder is
    // the new one whole, and the next start finishes the removal.
    auto install_and_prove = [&] {
        install_and_record();
        ASSERT_TRUE(write_probation(support, prove(record)));
    };
    prepare();
    install_and_prove();
    bound = double(std::chrono::duration_cast<std::chrono::microseconds>(measure([&] {
                       remove_proven_kept_folder(record, support);
                   })).count());
    for (int run = 0; run < 40; ++run) {
        prepare();
        install_and_prove();
        kill_after(std::chrono::microseconds(
                       long(std::uniform_real_distribution<double>(0, bound)(random))),
                   [&] { remove_proven_kept_folder(record, support); });
        ASSERT_EQ(folder_manifest(installed()), m_new) << "run " << run;
        if (read_kept_record(support))
            settle_kept_folder(support, installed(), "new");
        EXPECT_FALSE(fs::exists(kept)) << "run " << run;
        EXPECT_FALSE(read_kept_record(support)) << "run " << run;
    }
}

// CI runs as root: the installation runs as "nobody" against a folder only root may replace.
TEST(UnprivilegedInstall, ReachesTheAuthorisedSwapAndARefusalKeepsTheOldFolder) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run the installation as another user";
    TempDir root("install-perm");
    fs::permissions(root.path(), fs::perms(0755));
    fs::path installed = root.path() / "apps" / "Pellwick";
    write_folder(installed, numbered_files("old", 5));
    const auto old = folder_manifest(installed);
    fs::path temp = root.path() / "tmp";
    fs::create_directories(temp);
    fs::permissions(temp, fs::perms(01777));
    fs::path package = root.path() / "package.tar.gz";
    write_bytes(package, make_package("Pellwick", numbered_files("new", 5)));
    fs::path child = root.path() / "install_child";
    fs::copy_file(PELLWICK_INSTALL_CHILD, child);
    fs::path pkexec = root.path() / "pkexec";
    fs::path args = temp / "pkexec.args";
    std::ofstream(pkexec) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << args.string()
                          << "'\necho 'Error executing command as another user: Not authorized' "
                             ">&2\nexit 127\n";
    for (const fs::path& p : {package, child, pkexec})
        fs::permissions(p, fs::perms(0755));

    std::string command = "setpriv --reuid=65534 --regid=65534 --clear-groups '" + child.string() +
                          "' '" + package.string() + "' '" + installed.string() + "' '" +
                          temp.string() + "' '" + pkexec.string() + "' /opt/helper 2>/dev/null";
    int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3); // refused
    EXPECT_EQ(folder_manifest(installed), old);
    std::ifstream recorded(args);
    std::string helper;
    std::getline(recorded, helper);
    EXPECT_EQ(helper, "/opt/helper");
    EXPECT_EQ(names_in(temp), std::vector<std::string>{"pkexec.args"});
    EXPECT_EQ(names_in(root.path() / "apps"), std::vector<std::string>{"Pellwick"});
}

// --- the authorised path, with the real helper run as root ----------------------------------

constexpr uid_t USER = 12345; // the unprivileged user who asks for the update

// Runs `work` in a child process of its own group as USER, killing the whole group after `delay`
// (never, for Clock::duration::max(), when it must succeed). Returns how long it ran.
Clock::duration run_as_user_killed_after(Clock::duration delay, const std::function<bool()>& work) {
    pid_t pid = ::fork();
    if (pid == 0) {
        ::setpgid(0, 0);
        if (::setgroups(0, nullptr) != 0 || ::setresgid(USER, USER, USER) != 0 ||
            ::setresuid(USER, USER, USER) != 0)
            ::_exit(10);
        ::_exit(work() ? 0 : 1);
    }
    ::setpgid(pid, pid);
    auto started = Clock::now();
    int status = 0;
    if (delay != Clock::duration::max()) {
        std::this_thread::sleep_for(delay);
        ::kill(-pid, SIGKILL);
    }
    ::waitpid(pid, &status, 0);
    if (delay == Clock::duration::max()) {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    // The helper, orphaned by the kill, is this process's to reap (the caller is a subreaper):
    // every process of the group is gone before the folder is looked at.
    while (::waitpid(-pid, nullptr, 0) > 0 || errno == EINTR) {
    }
    return Clock::now() - started;
}
const std::string NEWER = "99.0.0";

// What a user's update looks like: a package of the next version, signed with the key the helper
// is built with (the dev profile's), with entries any user could write to; its program passes
// the start check.
std::vector<PackageEntry> next_version_entries(const std::string& program) {
    return {dir("Pellwick", 0777),
            file("Pellwick/pellwick", program, 0777),
            file("Pellwick/pellwick-swap", "new helper", 0755),
            dir("Pellwick/lib", 0775),
            file("Pellwick/lib/libweb.so", "new library", 0666),
            symlink("Pellwick/lib/libweb.so.1", "libweb.so")};
}

// Short files as they are, long ones (programs) by a hash.
std::string content_text(const std::string& content) {
    return content.size() < 64 ? content : std::to_string(std::hash<std::string>{}(content));
}

// Type, permission bits, owner and content of every entry, compared file by file.
std::map<std::string, std::string> owned_tree(const fs::path& folder) {
    std::map<std::string, std::string> tree;
    auto describe = [](const fs::path& path) {
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0)
            return std::string("?");
        std::string text = std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + ":" +
                           std::to_string(st.st_gid);
        if (S_ISREG(st.st_mode))
            text += " " + content_text(read_file(path));
        if (S_ISLNK(st.st_mode))
            text += " -> " + fs::read_symlink(path).string();
        return text;
    };
    tree["."] = describe(folder);
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::end(it);
         it.increment(ec))
        tree[it->path().lexically_relative(folder).string()] = describe(it->path());
    return tree;
}

std::string quoted(const fs::path& path) {
    return "'" + path.string() + "'";
}

// A folder tree of the test's own outside /tmp (which some tests replace with a tmpfs):
// root/opt/Pellwick the installed folder, only root's, with the real helper inside it;
// root/tmp the user's temporary folder; the package, its signature and the programs the user
// runs in root/.
class AuthorisedInstall : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root to run the helper as root and the install as a user";
        if (std::string_view(PELLWICK_UPDATE_SECRET_KEY).empty())
            GTEST_SKIP() << "the build's update key is not the dev profile's, whose secret signs";
        std::string pattern = "/var/tmp/install-authorised-XXXXXX";
        ASSERT_TRUE(::mkdtemp(pattern.data()));
        m_root = pattern;
        fs::permissions(m_root, fs::perms(0755));
        fs::create_directories(temp());
        fs::permissions(temp(), fs::perms(01777));
        reset(0, 0);
        // What the check of the staged program saw, written by the program as the user.
        fs::create_directories(checked());
        fs::permissions(checked(), fs::perms(01777));
        m_program = stand_in_program(NEWER, "exit 0") + "# checked in " + checked().string() + "\n";
        m_program.insert(m_program.find("echo"),
                         "id -u > '" + (checked() / "uid").string() + "'; id -G > '" +
                             (checked() / "groups").string() +
                             "'; echo \"${DISPLAY:-no display} $HOME\" > '" +
                             (checked() / "environment").string() + "'; ");
        write_bytes(package(), make_package(next_version_entries(m_program)));
        m_signature = sign(package(), NEWER);
        fs::copy_file(PELLWICK_INSTALL_CHILD, m_root / "install_child");
        fs::permissions(m_root / "install_child", fs::perms(0755));
        fs::copy_file(PELLWICK_PKEXEC_STANDIN, pkexec());
        ASSERT_EQ(::chmod(pkexec().c_str(), 04755), 0);
        fs::permissions(package(), fs::perms(0644));
    }
    void TearDown() override {
        if (!m_root.empty() && !getenv("KEEP"))
            fs::remove_all(m_root);
    }

    fs::path opt() const { return m_root / "opt"; }
    fs::path installed() const { return opt() / "Pellwick"; }
    fs::path temp() const { return m_root / "tmp"; }
    fs::path package() const { return m_root / "package.tar.gz"; }
    fs::path pkexec() const { return m_root / "pkexec"; }
    fs::path helper() const { return installed() / "pellwick-swap"; }
    fs::path kept() const { return opt() / "Pellwick (previous version)"; }
    fs::path checked() const { return m_root / "checked"; }

    // The old version, installed by an administrator for `uid`:`gid`, in a folder only root
    // may change.
    void reset(uid_t uid, gid_t gid) {
        fs::remove_all(installed());
        fs::remove_all(kept());
        fs::create_directories(opt());
        fs::permissions(opt(), fs::perms(0755));
        write_folder(installed(), numbered_files("old", 5));
        fs::copy_file(PELLWICK_SWAP_HELPER, helper());
        for (auto& entry : fs::recursive_directory_iterator(installed()))
            ASSERT_EQ(::lchown(entry.path().c_str(), uid, gid), 0);
        ASSERT_EQ(::chown(installed().c_str(), uid, gid), 0);
        fs::permissions(helper(), fs::perms(0755));
        fs::permissions(installed() / "pellwick", fs::perms(0755));
    }

    // The manifest's signature text of `file` for `version`, made with the helper's key.
    std::string sign(const fs::path& file, const std::string& version,
                     const std::string& key = PELLWICK_UPDATE_SECRET_KEY) const {
        fs::path signature = file.string() + ".minisig";
        EXPECT_EQ(run_program({MINISIGN_PATH, "-S", "-s", key, "-m", file.string(), "-x",
                               signature.string(), "-t", "version:" + version}),
                  0);
        return base64(read_file(signature));
    }

    // install_child as the user, through the pkexec stand-in; its exit status.
    std::string install_as_user_command(const fs::path& user_temp) const {
        return "setpriv --reuid=" + std::to_string(USER) + " --regid=" + std::to_string(USER) +
               " --clear-groups " + quoted(m_root / "install_child") + " " + quoted(package()) +
               " " + quoted(installed()) + " " + quoted(user_temp) + " " + quoted(pkexec()) + " " +
               quoted(helper()) + " " + m_signature + " " + NEWER;
    }
    int install_as_user(const fs::path& user_temp, bool keep = false) const {
        int status = std::system(
            (install_as_user_command(user_temp) + (keep ? " keep" : "") + " 2>/dev/null").c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // What the folder must hold after the update: the package's entries owned as the installed
    // folder was, without group and other write bits, and the marker.
    std::map<std::string, std::string> expected_new(uid_t uid, gid_t gid) const {
        std::string owner = " " + std::to_string(uid) + ":" + std::to_string(gid);
        auto entry = [&](mode_t mode, const std::string& rest = "") {
            return std::to_string(mode) + owner + rest;
        };
        return {{".", entry(S_IFDIR | 0755)},
                {"pellwick", entry(S_IFREG | 0755, " " + content_text(m_program))},
                {"pellwick-swap", entry(S_IFREG | 0755, " new helper")},
                {"lib", entry(S_IFDIR | 0755)},
                {"lib/libweb.so", entry(S_IFREG | 0644, " new library")},
                {"lib/libweb.so.1", entry(S_IFLNK | 0777, " -> libweb.so")},
                {".pellwick-folder", entry(S_IFREG | 0644, " " + folder_marker_text())}};
    }

    // The next version's package with the real helper in it, as a release holds its own: what
    // the installed folder's helper must be to run after the update.
    void use_a_package_with_the_real_helper() {
        auto entries = next_version_entries(m_program);
        entries[2].data = read_file(PELLWICK_SWAP_HELPER);
        write_bytes(package(), make_package(entries));
        m_signature = sign(package(), NEWER);
    }
    // The old version for root, updated by the user with the previous folder kept.
    void install_keeping() {
        reset(0, 0);
        ASSERT_EQ(install_as_user(temp(), true), 0) << install_as_user_command(temp()) << " keep";
    }

    // Sets the line `field` of the kept folder's note to `value`, as root, keeping the rest.
    void rewrite_note(const std::string& field, const std::string& value) const {
        std::istringstream lines(read_file(kept() / KEPT_NOTE));
        std::string text;
        for (std::string line; std::getline(lines, line);)
            text += (line.starts_with(field + " ") ? field + " " + value : line) + "\n";
        std::ofstream(kept() / KEPT_NOTE, std::ios::trunc) << text;
    }
    void replace_with_a_copy(const fs::path& folder) const {
        const fs::path copy = m_root / "copy";
        ASSERT_EQ(std::system(("cp -a " + quoted(folder) + " " + quoted(copy)).c_str()), 0);
        fs::remove_all(folder);
        fs::rename(copy, folder);
    }
    // How the pkexec stand-in was last run.
    std::string last_pkexec_call() const {
        std::istringstream lines(read_file(m_root / "pkexec.calls"));
        std::string line, last;
        while (std::getline(lines, line))
            last = line;
        return last;
    }

    fs::path m_root;
    std::string m_program;
    std::string m_signature;
};

// A tree without the kept folder's note, whose text changes with every update.
std::map<std::string, std::string> without_note(std::map<std::string, std::string> tree) {
    tree.erase(std::string(KEPT_NOTE));
    return tree;
}

// The installed folder's owners the authorised tests try: root's, and a user's other than the
// one who asks for the update.
struct Owner {
    uid_t uid;
    gid_t gid;
};
constexpr Owner INSTALLED_FOLDER_OWNERS[] = {{0, 0}, {4242, 4243}};

TEST_F(AuthorisedInstall, TheNewFolderIsOwnedAsTheInstalledFolderWasAndNothingIsLeft) {
    for (const auto& row : INSTALLED_FOLDER_OWNERS) {
        SCOPED_TRACE(row.uid);
        reset(row.uid, row.gid);
        ASSERT_EQ(install_as_user(temp()), 0) << install_as_user_command(temp());
        EXPECT_EQ(owned_tree(installed()), expected_new(row.uid, row.gid));
        EXPECT_EQ(names_in(opt()), std::vector<std::string>{"Pellwick"});
        EXPECT_TRUE(names_in(temp()).empty());
    }
}

// The staged program is started as the user who asked, never as root, with no display and a home
// of its own; one that does not pass is refused and nothing of it stays.
TEST_F(AuthorisedInstall, TheStagedProgramMustPassItsStartCheckRunAsTheUser) {
    ASSERT_EQ(install_as_user(temp()), 0);
    EXPECT_EQ(read_file(checked() / "uid"), std::to_string(USER) + "\n");
    EXPECT_EQ(read_file(checked() / "groups"), "65534\n"); // a uid the user database lacks
    EXPECT_TRUE(
        read_file(checked() / "environment").starts_with("no display /tmp/pellwick-swap-check-"))
        << read_file(checked() / "environment");
    // Its home goes with it.
    std::string home =
        read_file(checked() / "environment").substr(std::string("no display ").size());
    home.pop_back();
    EXPECT_FALSE(fs::exists(home)) << home;
    // Root asking runs the check as the overflow user.
    reset(0, 0);
    for (const char* name : {"uid", "groups", "environment"})
        fs::remove(checked() / name);
    const fs::path input = m_root / "input";
    std::ofstream(input, std::ios::binary) << std::to_string(m_signature.size()) << "\n"
                                           << m_signature << read_file(package());
    ASSERT_EQ(std::system((quoted(pkexec()) + " " + quoted(helper()) + " install " + NEWER + " < " +
                           quoted(input) + " >/dev/null 2>&1")
                              .c_str()),
              0);
    EXPECT_EQ(read_file(checked() / "uid"), "65534\n");

    struct Row {
        const char* what;
        std::string program;
    } rows[] = {
        {"a program that exits at once", "#!/bin/sh\nexit 1\n"},
        {"a program whose check names another version", stand_in_program("99.0.1")},
        // It would pass only if the check ran as root.
        {"a program that starts only as root",
         "#!/bin/sh\n[ \"$(id -u)\" = 0 ] || exit 1\necho \"version " + NEWER + "\"\n"},
    };
    for (const auto& owner : INSTALLED_FOLDER_OWNERS) {
        for (const auto& row : rows) {
            SCOPED_TRACE(std::string(row.what) + " in a folder of uid " +
                         std::to_string(owner.uid));
            reset(owner.uid, owner.gid);
            const auto before = owned_tree(installed());
            write_bytes(package(), make_package(next_version_entries(row.program)));
            m_signature = sign(package(), NEWER);
            EXPECT_NE(install_as_user(temp()), 0);
            EXPECT_EQ(owned_tree(installed()), before);
            EXPECT_EQ(names_in(opt()), std::vector<std::string>{"Pellwick"});
            EXPECT_TRUE(names_in(temp()).empty());
        }
    }
}

TEST_F(AuthorisedInstall, TheHelperActsOnlyOnItsOwnFolderWithAPackageItVerified) {
    const auto before = owned_tree(installed());
    // A victim folder and a file of root's, and a folder the user made.
    write_folder(m_root / "victim", {{"important", "keep"}});
    write_folder(m_root / "fresh", {});
    ASSERT_EQ(::chown((m_root / "fresh").c_str(), USER, USER), 0);
    const auto victim = owned_tree(m_root / "victim");
    fs::path other_key = m_root / "other";
    fs::create_directories(other_key);
    ASSERT_EQ(run_program({MINISIGN_PATH, "-G", "-W", "-p", (other_key / "key.pub").string(), "-s",
                           (other_key / "key.sec").string()}),
              0);
    fs::path tampered = m_root / "tampered.tar.gz";
    auto entries = next_version_entries(m_program);
    entries[1].data = "changed after signing";
    write_bytes(tampered, make_package(entries));
    fs::path copied = m_root / "elsewhere";
    write_folder(copied, {{"pellwick", "x"}});
    fs::copy_file(PELLWICK_SWAP_HELPER, copied / "pellwick-swap");

    int inputs = 0;
    auto input_for = [&](const std::string& signature, const fs::path& bytes) {
        fs::path input = m_root / ("input-" + std::to_string(++inputs));
        std::ofstream(input, std::ios::binary) << std::to_string(signature.size()) << "\n"
                                               << signature << read_file(bytes);
        return input;
    };
    struct Row {
        const char* what;
        std::string command;
    } rows[] = {
        {"paths to swap, as the helper once took",
         quoted(helper()) + " " + quoted(m_root / "fresh") + " " + quoted(m_root / "victim") + " " +
             quoted(m_root / "backup")},
        {"a package signed by another key",
         quoted(helper()) + " install " + NEWER + " < " +
             quoted(
                 input_for(sign(package(), NEWER, (other_key / "key.sec").string()), package()))},
        {"a package changed after it was signed",
         quoted(helper()) + " install " + NEWER + " < " + quoted(input_for(m_signature, tampered))},
        {"an older version", quoted(helper()) + " install 0.0.1 < " +
                                 quoted(input_for(sign(package(), "0.0.1"), package()))},
        {"a version the signature does not name",
         quoted(helper()) + " install 99.0.1 < " + quoted(input_for(m_signature, package()))},
        // polkit tells the helper's actions apart by the command, which must come first.
        {"the version without its command, as the helper once took",
         quoted(helper()) + " " + NEWER + " < " + quoted(input_for(m_signature, package()))},
        {"a helper outside an installed folder", quoted(copied / "pellwick-swap") + " install " +
                                                     NEWER + " < " +
                                                     quoted(input_for(m_signature, package()))},
        {"no input", quoted(helper()) + " install " + NEWER + " < /dev/null"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        std::string command = "PKEXEC_UID=12345 " + row.command + " >/dev/null 2>&1";
        int status = std::system(command.c_str());
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << command;
        EXPECT_EQ(owned_tree(installed()), before);
        EXPECT_EQ(owned_tree(m_root / "victim"), victim);
        EXPECT_EQ(names_in(opt()), std::vector<std::string>{"Pellwick"});
        EXPECT_EQ(names_in(copied), (std::vector<std::string>{"pellwick", "pellwick-swap"}));
    }
    // Without pkexec's word on who asked, nothing is done either.
    int status = std::system((quoted(helper()) + " install " + NEWER + " < " +
                              quoted(input_for(m_signature, package())) + " >/dev/null 2>&1")
                                 .c_str());
    EXPECT_NE(WEXITSTATUS(status), 0);
    EXPECT_EQ(owned_tree(installed()), before);
    // The same input through the stand-in installs.
    status = std::system((quoted(pkexec()) + " " + quoted(helper()) + " install " + NEWER + " < " +
                          quoted(input_for(m_signature, package())) + " >/dev/null 2>&1")
                             .c_str());
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(owned_tree(installed()), expected_new(0, 0));
}

TEST_F(AuthorisedInstall, WorksWithATmpfsTmpAndAParentTheUserCannotWriteTo) {
    if (::system("unshare -m true 2>/dev/null") != 0)
        GTEST_SKIP() << "no private mount namespaces here";
    // /tmp on a volume of its own, in a mount namespace of the test's: the user's temporary
    // folder is on another volume and the installed folder's parent is root's.
    std::string command = "unshare -m sh -c 'mount --make-rprivate / && "
                          "mount -t tmpfs -o size=64m tmpfs /tmp && exec \"$0\" \"$@\"' " +
                          install_as_user_command("/tmp") + " 2>/dev/null";
    int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(owned_tree(installed()), expected_new(0, 0));
    EXPECT_EQ(names_in(opt()), std::vector<std::string>{"Pellwick"});
}

TEST_F(AuthorisedInstall, AVolumeWithoutTheSpaceIsNotFilled) {
    // A 2 MiB volume and a package that unpacks to 3 MiB that no compression shrinks.
    std::string noise(3 << 20, '\0');
    std::mt19937 random(7);
    for (auto& c : noise)
        c = char(random());
    auto big = make_package({dir("P"), file("P/pellwick", "x", 0755), file("P/noise", noise)});
    pid_t pid = ::fork();
    if (pid == 0) {
        fs::path small = m_root / "small";
        fs::create_directories(small);
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=2m") != 0)
            ::_exit(10);
        write_folder(small / "Pellwick", numbered_files("old", 5));
        const auto before = folder_manifest(small / "Pellwick");
        InstallOptions options;
        options.program = "pellwick";
        options.temp_dir = small;
        auto status = install_package({big.data(), big.size()}, small / "Pellwick", options);
        if (status)
            ::_exit(11);
        if (status.error().message.find("not enough free space") == std::string::npos)
            ::_exit(12);
        if (folder_manifest(small / "Pellwick") != before ||
            names_in(small) != std::vector<std::string>{"Pellwick"})
            ::_exit(13);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The waiting old process's roll-back, as the user: through pkexec when the folder is not theirs.
int roll_back_as_user(const KeptFolder& kept, const fs::path& support, const fs::path& pkexec) {
    pid_t pid = ::fork();
    if (pid == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setresgid(USER, USER, USER) != 0 ||
            ::setresuid(USER, USER, USER) != 0)
            ::_exit(10);
        auto back = roll_back(kept, support, pkexec);
        if (!back)
            std::fprintf(stderr, "%s\n", back.error().message.c_str());
        ::_exit(back ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(AuthorisedInstall, KeepsTheReplacedFolderAsItWasAndARollBackPutsItBack) {
    const fs::path support = m_root / "support";
    fs::create_directories(support);
    ASSERT_EQ(::chown(support.c_str(), USER, USER), 0);
    for (const auto& row : INSTALLED_FOLDER_OWNERS) {
        SCOPED_TRACE(row.uid);
        reset(row.uid, row.gid);
        const auto old_tree = owned_tree(installed());
        const auto before = Clock::now();
        ASSERT_EQ(install_as_user(temp(), true), 0) << install_as_user_command(temp()) << " keep";
        EXPECT_EQ(owned_tree(installed()), expected_new(row.uid, row.gid));
        // As it was, with root's note of the update in it: the version, the installed folder
        // that replaced it and the kept folder itself, and when.
        auto kept_tree = owned_tree(kept());
        EXPECT_EQ(without_note(kept_tree), old_tree);
        EXPECT_TRUE(kept_tree[std::string(KEPT_NOTE)].starts_with(std::to_string(S_IFREG | 0644) +
                                                                  " 0:0 "));
        struct stat installed_st, kept_st;
        ASSERT_EQ(::stat(installed().c_str(), &installed_st), 0);
        ASSERT_EQ(::stat(kept().c_str(), &kept_st), 0);
        const std::string note = read_file(kept() / KEPT_NOTE);
        const std::string named = "version " + NEWER + "\ndevice " +
                                  std::to_string(installed_st.st_dev) + "\ninstalled " +
                                  std::to_string(installed_st.st_ino) + "\nkept " +
                                  std::to_string(kept_st.st_ino) + "\ntime ";
        ASSERT_TRUE(note.starts_with(named)) << note;
        const auto written =
            std::chrono::sys_seconds(std::chrono::seconds(std::stoll(note.substr(named.size()))));
        EXPECT_LE(std::chrono::abs(std::chrono::system_clock::now() - written),
                  std::chrono::seconds(5) + (Clock::now() - before));
        EXPECT_TRUE(names_in(temp()).empty());

        // The new version did not start: the old process puts its own folder back.
        ASSERT_EQ(roll_back_as_user({installed(), kept(), NEWER, "0.1.0"}, support, pkexec()), 0);
        EXPECT_EQ(owned_tree(installed()), old_tree);
        EXPECT_EQ(names_in(opt()), std::vector<std::string>{"Pellwick"});
        EXPECT_TRUE(was_rolled_back(support, NEWER));
    }
}

// A kept folder that outlived its update (one only the helper may remove) goes at the next
// authorised update, which keeps the folder it replaces instead; anything else at that place
// stays, and then nothing is kept.
TEST_F(AuthorisedInstall, AStaleKeptFolderOfTheProgramsGoesAtTheNextUpdateAndAnythingElseStays) {
    struct Row {
        const char* what;
        bool marked;
        bool replaced;
        bool noted;
    } rows[] = {{"a kept folder of the program's", true, true, false},
                {"a kept folder a refused settle left, with its note", true, true, true},
                {"a folder that is not the program's", false, false, false}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        reset(0, 0);
        const auto old_tree = owned_tree(installed());
        ASSERT_EQ(std::system(("cp -a " + quoted(installed()) + " " + quoted(kept())).c_str()), 0);
        std::ofstream(kept() / "stale") << "an earlier version";
        if (!row.marked)
            fs::remove(kept() / FOLDER_MARKER);
        if (row.noted)
            std::ofstream(kept() / KEPT_NOTE) << "version 0.0.9\n";
        const auto stale_tree = owned_tree(kept());
        ASSERT_EQ(install_as_user(temp(), true), 0);
        EXPECT_EQ(owned_tree(installed()), expected_new(0, 0));
        if (row.replaced)
            EXPECT_EQ(without_note(owned_tree(kept())), old_tree);
        else
            EXPECT_EQ(owned_tree(kept()), stale_tree);
        EXPECT_EQ(names_in(opt()),
                  (std::vector<std::string>{"Pellwick", "Pellwick (previous version)"}));
    }
}

// Run as root from a folder of its own making, after a real authorised update that kept the
// previous folder: only that kept folder, beside the installed folder that replaced it, owned
// alike, with root's note naming a newer version, put back while the roll-back is due, and only
// for a user pkexec named. Anything else changes nothing.
TEST_F(AuthorisedInstall, TheHelperRestoresOnlyTheKeptFolderOfTheUpdateItUndoes) {
    use_a_package_with_the_real_helper();
    struct Row {
        const char* what;
        std::function<void()> spoil;
        std::string environment;
        bool from_kept;
        bool restores;
    };
    const std::string asked = "PKEXEC_UID=12345";
    const fs::path note = kept() / KEPT_NOTE;
    const std::vector<Row> rows = {
        {"the kept folder of the update", {}, asked, true, true},
        {"run from the installed folder", {}, asked, false, false},
        {"not run through pkexec", {}, "", true, false},
        {"the installed folder has no marker", [&] { fs::remove(installed() / FOLDER_MARKER); },
         asked, true, false},
        {"the kept folder has no marker", [&] { fs::remove(kept() / FOLDER_MARKER); }, asked, true,
         false},
        {"the kept folder is the user's",
         [&] { ASSERT_EQ(::chown(kept().c_str(), USER, USER), 0); }, asked, true, false},
        {"no note", [&] { fs::remove(note); }, asked, true, false},
        {"a note the user wrote", [&] { ASSERT_EQ(::lchown(note.c_str(), USER, USER), 0); }, asked,
         true, false},
        {"a note others may change", [&] { fs::permissions(note, fs::perms(0666)); }, asked, true,
         false},
        {"a link to root's note",
         [&] {
             fs::rename(note, m_root / "note");
             fs::create_symlink(m_root / "note", note);
         },
         asked, true, false},
        {"a note with a second name", [&] { fs::create_hard_link(note, m_root / "note"); }, asked,
         true, false},
        {"a note that is no note", [&] { rewrite_note("kept", "many"); }, asked, true, false},
        // The kept helper is of the build's version: a note naming it, or one below it, makes the
        // kept folder no older than the installed one.
        {"a kept folder of the installed version",
         [&] { rewrite_note("version", std::string(build_settings::VERSION)); }, asked, true,
         false},
        {"a kept folder newer than the installed one", [&] { rewrite_note("version", "0.0.1"); },
         asked, true, false},
        {"an update 31 days ago",
         [&] { rewrite_note("time", std::to_string(std::time(nullptr) - 31 * 86400)); }, asked,
         true, false},
        {"an update 29 days ago",
         [&] { rewrite_note("time", std::to_string(std::time(nullptr) - 29 * 86400)); }, asked,
         true, true},
        {"the installed folder replaced since", [&] { replace_with_a_copy(installed()); }, asked,
         true, false},
        {"the kept folder replaced since", [&] { replace_with_a_copy(kept()); }, asked, true,
         false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        install_keeping();
        if (row.spoil)
            row.spoil();
        const auto kept_tree = owned_tree(kept());
        const auto before = owned_tree(opt());
        fs::path run_helper = (row.from_kept ? kept() : installed()) / "pellwick-swap";
        int status = std::system(
            ("env -i " + row.environment + " " + quoted(run_helper) + " restore >/dev/null 2>&1")
                .c_str());
        if (row.restores) {
            EXPECT_EQ(status, 0);
            // Its note is spent.
            EXPECT_EQ(owned_tree(installed()), without_note(kept_tree));
            EXPECT_EQ(names_in(opt()), std::vector<std::string>{"Pellwick"});
        } else {
            EXPECT_NE(status, 0);
            EXPECT_EQ(owned_tree(opt()), before);
        }
        fs::remove_all(m_root / "note");
    }
}

// Once the new version has proven itself, the user's process has the installed folder's helper
// remove the kept folder of root's: no password, and nothing that would ask for one.
TEST_F(AuthorisedInstall, SettlingRemovesTheKeptFolderWithoutAPromptAndARefusalChangesNothing) {
    use_a_package_with_the_real_helper();
    install_keeping();
    const auto new_tree = owned_tree(installed());
    auto settle_as_user = [&](const fs::path& pkexec) {
        return run_as_user_killed_after(Clock::duration::max(), [&] {
            auto settled = authorised_settle(kept(), pkexec);
            if (!settled)
                std::fprintf(stderr, "%s\n", settled.error().message.c_str());
            return bool(settled);
        });
    };
    // A pkexec that refuses (no agent, an inactive session): nothing changes, and the next
    // authorised update removes the folder (AStaleKeptFolderOfTheProgramsGoesAtTheNextUpdate...).
    const fs::path refusing = m_root / "refusing-pkexec";
    std::ofstream(refusing) << "#!/bin/sh\necho 'Not authorized' >&2\nexit 126\n";
    fs::permissions(refusing, fs::perms(0755));
    const auto before = owned_tree(opt());
    pid_t pid = ::fork();
    if (pid == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setresgid(USER, USER, USER) != 0 ||
            ::setresuid(USER, USER, USER) != 0)
            ::_exit(10);
        ::_exit(authorised_settle(kept(), refusing) ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(owned_tree(opt()), before);

    settle_as_user(pkexec());
    EXPECT_EQ(last_pkexec_call(), "--disable-internal-agent " + helper().string() + " settle");
    EXPECT_EQ(owned_tree(installed()), new_tree);
    EXPECT_EQ(names_in(opt()), std::vector<std::string>{"Pellwick"});
    // With nothing kept there is nothing to do.
    settle_as_user(pkexec());
    EXPECT_EQ(owned_tree(installed()), new_tree);
}

// Run as root: settle removes only the kept folder beside the installed one that its note names,
// with the checks restore makes but for the version and the time, and follows no link.
TEST_F(AuthorisedInstall, SettleRemovesOnlyTheKeptFolderBesideItsInstalledFolder) {
    use_a_package_with_the_real_helper();
    struct Row {
        const char* what;
        std::function<void()> spoil;
        std::string environment;
        bool from_installed;
        bool removes;
    };
    const std::string asked = "PKEXEC_UID=12345";
    const fs::path note = kept() / KEPT_NOTE;
    const fs::path elsewhere = m_root / "elsewhere";
    const std::vector<Row> rows = {
        {"the kept folder of the update", {}, asked, true, true},
        {"an update long ago", [&] { rewrite_note("time", "0"); }, asked, true, true},
        {"run from the kept folder", {}, asked, false, false},
        {"not run through pkexec", {}, "", true, false},
        {"the kept folder has no marker", [&] { fs::remove(kept() / FOLDER_MARKER); }, asked, true,
         false},
        {"the kept folder is the user's",
         [&] { ASSERT_EQ(::chown(kept().c_str(), USER, USER), 0); }, asked, true, false},
        {"no note", [&] { fs::remove(note); }, asked, true, false},
        {"a note the user wrote", [&] { ASSERT_EQ(::lchown(note.c_str(), USER, USER), 0); }, asked,
         true, false},
        {"the installed folder replaced since", [&] { replace_with_a_copy(installed()); }, asked,
         true, false},
        {"a link to the kept folder",
         [&] {
             fs::rename(kept(), elsewhere);
             fs::create_directory_symlink(elsewhere, kept());
         },
         asked, true, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        install_keeping();
        if (row.spoil)
            row.spoil();
        const auto installed_tree = owned_tree(installed());
        const auto before = owned_tree(opt());
        const auto elsewhere_tree = owned_tree(elsewhere);
        fs::path run_helper = (row.from_installed ? installed() : kept()) / "pellwick-swap";
        int status = std::system(
            ("env -i " + row.environment + " " + quoted(run_helper) + " settle >/dev/null 2>&1")
                .c_str());
        if (row.removes) {
            EXPECT_EQ(status, 0);
            EXPECT_EQ(owned_tree(installed()), installed_tree);
            EXPECT_EQ(names_in(opt()), std::vector<std::string>{"Pellwick"});
        } else {
            EXPECT_EQ(owned_tree(opt()), before);
            EXPECT_EQ(owned_tree(elsewhere), elsewhere_tree);
        }
        fs::remove_all(elsewhere);
    }
}

// Kills of the roll-back over the authorised path: the user's process, the stand-in and the kept
// folder's helper running as root, all killed at once at a random point.
TEST_F(AuthorisedInstall, AKilledRollBackLeavesAWholeFolderAndNoHalfKeptOne) {
    const fs::path support = m_root / "support";
    fs::create_directories(support);
    ASSERT_EQ(::chown(support.c_str(), USER, USER), 0);
    reset(0, 0);
    const auto old_tree = owned_tree(installed());
    // Every try starts from a real update: the kept folder's note names the folders it made.
    auto updated = [&] { install_keeping(); };
    updated();
    const auto new_tree = owned_tree(installed());
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    struct Unset {
        ~Unset() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
    } unset;
    const KeptFolder record{installed(), kept(), NEWER, "0.1.0"};
    auto run = [&](Clock::duration delay) {
        return run_as_user_killed_after(delay,
                                        [&] { return bool(roll_back(record, support, pkexec())); });
    };
    Clock::duration longest{};
    for (int i = 0; i < 3; ++i) {
        updated();
        longest = std::max(longest, run(Clock::duration::max()));
        ASSERT_EQ(owned_tree(installed()), old_tree);
    }
    std::mt19937 random(20261220);
    double bound = double(std::chrono::duration_cast<std::chrono::microseconds>(longest).count());
    int old_seen = 0, new_seen = 0;
    for (int kill = 0; kill < 60; ++kill) {
        updated();
        std::uniform_real_distribution<double> spread(0, bound);
        run(std::chrono::microseconds(long(spread(random))));
        auto now = owned_tree(installed());
        if (now == new_tree) {
            // Not put back yet: the kept folder is whole for the next try.
            ++new_seen;
            bound *= 1.1;
            EXPECT_EQ(without_note(owned_tree(kept())), old_tree) << "kill " << kill;
            EXPECT_TRUE(fs::exists(kept() / KEPT_NOTE)) << "kill " << kill;
        } else if (without_note(now) == old_tree) {
            // Put back: what is left at the kept place is the whole failed version, or never
            // passes for a kept folder.
            ++old_seen;
            bound = std::max(bound * 0.9, 1.0);
            if (fs::exists(fs::symlink_status(kept() / FOLDER_MARKER))) {
                EXPECT_EQ(owned_tree(kept()), new_tree) << "kill " << kill;
            }
        } else {
            FAIL() << "kill " << kill << ": the installed path holds neither folder whole ("
                   << now.size() << " entries)";
        }
    }
    EXPECT_GT(old_seen, 0);
    EXPECT_GT(new_seen, 0);
}

// Kills of the settling: the user's process, the stand-in and the installed folder's helper
// running as root, all killed at once at a random point. The installed folder stays whole, the
// kept place holds the kept folder whole or nothing, and the next run sweeps what was cut short.
TEST_F(AuthorisedInstall, AKilledSettleLeavesTheKeptFolderWholeOrGone) {
    use_a_package_with_the_real_helper();
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    struct Unset {
        ~Unset() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
    } unset;
    auto run = [&](Clock::duration delay) {
        return run_as_user_killed_after(delay,
                                        [&] { return bool(authorised_settle(kept(), pkexec())); });
    };
    install_keeping();
    const auto new_tree = owned_tree(installed());
    Clock::duration longest{};
    for (int i = 0; i < 3; ++i) {
        install_keeping();
        longest = std::max(longest, run(Clock::duration::max()));
        ASSERT_FALSE(fs::exists(fs::symlink_status(kept())));
    }
    std::mt19937 random(20270103);
    double bound = double(std::chrono::duration_cast<std::chrono::microseconds>(longest).count());
    int kept_seen = 0, gone_seen = 0;
    for (int kill = 0; kill < 60; ++kill) {
        install_keeping();
        const auto kept_tree = owned_tree(kept());
        std::uniform_real_distribution<double> spread(0, bound);
        run(std::chrono::microseconds(long(spread(random))));
        ASSERT_EQ(owned_tree(installed()), new_tree) << "kill " << kill;
        if (fs::exists(fs::symlink_status(kept()))) {
            ++kept_seen;
            bound *= 1.1;
            EXPECT_EQ(owned_tree(kept()), kept_tree) << "kill " << kill;
        } else {
            ++gone_seen;
            bound = std::max(bound * 0.9, 1.0);
        }
    }
    EXPECT_GT(kept_seen, 0);
    EXPECT_GT(gone_seen, 0);
    // The next settling, like the next update, removes what the killed ones left.
    install_keeping();
    run(Clock::duration::max());
    EXPECT_EQ(names_in(opt()), std::vector<std::string>{"Pellwick"});
}

// Kills of an authorised update that keeps the folder it replaces, over a stale kept folder of an
// earlier update: the installed path holds either version whole, and the kept place the stale
// folder whole, the replaced one whole with its note, or nothing; never a half-removed folder.
TEST_F(AuthorisedInstall, AKilledKeepingUpdateLeavesEveryFolderWholeAndTheNextRunSweeps) {
    InstallOptions options;
    options.program = "pellwick";
    options.temp_dir = temp();
    options.pkexec = pkexec();
    options.swap_helper = helper();
    options.signature = m_signature;
    options.version = NEWER;
    options.keep_replaced_at = kept();
    const std::vector<std::byte> bytes = make_package(next_version_entries(m_program));
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    struct Unset {
        ~Unset() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
    } unset;
    auto run = [&](Clock::duration delay) {
        return run_as_user_killed_after(delay, [&] {
            return bool(install_package({bytes.data(), bytes.size()}, installed(), options));
        });
    };
    reset(0, 0);
    const auto old_tree = owned_tree(installed());
    auto with_a_stale_kept_folder = [&] {
        reset(0, 0);
        ASSERT_EQ(std::system(("cp -a " + quoted(installed()) + " " + quoted(kept())).c_str()), 0);
        std::ofstream(kept() / "stale") << "an earlier version";
        std::ofstream(kept() / KEPT_NOTE) << "version 0.0.9\n";
    };
    with_a_stale_kept_folder();
    const auto stale_tree = owned_tree(kept());
    Clock::duration longest{};
    for (int i = 0; i < 3; ++i) {
        with_a_stale_kept_folder();
        longest = std::max(longest, run(Clock::duration::max()));
    }
    const auto new_tree = owned_tree(installed());
    ASSERT_EQ(without_note(owned_tree(kept())), old_tree);

    std::mt19937 random(20270104);
    double bound = double(std::chrono::duration_cast<std::chrono::microseconds>(longest).count());
    int old_seen = 0, new_seen = 0;
    for (int kill = 0; kill < 100; ++kill) {
        with_a_stale_kept_folder();
        std::uniform_real_distribution<double> spread(0, bound);
        run(std::chrono::microseconds(long(spread(random))));
        const auto now = owned_tree(installed());
        const bool kept_there = fs::exists(fs::symlink_status(kept()));
        const auto kept_now = owned_tree(kept());
        if (now == old_tree) {
            ++old_seen;
            bound *= 1.1;
            EXPECT_EQ(kept_now, stale_tree) << "kill " << kill;
        } else if (now == new_tree) {
            ++new_seen;
            bound = std::max(bound * 0.9, 1.0);
            if (kept_there && kept_now != stale_tree) {
                EXPECT_EQ(without_note(kept_now), old_tree) << "kill " << kill;
                EXPECT_TRUE(kept_now.contains(std::string(KEPT_NOTE))) << "kill " << kill;
            }
        } else {
            FAIL() << "kill " << kill << ": the installed path holds neither folder whole ("
                   << now.size() << " entries)";
        }
    }
    EXPECT_GT(old_seen, 0);
    EXPECT_GT(new_seen, 0);
    // The next update removes what the killed ones left, and keeps the folder it replaces.
    with_a_stale_kept_folder();
    run(Clock::duration::max());
    EXPECT_EQ(owned_tree(installed()), new_tree);
    EXPECT_EQ(without_note(owned_tree(kept())), old_tree);
    EXPECT_EQ(names_in(opt()),
              (std::vector<std::string>{"Pellwick", "Pellwick (previous version)"}));
    EXPECT_TRUE(names_in(temp()).empty());
}

// The kills of the swap test, now over the authorised path: the user's installation, the
// stand-in and the helper running as root, all killed at once at a random point.
TEST_F(AuthorisedInstall, KilledAtAnyPointTheFolderIsWholeAndRootsAndTheNextRunSweeps) {
    auto files = numbered_files("new", 40);
    files["pellwick"] = stand_in_program(NEWER);
    std::vector<std::byte> bytes = make_package("Pellwick", files);
    write_bytes(package(), bytes);
    m_signature = sign(package(), NEWER);
    InstallOptions options;
    options.program = "pellwick";
    options.temp_dir = temp();
    options.pkexec = pkexec();
    options.swap_helper = helper();
    options.signature = m_signature;
    options.version = NEWER;
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    struct Unset {
        ~Unset() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
    } unset;
    auto run = [&](Clock::duration delay) {
        return run_as_user_killed_after(delay, [&] {
            return bool(install_package({bytes.data(), bytes.size()}, installed(), options));
        });
    };
    auto all_roots = [](const std::map<std::string, std::string>& tree) {
        for (auto& [path, text] : tree)
            if (text.find(" 0:0") == std::string::npos)
                return false;
        return true;
    };
    reset(0, 0);
    const auto old_tree = owned_tree(installed());
    Clock::duration longest{};
    for (int i = 0; i < 3; ++i) {
        reset(0, 0);
        longest = std::max(longest, run(Clock::duration::max()));
    }
    const auto new_tree = owned_tree(installed());
    ASSERT_NE(new_tree, old_tree);
    ASSERT_TRUE(all_roots(new_tree));

    std::mt19937 random(20261219);
    double bound = double(std::chrono::duration_cast<std::chrono::microseconds>(longest).count());
    int old_seen = 0, new_seen = 0;
    for (int kill = 0; kill < 200; ++kill) {
        // Whatever the kills left beside the folder stays for the sweep.
        reset(0, 0);
        std::uniform_real_distribution<double> spread(0, bound);
        run(std::chrono::microseconds(long(spread(random))));
        auto now = owned_tree(installed());
        if (now == old_tree) {
            ++old_seen;
            bound *= 1.1;
        } else if (now == new_tree) {
            ++new_seen;
            bound = std::max(bound * 0.9, 1.0);
        } else {
            FAIL() << "kill " << kill << ": the installed path holds neither folder whole ("
                   << now.size() << " entries)";
        }
    }
    EXPECT_GT(old_seen, 0);
    EXPECT_GT(new_seen, 0);
    // The next installation removes what the killed ones left, the user's and root's.
    reset(0, 0);
    run(Clock::duration::max());
    EXPECT_EQ(owned_tree(installed()), new_tree);
    EXPECT_EQ(names_in(opt()), std::vector<std::string>{"Pellwick"});
    EXPECT_TRUE(names_in(temp()).empty());
}

} // namespace
} // namespace pellwick::updates
