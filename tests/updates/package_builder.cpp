/*
 * Builds gzip-compressed tar packages in memory with libarchive, and writes and describes folders
 * on disk for tests to compare. The overload of make_package that takes a map turns the files into
 * a list of entries, parents first, and passes it to the one that writes the archive. There,
 * compressed bytes reach the result through the append callback. Comparisons rest on
 * folder_manifest, which reduces a tree to text that differs when a path, kind, permission bit,
 * link target or content differs. A failure while building an archive ends the process, so no test
 * runs on a broken package.
 */
#include "package_builder.h"

#include <algorithm>
#include <archive.h>
#include <archive_entry.h>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <sodium.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace pellwick::testing {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void die(const char* what, archive* a) {
    std::fprintf(stderr, "package_builder: %s: %s\n", what, a ? archive_error_string(a) : "");
    std::abort();
}

// libarchive calls this whenever it has output ready; `data` is the vector given to
// archive_write_open. Returning the full size reports that every byte was taken.
la_ssize_t append(archive*, void* data, const void* buffer, size_t size) {
    auto* out = static_cast<std::vector<std::byte>*>(data);
    auto* bytes = static_cast<const std::byte*>(buffer);
    out->insert(out->end(), bytes, bytes + size);
    return la_ssize_t(size);
}

// An unkeyed 32-byte BLAKE2b hash as 64 lowercase digits, high half first: the byte 0xa7 becomes
// "a7".
std::string hex_hash(const std::string& data) {
    unsigned char hash[32];
    crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(data.data()),
                       data.size(), nullptr, 0);
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : hash) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

} // namespace

PackageEntry file(std::string path, std::string data, mode_t mode) {
    return {PackageEntry::Kind::File, std::move(path), std::move(data), mode};
}
PackageEntry dir(std::string path, mode_t mode) {
    return {PackageEntry::Kind::Directory, std::move(path), {}, mode};
}
PackageEntry symlink(std::string path, std::string target) {
    return {PackageEntry::Kind::Symlink, std::move(path), std::move(target), 0777};
}
PackageEntry hardlink(std::string path, std::string target) {
    return {PackageEntry::Kind::Hardlink, std::move(path), std::move(target), 0644};
}

std::vector<std::byte> make_package(const std::vector<PackageEntry>& entries) {
    std::vector<std::byte> out;
    archive* a = archive_write_new();
    archive_write_add_filter_gzip(a);
    archive_write_set_format_pax_restricted(a);
    // A last block of one byte means that the output is not padded to a full tar block.
    archive_write_set_bytes_in_last_block(a, 1);
    if (archive_write_open(a, &out, nullptr, append, nullptr) != ARCHIVE_OK)
        die("open", a);
    for (const auto& e : entries) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, e.path.c_str());
        archive_entry_set_mtime(entry, e.mtime, 0);
        archive_entry_set_uid(entry, e.uid);
        archive_entry_set_gid(entry, e.gid);
        // Path, owner and mode are passed on without checks, so that tests can make entries an
        // installer has to refuse.
        archive_entry_set_perm(entry, e.mode);
        switch (e.kind) {
        case PackageEntry::Kind::File:
            archive_entry_set_filetype(entry, AE_IFREG);
            // The size goes into the header, so it must be set before the header is written.
            archive_entry_set_size(entry, la_int64_t(e.data.size()));
            break;
        case PackageEntry::Kind::Directory:
            archive_entry_set_filetype(entry, AE_IFDIR);
            break;
        case PackageEntry::Kind::Symlink:
            archive_entry_set_filetype(entry, AE_IFLNK);
            archive_entry_set_symlink(entry, e.data.c_str());
            break;
        case PackageEntry::Kind::Hardlink:
            // A hard link is written as a regular entry that has a link target but no contents.
            archive_entry_set_filetype(entry, AE_IFREG);
            archive_entry_set_hardlink(entry, e.data.c_str());
            break;
        case PackageEntry::Kind::Fifo:
            archive_entry_set_filetype(entry, AE_IFIFO);
            break;
        case PackageEntry::Kind::CharDevice:
            archive_entry_set_filetype(entry, AE_IFCHR);
            archive_entry_set_rdev(entry, makedev(1, 3));
            break;
        }
        if (archive_write_header(a, entry) != ARCHIVE_OK)
            die("header", a);
        if (e.kind == PackageEntry::Kind::File && !e.data.empty() &&
            archive_write_data(a, e.data.data(), e.data.size()) < 0)
            die("data", a);
        archive_entry_free(entry);
    }
    // Closing pushes the buffered data and the end of the gzip stream through append, so `out` is
    // complete only after this.
    if (archive_write_close(a) != ARCHIVE_OK)
        die("close", a);
    archive_write_free(a);
    return out;
}

