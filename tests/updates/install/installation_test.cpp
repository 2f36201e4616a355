/*
 * Exercises the updater's replacement of an installed application folder, from unpacking a package
 * through exchanging the folders to recovering when a step fails. The fixture gives each test a
 * private tree holding an installed copy, a temporary folder, a home folder and a sentinel area,
 * and records manifests to compare with afterwards. Packages are built in memory and handed to the
 * installer with options whose swap and move hooks let a test force a chosen error code. Further
 * tests cover the pure helpers, the elevated swap command run in a real shell, and the helper's
 * input format.
 */
#include "support/temp_dir.h"
#include "updates/folder/admin_swap.h"
#include "updates/folder/admin_swap_macos.h"
#include "updates/folder/installed_folder.h"
#include "updates/install/archive.h"
#include "updates/install/installation.h"
#include "updates/package_builder.h"

#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pellwick::updates {
namespace {

namespace fs = std::filesystem;
using namespace pellwick::testing;
using Kind = PackageEntry::Kind;

// The marker entry is what makes this folder replaceable: a folder whose marker is absent,
// foreign, a link or a directory is refused, so dropping it would make the successful
// installations below fail.
const std::map<std::string, std::string> OLD_FILES = {{"pellwick", "old program"},
                                                      {"lib/libweb.so", "old library"},
                                                      {"share/old-only.txt", "gone"},
                                                      {".pellwick-folder", folder_marker_text()}};
// Holds no marker on purpose. The one found after an installation is therefore put there by the
// installer, not carried in by the package.
const std::map<std::string, std::string> NEW_FILES = {
    {"pellwick", "new program"}, {"lib/libweb.so", "new library"}, {"share/new.txt", "new"}};

// Returns a view, not a copy, so the vector has to stay alive and unresized while the span is in
// use. The tests keep the package in a local for that reason.
std::span<const std::byte> bytes(const std::vector<std::byte>& v) {
    return {v.data(), v.size()};
}

// root/apps/Pellwick is the installed folder, root/tmp the user's temporary folder, root/outside
// what a hostile package must not reach, root/home the home folder.
class InstallTest : public ::testing::Test {
protected:
    // The manifests must be taken after the folders are written, since they are the baseline that
    // expect_untouched compares with. Pointing home_dir into the private tree keeps the fallback
    // that puts an old version in the home folder away from the real one.
    void SetUp() override {
        write_folder(installed(), OLD_FILES);
        fs::create_directories(root() / "tmp");
        fs::create_directories(root() / "home");
        write_folder(root() / "outside", {{"sentinel", "keep"}});
        m_old = folder_manifest(installed());
        m_outside = folder_manifest(root() / "outside");
        options.temp_dir = root() / "tmp";
        options.home_dir = root() / "home";
    }

    const fs::path& root() const { return m_root.path(); }
    fs::path installed() const { return root() / "apps" / "Pellwick"; }

