#include "shell/gtk/downloads.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <glib.h>
#include <system_error>
#include <unistd.h>

namespace pellwick::gtk {

namespace {

constexpr std::string_view FALLBACK_NAME = "download";
constexpr unsigned MAX_ATTEMPTS = 10000;
// WebKit writes to "<destination>.wkdownload" and renames it when done; a partial file it cannot
// create fails the download without a word.
constexpr std::string_view PARTIAL_SUFFIX = ".wkdownload";
constexpr size_t DEFAULT_NAME_MAX = 255;

// How long a name in `folder` may be, leaving room for WebKit's partial-file suffix.
size_t name_limit(const std::filesystem::path& folder) {
    long limit = ::pathconf(folder.c_str(), _PC_NAME_MAX);
    size_t name_max = limit > 0 ? size_t(limit) : DEFAULT_NAME_MAX;
    return name_max > PARTIAL_SUFFIX.size() ? name_max - PARTIAL_SUFFIX.size() : 1;
}

// The longest prefix of `text` of at most `max_bytes` bytes that ends between UTF-8 characters.
std::string_view utf8_prefix(std::string_view text, size_t max_bytes) {
    if (text.size() <= max_bytes)
        return text;
    size_t end = max_bytes;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end;
    return text.substr(0, end);
}

} // namespace

std::string download_file_name(std::string_view suggested) {
    // Both separators: a name meant for another system must not become a path on this one.
    auto slash = suggested.find_last_of("/\\");
    std::string_view base =
        slash == std::string_view::npos ? suggested : suggested.substr(slash + 1);
    std::string name;
    for (char c : base)
        if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f)
            name += c;
    if (name.empty() || name == "." || name == "..")
        return std::string(FALLBACK_NAME);
    return name;
}

std::string numbered_file_name(std::string_view name, unsigned n) {
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0)
        dot = name.size();
    std::string out(name.substr(0, dot));
    out += " (" + std::to_string(n) + ")";
    out += name.substr(dot);
    return out;
}

std::string fit_file_name(std::string_view name, size_t max_bytes) {
    if (name.size() <= max_bytes)
        return std::string(name);
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || name.size() - dot >= max_bytes)
        return std::string(utf8_prefix(name, max_bytes));
    std::string_view extension = name.substr(dot);
    std::string out(utf8_prefix(name.substr(0, dot), max_bytes - extension.size()));
    out += extension;
    return out;
}

shell::Result<std::filesystem::path> reserve_download_path(const std::filesystem::path& folder,
                                                           std::string_view name) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec)
        return shell::fail(
            shell::Error::io("cannot create " + folder.string() + ": " + ec.message()));
    const size_t limit = name_limit(folder);
    std::string base(name);
    unsigned n = 0;
    while (n < MAX_ATTEMPTS) {
        // The number goes on after the cut, so every candidate keeps it.
        std::string candidate = fit_file_name(base, limit);
        if (n > 0) {
            size_t number = numbered_file_name("", n).size();
            candidate =
                numbered_file_name(fit_file_name(base, limit > number ? limit - number : 0), n);
        }
        auto path = folder / candidate;
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd >= 0) {
            ::close(fd);
            return path;
        }
        if (errno == EEXIST) {
            ++n;
        } else if (errno == ENAMETOOLONG && base != FALLBACK_NAME) {
            base = std::string(FALLBACK_NAME);
            n = 0;
        } else {
            return shell::fail(
                shell::Error::io("cannot create " + path.string() + ": " + std::strerror(errno)));
        }
    }
    return shell::fail(shell::Error::io("no free file name for " + base));
}

std::filesystem::path download_folder() {
    if (const gchar* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD); dir && *dir)
        return dir;
    return std::filesystem::path(g_get_home_dir()) / "Downloads";
}

} // namespace pellwick::gtk