std::vector<std::byte> make_package(const std::string& top,
                                    const std::map<std::string, std::string>& files) {
    std::vector<PackageEntry> entries{dir(top)};
    // Remembers the directories already added, so that files sharing one do not add it twice.
    std::set<std::string> dirs;
    for (const auto& [path, data] : files) {
        // Each slash ends one parent: "a/b/c" gives "a" and then "a/b", so a directory comes
        // before what it holds.
        for (auto slash = path.find('/'); slash != std::string::npos;
             slash = path.find('/', slash + 1))
            if (dirs.insert(path.substr(0, slash)).second)
                entries.push_back(dir(top + "/" + path.substr(0, slash)));
        // The program itself is executable, as a package's must be.
        entries.push_back(file(top + "/" + path, data, path == "pellwick" ? 0755 : 0644));
    }
    return make_package(entries);
}

// Existing files stay unless `files` names them, in which case their contents are replaced.
void write_folder(const fs::path& folder, const std::map<std::string, std::string>& files) {
    fs::create_directories(folder);
    for (const auto& [path, data] : files) {
        fs::create_directories((folder / path).parent_path());
        std::ofstream(folder / path, std::ios::binary) << data;
    }
}

std::map<std::string, std::string> folder_manifest(const fs::path& folder) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    // The status is that of the path itself, so a link to a folder gives an empty manifest too.
    if (!fs::is_directory(fs::symlink_status(folder, ec)))
        return out;
    // An error ends the walk without a report, and the entries found so far are returned. Links to
    // directories are listed but not entered.
    for (auto it = fs::recursive_directory_iterator(folder, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        struct stat st;
        if (::lstat(it->path().c_str(), &st) != 0)
            continue;
        std::string kind = S_ISDIR(st.st_mode)   ? "dir"
                           : S_ISLNK(st.st_mode) ? "link " + fs::read_symlink(it->path()).string()
                           : S_ISREG(st.st_mode) ? "file " + hex_hash(read_file(it->path()))
                                                 : "other";
        char mode[16];
        // The mask keeps the setuid, setgid and sticky bits, so a change to them shows as well. A
        // program's entry reads "file", its hash and then 0755.
        std::snprintf(mode, sizeof mode, " %04o", unsigned(st.st_mode & 07777));
        out[fs::relative(it->path(), folder).string()] = kind + mode;
    }
    return out;
}

std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto& entry : fs::directory_iterator(folder, ec))
        out.push_back(entry.path().filename().string());
    // Directory order is unspecified, so the names are sorted for tests to compare whole lists. A
    // missing folder gives an empty list.
    std::sort(out.begin(), out.end());
    return out;
}

void write_bytes(const fs::path& path, const std::vector<std::byte>& bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// Both strings go into the script as they are, so they must be valid shell text where they stand.
// For "0.3.0" the self-check prints "version 0.3.0" and exits before `body` is reached.
std::string stand_in_program(const std::string& version, const std::string& body) {
    return "#!/bin/sh\nif [ \"$1\" = --self-check ]; then echo \"version " + version +
           "\"; exit 0; fi\n" + body + "\n";
}

} // namespace pellwick::testing
