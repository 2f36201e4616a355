// The one atomic writer, by path and in a folder held open: the file is replaced whole or left
// as it was, with the mode and owner it should have, and nothing is left beside it.
#include "base/atomic_write.h"
#include "support/temp_dir.h"

#include <algorithm>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace pellwick::base {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

std::string read_file(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

mode_t mode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0);
    return st.st_mode & 07777;
}

TEST(AtomicWrite, ReplacesWholeKeepingTheModeOfTheFileItReplacesElsePrivate) {
    TempDir temp("atomic-write");
    const fs::path file = temp.path() / "record";
    ASSERT_TRUE(write_file_atomically(file, "first\n"));
    EXPECT_EQ(read_file(file), "first\n");
    EXPECT_EQ(mode_of(file), 0600u);
    ::chmod(file.c_str(), 04644); // a set-id bit is never carried over
    ASSERT_TRUE(write_file_atomically(file, "second\n"));
    EXPECT_EQ(read_file(file), "second\n");
    EXPECT_EQ(mode_of(file), 0644u);
    // A link is replaced, not followed, and says nothing of the mode.
    fs::create_symlink(file, temp.path() / "link");
    ASSERT_TRUE(write_file_atomically(temp.path() / "link", "third\n"));
    EXPECT_FALSE(fs::is_symlink(temp.path() / "link"));
    EXPECT_EQ(mode_of(temp.path() / "link"), 0600u);
    EXPECT_EQ(read_file(file), "second\n");
    EXPECT_EQ(names_in(temp.path()), (std::vector<std::string>{"link", "record"}));
}

TEST(AtomicWrite, AFailedReplacementLeavesTheOldFileAndNothingBesideIt) {
    TempDir temp("atomic-write");
    // A folder where the file should be: the rename fails.
    fs::create_directory(temp.path() / "record");
    auto written = write_file_atomically(temp.path() / "record", "text");
    ASSERT_FALSE(written);
    EXPECT_TRUE(
        written.error().message.starts_with("cannot replace " + (temp.path() / "record").string()))
        << written.error().message;
    EXPECT_EQ(names_in(temp.path()), std::vector<std::string>{"record"});
    EXPECT_TRUE(fs::is_directory(temp.path() / "record"));
    // No folder at all.
    written = write_file_atomically(temp.path() / "missing" / "record", "text");
    ASSERT_FALSE(written);
    EXPECT_TRUE(written.error().message.starts_with("cannot create a file beside "));
}

TEST(AtomicWrite, InAFolderHeldOpenWithTheModeAndOwnerAsked) {
    TempDir temp("atomic-write");
    int folder = ::open(temp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    // The folder moves away after it was opened: the write still lands in it.
    const fs::path moved = temp.path().string() + "-moved";
    fs::rename(temp.path(), moved);
    fs::create_directory(temp.path());
    ASSERT_TRUE(write_file_atomically_at(folder, "note", "old", 0600));
    ASSERT_TRUE(write_file_atomically_at(folder, "note", "kept note\n", 0644,
                                         ::geteuid() == 0 ? std::optional<Owner>(Owner{0, 0})
                                                          : std::nullopt));
    EXPECT_EQ(read_file(moved / "note"), "kept note\n");
    EXPECT_EQ(mode_of(moved / "note"), 0644u);
    struct stat st {};
    ASSERT_EQ(::stat((moved / "note").c_str(), &st), 0);
    if (::geteuid() == 0) {
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_gid, 0u);
    }
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_EQ(names_in(moved), std::vector<std::string>{"note"});
    EXPECT_TRUE(fs::is_empty(temp.path()));
    EXPECT_FALSE(write_file_atomically_at(folder, "a/b", "x"));
    ::close(folder);
    fs::remove_all(moved);
}

} // namespace
} // namespace pellwick::base
