/*
 * Reads the running program's path from /proc, turning errors into an empty path.
 */
#include "base/executable.h"

namespace pellwick::base {

std::filesystem::path executable_path() {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path() : path;
}

} // namespace pellwick::base
