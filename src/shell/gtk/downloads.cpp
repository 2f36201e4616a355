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

shell::Result<std::filesystem::path> reserve_download_path(const std::filesystem::path& folder,
                                                           std::string_view name) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec)
        return shell::fail(
            shell::Error::io("cannot create " + folder.string() + ": " + ec.message()));
    std::string base(name);
    unsigned n = 0;
    while (n < MAX_ATTEMPTS) {
        auto path = folder / (n == 0 ? base : numbered_file_name(base, n));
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
