// Where this process's program lies.
#pragma once

#include <filesystem>

namespace pellwick::base {

// The path of this process's executable as the kernel names it, links resolved; empty when it
// cannot be read (no /proc). An empty path is never a folder of ours, and a name beside it stays
// a bare name, so a caller fails visibly rather than acting on a guess.
[[nodiscard]] std::filesystem::path executable_path();

} // namespace pellwick::base