    // Nothing changed: the old folder in place, nothing outside, no temporary folder left.
    void expect_untouched() {
        EXPECT_EQ(folder_manifest(installed()), m_old);
        EXPECT_EQ(folder_manifest(root() / "outside"), m_outside);
        // The parent is listed as well as the folder itself, because the installer may work in the
        // parent or set an old version down beside the installed folder; either would leave a
        // second name here.
        EXPECT_EQ(names_in(root() / "apps"), std::vector<std::string>{"Pellwick"});
        EXPECT_TRUE(names_in(root() / "tmp").empty());
        EXPECT_TRUE(names_in(root() / "home").empty());
    }
    // Fits packages with the contents of NEW_FILES alone. The absence of share/old-only.txt shows
    // that the folder was replaced and not merged, as share/ exists in both versions.
    void expect_new_installed() {
        std::map<std::string, std::string> expected = NEW_FILES;
        EXPECT_EQ(read(installed() / "pellwick"), "new program");
        EXPECT_FALSE(fs::exists(installed() / "share/old-only.txt"));
        EXPECT_EQ(folder_manifest(installed()).size(), 6u); // 3 files, lib/, share/, the marker
        EXPECT_EQ(read(installed() / ".pellwick-folder"), folder_marker_text());
        EXPECT_TRUE(names_in(root() / "tmp").empty());
        EXPECT_EQ(names_in(root() / "apps"), std::vector<std::string>{"Pellwick"});
    }
    static std::string read(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    // Tests change these freely before installing. GoogleTest builds a new fixture object for each
    // test, so a hook or path set in one does not carry over to the next; within a test it stays
    // set between loop rows.
    InstallOptions options;
    std::map<std::string, std::string> m_old;
    std::map<std::string, std::string> m_outside;

private:
    TempDir m_root{"install-test"};
};

// The same path can give different answers under the two rules:
// /Applications/Pellwick.app/Contents/MacOS/Pellwick yields its own directory for Linux and the
// bundle two levels higher for macOS. Near misses such as MacOSX or MyContents must fall back to
// the plain parent directory.
TEST(InstalledFolder, FromTheExecutablePath) {
    using enum FolderRule;
    struct Row {
        FolderRule rule;
        const char* executable;
        const char* folder; // nullptr: fails
    } rows[] = {
        // A Linux application folder: the executable's own directory, whatever its path says.
        {Linux, "/opt/Pellwick/pellwick", "/opt/Pellwick"},
        {Linux, "/Applications/Pellwick.app/Contents/MacOS/Pellwick",
         "/Applications/Pellwick.app/Contents/MacOS"},
        {Linux, "/data/Contents/MacOS-old/Apps/Pellwick/pellwick",
         "/data/Contents/MacOS-old/Apps/Pellwick"},
        {Linux, "/pellwick", "/"},
        // A macOS bundle: from Contents/MacOS up to the bundle, on whole path components only.
        {MacOS, "/Applications/Pellwick.app/Contents/MacOS/Pellwick", "/Applications/Pellwick.app"},
        {MacOS, "/Users/a b/Pellwick.app/Contents/MacOS/Pellwick", "/Users/a b/Pellwick.app"},
        {MacOS, "/data/Contents/MacOS-old/Apps/Pellwick/pellwick",
         "/data/Contents/MacOS-old/Apps/Pellwick"},
        {MacOS, "/x/Contents/MacOSX/tool", "/x/Contents/MacOSX"},
        {MacOS, "/x/MyContents/MacOS/tool", "/x/MyContents/MacOS"},
        {MacOS, "/Contents/MacOS/Pellwick", "/"},
        // No parent to take.
        {Linux, "pellwick", nullptr},
        {Linux, "", nullptr},
        {MacOS, "Contents/MacOS/Pellwick", nullptr},
    };
    for (const auto& row : rows) {
        auto folder = installed_folder(row.executable, row.rule);
        if (!row.folder) {
            // A bare name has no parent, and for macOS the relative Contents/MacOS/Pellwick leaves
            // nothing once the two bundle components are taken off, so the result is a failure and
            // not an empty path.
            EXPECT_FALSE(folder) << row.executable;
        } else {
            ASSERT_TRUE(folder) << row.executable;
            EXPECT_EQ(folder->string(), row.folder);
        }
    }
}

// The last dot starts the extension, so pell.wick.app splits into pell.wick and .app. A leading
// dot does not count: .pellwick is a name without an extension and gets the suffix at its end.
TEST(PreviousVersionName, GoesBeforeTheExtension) {
    EXPECT_EQ(previous_version_name("Pellwick.app"), "Pellwick (previous version).app");
    EXPECT_EQ(previous_version_name("Pellwick"), "Pellwick (previous version)");
    EXPECT_EQ(previous_version_name("pell.wick.app"), "pell.wick (previous version).app");
    EXPECT_EQ(previous_version_name(".pellwick"), ".pellwick (previous version)");
}

// One package covers modes, times, ownership, symbolic links and a hard link. The links stay
// inside the folder, including lib/up, whose target ../lib leads back to lib itself, so they are
// accepted.
TEST_F(InstallTest, ReplacesTheFolderWithThePackage) {
    std::vector<PackageEntry> entries{
        dir("Pellwick"),
        file("Pellwick/pellwick", "new program", 0755),
        dir("Pellwick/lib", 0750),
        file("Pellwick/lib/libweb.so", "new library", 0600),
        symlink("Pellwick/lib/libweb.so.1", "libweb.so"),
        symlink("Pellwick/lib/up", "../lib"),
        hardlink("Pellwick/lib/libweb-copy.so", "Pellwick/lib/libweb.so"),
    };
    // Index 1 is the program file, so these lines depend on the order of the list above.
    entries[1].mtime = 1600000000;
    entries[1].uid = 4321; // never restored, even as root
    entries[1].gid = 4321;
    auto package = make_package(entries);

    auto status = install_package(bytes(package), installed(), options);
    ASSERT_TRUE(status) << status.error().message;

    struct stat st;
    // lstat looks at the entry itself, so a link standing in for the folder or a file would be
    // reported as a link and not as its target.
    ASSERT_EQ(::lstat(installed().c_str(), &st), 0);
    // The mask 07777 keeps the setuid, setgid and sticky bits next to the permissions, so a stray
    // special bit fails the comparison too.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    ASSERT_EQ(::lstat((installed() / "pellwick").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(st.st_mtime, 1600000000);
    EXPECT_EQ(st.st_uid, ::getuid());
    EXPECT_EQ(st.st_gid, ::getgid());
    ASSERT_EQ(::lstat((installed() / "lib").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    ASSERT_EQ(::lstat((installed() / "lib/libweb.so").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // Two names share the inode, libweb.so and libweb-copy.so. A hard link unpacked as a separate
    // copy would leave the count at 1.
    EXPECT_EQ(st.st_nlink, 2u);
    EXPECT_EQ(fs::read_symlink(installed() / "lib/libweb.so.1"), "libweb.so");
    EXPECT_EQ(read(installed() / "lib/libweb.so.1"), "new library");
    // Resolves lib/up to ../lib, counted from lib, and so reaches lib/libweb-copy.so. This checks
    // the directory link and the hard link in one read.
    EXPECT_EQ(read(installed() / "lib/up/libweb-copy.so"), "new library");
    EXPECT_FALSE(fs::exists(installed() / "share"));
    EXPECT_TRUE(names_in(root() / "tmp").empty());
    EXPECT_EQ(names_in(root() / "apps"), std::vector<std::string>{"Pellwick"});
}

// The package's first path component is dropped on unpacking: pellwick-0.3.0-linux-x86_64/pellwick
// ends up as pellwick directly inside the installed folder, which keeps its own name.
TEST_F(InstallTest, TheTopLevelNameOfThePackageDoesNotMatter) {
    auto package = make_package("pellwick-0.3.0-linux-x86_64", NEW_FILES);
    ASSERT_TRUE(install_package(bytes(package), installed(), options));
    expect_new_installed();
}

// In the linked-marker row the link's target holds the right text, so the refusal has to come from
// the marker being a link and not from what it says.
TEST_F(InstallTest, OnlyTheProgramsOwnFolderIsReplaced) {
    // A copied executable in a folder of the user's own: the folder's files must survive.
    struct Row {
        const char* what;
        std::function<void(const fs::path&)> make;
    } rows[] = {
        {"no marker", [](const fs::path&) {}},
        {"a marker of another program",
         [](const fs::path& f) { std::ofstream(f / ".pellwick-folder") << "org.example.other\n"; }},
        {"a marker that is a link",
         [&](const fs::path& f) {
             std::ofstream(root() / "marker") << folder_marker_text();
             fs::create_symlink(root() / "marker", f / ".pellwick-folder");
         }},
        {"a marker that is a folder",
         [](const fs::path& f) { fs::create_directory(f / ".pellwick-folder"); }},
    };
    auto package = make_package("Pellwick", NEW_FILES);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        fs::path bin = root() / "bin";
        // Without this a marker made by an earlier row would still be there for the next one, and
        // creating the new one could fail or test the wrong thing.
        fs::remove_all(bin);
        write_folder(bin, {{"my-script", "#!/bin/sh"}, {"notes.txt", "mine"}, {"pellwick", "x"}});
        row.make(bin);
        // Taken after the row has added its marker, so that the marker too must come through
        // unchanged.
        const auto before = folder_manifest(bin);
        EXPECT_FALSE(check_installed_folder(bin));
        auto status = install_package(bytes(package), bin, options);
        ASSERT_FALSE(status);
        EXPECT_NE(status.error().message.find("not the program's own installed folder"),
                  std::string::npos)
            << status.error().message;
        EXPECT_EQ(folder_manifest(bin), before);
        EXPECT_TRUE(names_in(root() / "tmp").empty());
    }
    // The counterpart to the refusals: the same check accepts a folder with a genuine marker, so
    // it does not simply reject everything.
    EXPECT_TRUE(check_installed_folder(installed()));
}

// Setting the program name turns on the check for an executable regular file of that name at the
// top of the package. Other tests leave the name at its default and can install packages that
// contain no program at all.
TEST_F(InstallTest, APackageThatIsNotThisProgramLeavesTheFolder) {
    options.program = "pellwick";
    struct Row {
        const char* what;
        std::vector<PackageEntry> entries;
    } rows[] = {
        {"a macOS bundle",
         {dir("Pellwick.app"), dir("Pellwick.app/Contents"), dir("Pellwick.app/Contents/MacOS"),
          file("Pellwick.app/Contents/MacOS/Pellwick", "mach-o", 0755)}},
        {"a program that is not executable", {dir("P"), file("P/pellwick", "x", 0644)}},
        {"a program that is a link",
         {dir("P"), file("P/real", "x", 0755), symlink("P/pellwick", "real")}},
        {"a program that is a folder", {dir("P"), dir("P/pellwick")}},
        {"a program replaced by a later entry",
         {dir("P"), file("P/pellwick", "x", 0755), symlink("P/pellwick", "other")}},
    };
    // In the last row a valid program is followed by a link of the same name. The verdict must
    // rest on what is there after unpacking has finished, not on the first entry that looked
    // right.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        auto package = make_package(row.entries);
        auto status = install_package(bytes(package), installed(), options);
        ASSERT_FALSE(status);
        EXPECT_NE(status.error().message.find("not a program for this system"), std::string::npos)
            << status.error().message;
        expect_untouched();
    }
    // Runs after the loop because it really replaces the folder, which would break
    // expect_untouched for the rows. It shows that the check lets a proper program through with
    // the same options.
    auto good = make_package({dir("P"), file("P/pellwick", "new program", 0755)});
    ASSERT_TRUE(install_package(bytes(good), installed(), options));
    EXPECT_EQ(read(installed() / "pellwick"), "new program");
}

// The write bits for group and others are cleared and the rest is kept: 0777 and 0775 become 0755,
// 0666 becomes 0644, and 0600 stays as it is. The installation succeeds, unlike with setuid or
// setgid bits, which cause a refusal.
TEST_F(InstallTest, NoEntryStaysWritableByOtherUsers) {
    auto package = make_package({dir("P", 0777), file("P/pellwick", "x", 0777), dir("P/lib", 0775),
                                 file("P/lib/data", "d", 0666), file("P/lib/mine", "m", 0600)});
    ASSERT_TRUE(install_package(bytes(package), installed(), options));
    // The empty path stands for the installed folder itself, whose mode comes from the package's
    // top-level entry.
    for (auto [path, mode] : std::vector<std::pair<std::string, unsigned>>{{"", 0755},
                                                                           {"pellwick", 0755},
                                                                           {"lib", 0755},
                                                                           {"lib/data", 0644},
                                                                           {"lib/mine", 0600}}) {
        struct stat st;
        ASSERT_EQ(::lstat((installed() / path).c_str(), &st), 0) << path;
        EXPECT_EQ(st.st_mode & 07777, mode) << path;
    }
}

TEST_F(InstallTest, AnUnpackingOverItsBoundsIsRefusedBeforeItFillsTheDisk) {
    // Tens of megabytes of zeros pack into a few hundred kilobytes.
    const size_t huge = size_t(unpack_limits(0).bytes) + 1;
    auto package = make_package(
        {dir("P"), file("P/pellwick", "x", 0755), file("P/zeros", std::string(huge, '\0'))});
    // Guards the premise of the test: the package has to be less than a thirty-second of its
    // unpacked size, or it would not show a small download growing large.
    ASSERT_LT(package.size() * 32, huge);
    auto status = install_package(bytes(package), installed(), options);
    ASSERT_FALSE(status);
    EXPECT_NE(status.error().message.find("unpacks to more than"), std::string::npos)
        << status.error().message;
    expect_untouched();
    // Calls the unpacker directly on a folder of its own, which shows that the refusal comes from
    // unpacking and that the entries written before it are removed as well.
    TempDir destination("install-dest");
    EXPECT_FALSE(extract_package(bytes(package), destination.path()));
    EXPECT_TRUE(names_in(destination.path()).empty());
}

// Stale1 is a half-unpacked update and Stale2 an empty backup, so both go. Stale3 contains
// current_app, which may be the last copy of the user's program, so it stays. Held01 is locked as
// by a running installation, and a name without the updater's prefix is left alone.
TEST_F(InstallTest, WhatKilledInstallationsLeftIsSweptUnlessItIsHeldOrTheOnlyCopy) {
    const fs::path tmp = root() / "tmp";
    write_folder(tmp / ".pellwick-update-Stale1", {{"pellwick", "half"}});
    write_folder(tmp / ".pellwick-backup-Stale2", {});
    write_folder(tmp / ".pellwick-backup-Stale3/current_app", {{"pellwick", "the only copy"}});
    write_folder(tmp / ".pellwick-update-Held01", {{"pellwick", "running"}});
    write_folder(tmp / "unrelated", {{"x", "y"}});
    // The lock belongs to this open file description, so the descriptor must stay open until the
    // installation has finished. A lock attempt through a separate open conflicts with it even
    // within the same process, which lets one process play both sides.
    int held = ::open((tmp / ".pellwick-update-Held01").c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    std::vector<std::string> kept = {".pellwick-backup-Stale3", ".pellwick-update-Held01",
                                     "unrelated"};
    // Giving a folder to another user needs root, so this case is added just when the test runs as
    // root.
    if (::geteuid() == 0) {
        // Another user's are not this user's to sweep.
        write_folder(tmp / ".pellwick-update-Other1", {{"pellwick", "theirs"}});
        ASSERT_EQ(::chown((tmp / ".pellwick-update-Other1").c_str(), 12345, 12345), 0);
        // Position 2 keeps the expected list sorted: Other1 comes after Held01 and before
        // unrelated, and the lists are compared in order.
        kept.insert(kept.begin() + 2, ".pellwick-update-Other1");
    }
    auto package = make_package("Pellwick", NEW_FILES);
    ASSERT_TRUE(install_package(bytes(package), installed(), options));
    EXPECT_EQ(read(installed() / "pellwick"), "new program");
    // The exact comparison also proves that the installation's own update and backup folders are
    // gone.
    EXPECT_EQ(names_in(tmp), kept);
    ::close(held);
}

// A rename cannot cross volumes, so the new folder has to be unpacked on the same volume as the
// installed one. When the temporary folder does not qualify, its parent directory serves instead.
TEST_F(InstallTest, WorksInTheFoldersParentWhenTheTemporaryFolderIsOnAnotherVolume) {
    // /proc is never on the folder's volume.
    options.temp_dir = "/proc";
    std::vector<std::string> seen;
    // Performs the real exchange and notes where the new folder was unpacked. A hook returns 0 for
    // success or an errno value; renameat2 with RENAME_EXCHANGE trades the two names in one step,
    // so the installed path is not absent in between.
    options.swap = [&](const fs::path& from, const fs::path& to) {
        seen.push_back(from.parent_path().string());
        return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_EXCHANGE) == 0
                   ? 0
                   : errno;
    };
    auto package = make_package("Pellwick", NEW_FILES);
    ASSERT_TRUE(install_package(bytes(package), installed(), options));
    expect_new_installed();
    // One entry means one swap, with the new folder directly inside apps. The listing in
    // expect_new_installed then shows that the working folders made there were removed.
    EXPECT_EQ(seen, std::vector<std::string>{(root() / "apps").string()});
}

TEST_F(InstallTest, FailsBeforeAnythingChangesWithoutAFolderOrATemporaryFolder) {
    auto package = make_package("Pellwick", NEW_FILES);
    // The absent folder would lie in apps, whose listing is checked at the end, so the installer
    // must not create it.
    EXPECT_FALSE(install_package(bytes(package), root() / "apps" / "missing", options));
    // A folder whose parent cannot hold the temporary folders (here: no temporary folder on its
    // volume and a parent that is not a directory we may create in).
    options.temp_dir = "/proc";
    EXPECT_FALSE(install_package(bytes(package), "/proc/self", options));
    expect_untouched();
}

// Every one is refused, or (marked) handled, with nothing written outside the extraction folder,
// the installed folder untouched and no temporary folder left.
TEST_F(InstallTest, HostilePackagesAreRefused) {
    struct Row {
        const char* what;
        std::vector<PackageEntry> entries;
    } rows[] = {
        {"a parent-directory path", {dir("P"), file("../x", "pwned")}},
        {"a parent-directory path below the top", {dir("P"), file("P/../../outside/x", "pwned")}},
        {"an absolute path", {dir("P"), file("/abs", "pwned")}},
        {"an absolute path into outside", {dir("P"), file((root() / "outside/x").string(), "")}},
        {"a link to outside, then a file through it",
         {dir("P"), symlink("P/evil", "../../outside"), file("P/evil/pwned", "pwned")}},
        {"an absolute link", {dir("P"), symlink("P/evil", "/etc")}},
        {"a link that climbs too high from a subfolder",
         {dir("P"), dir("P/a"), symlink("P/a/evil", "../../x")}},
        {"a file through a link that stays inside",
         {dir("P"), dir("P/d"), symlink("P/here", "d"), file("P/here/x", "through a link")}},
        {"a link chain that leaves through another link",
         {dir("P"), symlink("P/self", "."), symlink("P/evil", "self/../outside")}},
        {"a link chain that climbs out through a link to the top",
         {dir("P"), dir("P/d"), symlink("P/d/top", ".."), symlink("P/d/evil", "top/../outside")}},
        {"a chain whose last link points outside",
         {dir("P"), symlink("P/a", "b"), symlink("P/b", "../../outside")}},
        {"a hard link to an absolute path", {dir("P"), hardlink("P/h", "/etc/passwd")}},
        {"a hard link out of the folder", {dir("P"), hardlink("P/h", "P/../../outside/sentinel")}},
        {"a hard link to a file not in the package", {dir("P"), hardlink("P/h", "P/nothing")}},
        {"a hard link to a link", {dir("P"), symlink("P/l", "x"), hardlink("P/h", "P/l")}},
        {"a device node", {dir("P"), {Kind::CharDevice, "P/null", "", 0666}}},
        {"a FIFO", {dir("P"), {Kind::Fifo, "P/fifo", "", 0644}}},
        {"a setuid file", {dir("P"), file("P/su", "x", 04755)}},
        {"a setgid file", {dir("P"), file("P/sg", "x", 02755)}},
        {"a setgid folder", {dir("P"), dir("P/sg", 02755)}},
        {"a file that is its own top level", {file("P", "not a folder")}},
        {"a refused entry followed by good ones",
         {dir("P"), file("P/a", "a"), file("/abs", ""), file("P/b", "b")}},
    };
    // One bad entry condemns the whole package: in the last row the good files around /abs must
    // not be installed either. The installed folder is shared by the rows, which works because a
    // refusal leaves it as it was.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        auto package = make_package(row.entries);
        EXPECT_FALSE(install_package(bytes(package), installed(), options));
        expect_untouched();
    }
}

TEST_F(InstallTest, BrokenArchivesAreRefused) {
    auto good = make_package("Pellwick", NEW_FILES);
    // The third archive lacks its last 8 bytes, the gzip trailer with the checksum and length. Its
    // compressed data is complete, but it cannot be verified, so it has to be refused like the one
    // cut in half.
    std::vector<std::vector<std::byte>> broken = {
        {},                                                                         // empty
        std::vector<std::byte>(good.begin(), good.begin() + long(good.size() / 2)), // truncated
        std::vector<std::byte>(good.begin(), good.end() - 8),                       // no trailer
        std::vector<std::byte>(300, std::byte{'x'}),                                // not gzip
    };
    for (size_t i = 0; i < broken.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_FALSE(install_package(bytes(broken[i]), installed(), options));
        expect_untouched();
    }
}

// Checks that the limits on unpacking leave room for a large but ordinary package. The file
// contents are unique, d * 1000 + f with f below 500, so d99/f499 holds 99499 and a mixed-up file
// would show.
TEST_F(InstallTest, AManySmallFilesPackageInstalls) {
    std::vector<PackageEntry> entries{dir("P")};
    for (int d = 0; d < 100; ++d) {
        entries.push_back(dir("P/d" + std::to_string(d)));
        for (int f = 0; f < 500; ++f)
            entries.push_back(file("P/d" + std::to_string(d) + "/f" + std::to_string(f),
                                   std::to_string(d * 1000 + f)));
    }
    auto package = make_package(entries);
    ASSERT_TRUE(install_package(bytes(package), installed(), options));
    // 100 folders, 100 * 500 = 50000 files and one marker make 50101; the top folder itself is not
    // counted.
    EXPECT_EQ(folder_manifest(installed()).size(), 50101u); // and the marker
    EXPECT_EQ(read(installed() / "d99/f499"), "99499");
    EXPECT_TRUE(names_in(root() / "tmp").empty());
}

// With the top-level name dropped, P/pre/pwned is to be written to pre/pwned, and pre leads to the
// outside folder. Checking links among the package's own entries cannot catch this, because the
// package contains none.
TEST_F(InstallTest, TheUnpackersOwnLinkChecksHold) {
    // A link already in the destination, which the package knows nothing of: libarchive's
    // secure flags must refuse to write through it on their own.
    TempDir destination("install-dest");
    fs::create_directory_symlink(root() / "outside", destination.path() / "pre");
    auto package = make_package({dir("P"), file("P/pre/pwned", "pwned")});
    EXPECT_FALSE(extract_package(bytes(package), destination.path()));
    EXPECT_EQ(folder_manifest(root() / "outside"), m_outside);
}

// Leaves options.move at its default, so real renames do the work after the exchange has failed.
// The count of 1 shows that the failed exchange is not tried again.
TEST_F(InstallTest, ASwapFailureFallsBackToTheTwoStepMove) {
    int swaps = 0;
    options.swap = [&](const fs::path&, const fs::path&) {
        ++swaps;
        return EINVAL; // a volume that cannot exchange
    };
    auto package = make_package("Pellwick", NEW_FILES);
    ASSERT_TRUE(install_package(bytes(package), installed(), options));
    EXPECT_EQ(swaps, 1);
    expect_new_installed();
}

// Step 1 moves the installed folder to the backup, step 2 moves the new one into place and step 3
// brings the old one back. Failing step 2 alone leaves no program at the installed path until step
// 3 succeeds, hence the expected sequence 1, 2, 3.
TEST_F(InstallTest, AFailingSecondRenameIsRolledBack) {
    options.swap = [](const fs::path&, const fs::path&) { return EXDEV; };
    std::vector<int> steps;
    options.move = [&](int step, const fs::path& from, const fs::path& to) {
        steps.push_back(step);
        if (step == 2)
            return EIO;
        return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
    };
    auto package = make_package("Pellwick", NEW_FILES);
    auto status = install_package(bytes(package), installed(), options);
    ASSERT_FALSE(status);
    EXPECT_EQ(steps, (std::vector<int>{1, 2, 3}));
    expect_untouched();
}

// The places are tried in order: beside the installed folder, then the home folder, then the
// backup where step 1 put it. A name already in use moves the choice on to the next place, so the
// user's own folder of that name is not overwritten.
TEST_F(InstallTest, AnOldFolderThatCannotBePutBackIsLeftWhereItCanBeFound) {
    struct Row {
        const char* what;
        bool parent_taken;
        bool home_taken;
        std::string left_in; // "apps", "home" or "backup"
    } rows[] = {
        {"beside the installed folder", false, false, "apps"},
        {"in the home folder", true, false, "home"},
        {"in the kept backup folder", true, true, "backup"},
    };
    // The name that previous_version_name gives for Pellwick.
    const std::string name = "Pellwick (previous version)";
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // Every row ends without an installed folder and with an old version lying somewhere, so
        // the tree is rebuilt from scratch. The same OLD_FILES are written again, which keeps
        // m_old from SetUp valid for the comparison.
        fs::remove_all(root() / "apps");
        fs::remove_all(root() / "home");
        fs::remove_all(root() / "tmp");
        write_folder(installed(), OLD_FILES);
        fs::create_directories(root() / "home");
        fs::create_directories(root() / "tmp");
        if (row.parent_taken)
            write_folder(root() / "apps" / name, {{"mine", "x"}});
        if (row.home_taken)
            write_folder(root() / "home" / name, {{"mine", "x"}});
        options.swap = [](const fs::path&, const fs::path&) { return EXDEV; };
        // Fails both placing the new folder and restoring the old one. Setting the old version
        // aside still works in the first two rows, so that move does not go through this hook.
        options.move = [](int step, const fs::path& from, const fs::path& to) {
            if (step != 1)
                return EIO;
            return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
        };
        auto package = make_package("Pellwick", NEW_FILES);
        auto status = install_package(bytes(package), installed(), options);
        ASSERT_FALSE(status);
        EXPECT_FALSE(fs::exists(installed()));
        fs::path left;
        if (row.left_in == "backup") {
            // The backup folder's name has a varying suffix, so it is found by listing. Exactly
            // one name may remain, which means that the unpacked new version was removed even
            // though the backup was kept.
            auto names = names_in(root() / "tmp");
            ASSERT_EQ(names.size(), 1u);
            EXPECT_TRUE(names[0].starts_with(".pellwick-backup-"));
            left = root() / "tmp" / names[0] / "current_app";
        } else {
            left = root() / row.left_in / name;
            EXPECT_TRUE(names_in(root() / "tmp").empty());
        }
        EXPECT_EQ(folder_manifest(left), m_old);
        // With no program left at the installed path, the message is how the user learns where the
        // old version is, so it must contain the full path.
        EXPECT_NE(status.error().message.find(left.string()), std::string::npos)
            << status.error().message;
    }
}

// A stand-in for pkexec: records its arguments, then runs them (an administrator agreed) or
// refuses as pkexec does when the dialog is dismissed.
fs::path write_pkexec(const fs::path& folder, bool agree) {
    fs::path script = folder / (agree ? "pkexec-agree" : "pkexec-refuse");
    // Both variants save their arguments, one a line, beside the script. The agreeing one sets
    // PKEXEC_UID as pkexec does and uses exec, so the helper inherits the input and its exit
    // status comes back unchanged. The refusing one reads its input to the end before exiting with
    // 126, so the sender does not hit a closed pipe. The stream is a temporary and is closed by
    // the end of the statement, before the script can be run.
    std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$0.args\"\n"
                          << (agree ? "PKEXEC_UID=$(id -u) exec \"$@\"\n"
                                    : "cat > \"$0.input\"\necho 'Not authorized' >&2\nexit 126\n");
    fs::permissions(script, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
    return script;
}

// Gives an empty list when the file cannot be opened, so a script that did not run shows up as a
// mismatch. An argument containing a newline would count as two lines.
std::vector<std::string> lines_of(const fs::path& path) {
    std::ifstream in(path);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

TEST_F(InstallTest, PermissionDeniedGoesToTheHelperWithThePackageAndNoPath) {
    TempDir tools("install-tools");
    options.swap_helper = PELLWICK_SWAP_HELPER;
    options.signature = "c2lnbmF0dXJl";
    options.version = "0.3.0";
    // EACCES leads to the helper, whereas EINVAL and EXDEV in the tests above lead to the two-step
    // move without extra rights.
    options.swap = [](const fs::path&, const fs::path&) { return EACCES; };
    auto package = make_package("Pellwick", NEW_FILES);

    options.pkexec = write_pkexec(tools.path(), false);
    auto refused = install_package(bytes(package), installed(), options);
    ASSERT_FALSE(refused);
    // The separate kind lets a caller tell a declined request from an installation that went
    // wrong.
    EXPECT_EQ(refused.error().kind, shell::Error::Kind::Denied);
    EXPECT_NE(refused.error().message.find("refused or cancelled"), std::string::npos)
        << refused.error().message;
    expect_untouched();
    // The privileged side is told just the action and the version. It receives no folder names
    // from the unprivileged caller; the package and its signature travel on standard input.
    EXPECT_EQ(lines_of(options.pkexec.string() + ".args"),
              (std::vector<std::string>{PELLWICK_SWAP_HELPER, "install", "0.3.0"}));
    EXPECT_EQ(read(options.pkexec.string() + ".input"),
              authorised_swap_input(options.signature, bytes(package)));
}

TEST_F(InstallTest, AHelperThatRefusesLeavesTheOldFolderAndSaysWhy) {
    // The real helper, run as whoever runs this test: it lies in no installed folder of the
    // program's, and the signature is no signature.
    TempDir tools("install-tools");
    options.swap_helper = PELLWICK_SWAP_HELPER;
    // The agreeing script really runs the helper, so this covers the whole path of arguments,
    // input, exit status and error text between the two programs.
    options.pkexec = write_pkexec(tools.path(), true);
    options.signature = "bm90IGEgc2lnbmF0dXJl";
    options.version = "99.0.0";
    options.swap = [](const fs::path&, const fs::path&) { return EACCES; };
    auto package = make_package("Pellwick", NEW_FILES);
    auto status = install_package(bytes(package), installed(), options);
    ASSERT_FALSE(status);
    EXPECT_NE(status.error().message.find("pellwick-swap: "), std::string::npos)
        << status.error().message;
    expect_untouched();
}

// In single quotes a shell expands nothing, so the quote itself is the one character needing care:
// it closes the string, adds an escaped quote and opens it again, turning it's into 'it'\''s'.
TEST(AuthorisedSwapCommand, QuotesEveryPathAndHasTheThreeBranches) {
    EXPECT_EQ(shell_quote("plain"), "'plain'");
    EXPECT_EQ(shell_quote("it's"), "'it'\\''s'");
    EXPECT_EQ(shell_quote("$(rm -rf ~) `x` \"q\" \\"), "'$(rm -rf ~) `x` \"q\" \\'");

    auto command =
        authorised_swap_command("/tmp/.pellwick-update-ab12CD", "/Applications/Bob's.app",
                                "/tmp/.pellwick-backup-Zz9900/current_app");
    EXPECT_TRUE(command.starts_with("out=$(/usr/bin/osascript -l JavaScript -e '"));
    EXPECT_NE(command.find("renamex_np(argv[0], argv[1], 2)"), std::string::npos);
    // The new folder comes before the installed one, the order in which the script reads argv.
    // Error output is discarded, so the branch depends on the printed word alone.
    EXPECT_NE(command.find("' '/tmp/.pellwick-update-ab12CD' '/Applications/Bob'\\''s.app' "
                           "2>/dev/null); "),
              std::string::npos);
    // After an exchange the update path holds the old version, so removing it there is the
    // clean-up and does not touch the new program.
    EXPECT_NE(
        command.find("if [ \"$out\" = swapped ]; then rm -rf '/tmp/.pellwick-update-ab12CD'; "),
        std::string::npos);
    // The fallback stops if the old folder cannot be moved away, before anything has changed. The
    // backup is deleted after the new folder is in place; if that move fails, the backup goes back
    // and the command still exits with 1.
    EXPECT_NE(command.find("elif [ \"$out\" = failed ]; then mv -f '/Applications/Bob'\\''s.app' "
                           "'/tmp/.pellwick-backup-Zz9900/current_app' || exit 1; "
                           "if mv -f '/tmp/.pellwick-update-ab12CD' '/Applications/Bob'\\''s.app'; "
                           "then rm -rf '/tmp/.pellwick-backup-Zz9900/current_app'; "
                           "else mv -f '/tmp/.pellwick-backup-Zz9900/current_app' "
                           "'/Applications/Bob'\\''s.app'; exit 1; fi; "),
              std::string::npos);
    // An empty or unknown answer ends here with status 1 and moves nothing, since it is not known
    // whether an exchange took place.
    EXPECT_TRUE(command.ends_with("else exit 1; fi"));
}

// The command's branches, run by a real shell with a stand-in for osascript.
TEST(AuthorisedSwapCommand, BranchesBehaveInAShell) {
    struct Row {
        const char* osascript_says;
        int status;
        const char* installed_holds; // afterwards
    } rows[] = {
        {"swapped", 0, "new"},
        {"failed", 0, "new"},
        {"", 1, "old"},
        {"something else", 1, "old"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.osascript_says);
        TempDir root("swap-command");
        // Paths a shell would mangle if they were not quoted.
        fs::path fresh = root.path() / "new $HOME 'q'";
        fs::path installed = root.path() / "Bob's \"app\"";
        fs::path backup = root.path() / "back up" / "current_app";
        write_folder(fresh, {{"v", "new"}});
        write_folder(installed, {{"v", "old"}});
        // Creates just the backup's parent. If current_app existed as a directory, mv would put
        // the old folder inside it and not under that name.
        fs::create_directories(backup.parent_path());
        fs::path stub = root.path() / "osascript";
        // For "swapped" the stand-in swaps its last two arguments, as the script would.
        std::ofstream(stub) << "#!/bin/bash\nn=\"${@: -2:1}\"; i=\"${@: -1}\"\n"
                            << "if [ '" << row.osascript_says << "' = swapped ]; then "
                            << "mv \"$n\" \"$n.t\"; mv \"$i\" \"$n\"; mv \"$n.t\" \"$i\"; fi\n"
                            << "printf '%s' '" << row.osascript_says << "'\n";
        fs::permissions(stub, fs::perms::owner_all);
        std::string command = authorised_swap_command(fresh, installed, backup);
        // 18 is the length of "/usr/bin/osascript", so exactly the program's path is replaced and
        // its arguments stay as generated.
        command.replace(command.find("/usr/bin/osascript"), 18, stub.string());
        fs::path script = root.path() / "command.sh";
        std::ofstream(script) << command << "\n";
        // std::system returns a wait status, not the exit code, so WEXITSTATUS has to extract the
        // code before it is compared.
        int status = std::system(("/bin/sh '" + script.string() + "'").c_str());
        EXPECT_EQ(WEXITSTATUS(status), row.status);
        std::ifstream in(installed / "v");
        std::string v;
        in >> v;
        EXPECT_EQ(v, row.installed_holds);
        // After "swapped" the update path held the old version and was removed, and no backup was
        // made. After "failed" the update folder was moved away and the backup deleted. Both must
        // end with the installed folder alone.
        if (row.status == 0) {
            EXPECT_FALSE(fs::exists(fresh));
            EXPECT_FALSE(fs::exists(backup));
        }
    }
}

// A backslash in the command is doubled and a double quote gets one in front, so a\b becomes a\\b.
// The backslash added for a quote must not itself be doubled, or the AppleScript string would end
// early. Single quotes mean nothing to AppleScript and stay as they are.
TEST(AuthorisedSwapCommand, AppleScriptEscapesBackslashesAndQuotes) {
    EXPECT_EQ(administrator_applescript("echo \"a\\b\" 'c'"),
              "do shell script \"echo \\\"a\\\\b\\\" 'c'\" with administrator privileges");
    EXPECT_EQ(administrator_applescript(""), "do shell script \"\" with administrator privileges");
}

TEST(AuthorisedSwapCommand, PkexecRunsTheHelperWithTheVersionAndThePackageOnItsInput) {
    EXPECT_EQ(pkexec_swap_arguments("/usr/bin/pkexec", "/opt/Pellwick/pellwick-swap", "0.3.0"),
              (std::vector<std::string>{"/usr/bin/pkexec", "/opt/Pellwick/pellwick-swap", "install",
                                        "0.3.0"}));
    const std::vector<std::byte> package = {std::byte{0x1f}, std::byte{0x8b}, std::byte{0}};
    // The signature contains a newline, so a line break cannot mark its end. The input therefore
    // begins with its length in bytes: "sig\ntext" has 8, and everything after those 8 bytes is
    // the package.
    const std::string input = authorised_swap_input("sig\ntext", package);
    // The zero byte is appended separately because a string built from a literal stops at the
    // first one. It also checks that binary package data is not cut short there.
    EXPECT_EQ(input, std::string("8\nsig\ntext\x1f\x8b") + '\0');
    auto parsed = parse_authorised_swap_input(input);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->signature, "sig\ntext");
    EXPECT_EQ(parsed->package, (std::vector<unsigned char>{0x1f, 0x8b, 0}));
    // The lengths here are absent, not a number, greater than what follows (9 against the 5 bytes
    // of "short", 123456 against none) or negative. They must be rejected before the signature is
    // cut out, or reading would run past the input.
    for (std::string_view bad : {"", "\n", "x\nab", "9\nshort", "123456\n", "-1\nx"})
        EXPECT_FALSE(parse_authorised_swap_input(bad)) << bad;
    // Success takes both exit status 0 and one of the two exact words. "failed" qualifies because
    // it refers to the exchange: with status 0 the two moves that followed it worked. Status 0
    // without a known word is not enough.
    EXPECT_TRUE(authorised_swap_succeeded(0, "swapped\n"));
    EXPECT_TRUE(authorised_swap_succeeded(0, "failed\n"));
    EXPECT_FALSE(authorised_swap_succeeded(1, "failed\n"));
    EXPECT_FALSE(authorised_swap_succeeded(126, ""));
    EXPECT_FALSE(authorised_swap_succeeded(0, ""));
    EXPECT_FALSE(authorised_swap_succeeded(0, "swapped?\n"));
}

} // namespace
} // namespace pellwick::updates
