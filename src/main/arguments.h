// The program's few arguments besides the `pellwick:` links a desktop hands it: `--version`
// (here) and the update's start check (self_check.h). Anything else is a normal start.
#pragma once

#include <string>
#include <string_view>

namespace pellwick {

inline constexpr std::string_view VERSION_FLAG = "--version";
// The flag alone, as `pellwick --version`.
[[nodiscard]] bool wants_version(int argc, const char* const* argv);
// "Pellwick 0.2.0": the product's name and the version it reports everywhere else.
[[nodiscard]] std::string version_text();

} // namespace pellwick
