// Test packages made on the spot (never downloaded): gzip-compressed tar archives of any entries,
// hostile ones included, and folders on disk with a manifest of their contents to compare.
//
//   auto package = make_package({dir("Pellwick"), file("Pellwick/bin", "x", 0755)});
//   write_folder(temp / "Pellwick", {{"bin", "old"}});
//   EXPECT_EQ(folder_manifest(temp / "Pellwick"), before);
#pragma once

#include <cstddef>
#include <ctime>
#include <filesystem>
#include <map>
#include <string>
#include <sys/types.h>
#include <vector>

namespace pellwick::testing {

struct PackageEntry {
    enum class Kind { File, Directory, Symlink, Hardlink, Fifo, CharDevice };
    Kind kind = Kind::File;
    std::string path;
    std::string data; // file contents, or the link target
    mode_t mode = 0644;
    time_t mtime = 1700000000;
    uid_t uid = 0;
    gid_t gid = 0;
};

PackageEntry file(std::string path, std::string data, mode_t mode = 0644);
PackageEntry dir(std::string path, mode_t mode = 0755);
PackageEntry symlink(std::string path, std::string target);
PackageEntry hardlink(std::string path, std::string target);

// A gzip-compressed pax tar archive of `entries`, in order.
std::vector<std::byte> make_package(const std::vector<PackageEntry>& entries);

// A package whose one top-level directory `top` holds `files` (relative path -> contents), with
// the directories they need; "pellwick" is executable, every other file 0644.
std::vector<std::byte> make_package(const std::string& top,
                                    const std::map<std::string, std::string>& files);

// Creates `folder` holding `files` (relative path -> contents).
void write_folder(const std::filesystem::path& folder,
                  const std::map<std::string, std::string>& files);

// Every entry below `folder`: relative path -> kind, permission bits and a hash of the contents
// (or the link target). Empty when `folder` does not exist.
std::map<std::string, std::string> folder_manifest(const std::filesystem::path& folder);

// The names directly inside `folder`.
std::vector<std::string> names_in(const std::filesystem::path& folder);

void write_bytes(const std::filesystem::path& path, const std::vector<std::byte>& bytes);

// A stand-in `pellwick`: a shell script that passes the update's start check as `version` (it
// answers `--self-check` with "version VERSION") and otherwise runs `body`.
std::string stand_in_program(const std::string& version, const std::string& body = "exit 0");

} // namespace pellwick::testing
