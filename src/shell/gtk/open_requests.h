// URLs the desktop asks the program to open. On Linux the launcher hands them over as arguments
// (the desktop entry's "Exec=... %u"), and GApplication carries them to the running instance. Only
// URLs of the application's own schemes are taken; every other argument has no effect.
#pragma once

#include <string>
#include <vector>

namespace pellwick::gtk {

// The arguments after the program name that are URLs of one of `schemes`, in order, each made
// valid UTF-8 (ill-formed bytes become U+FFFD).
[[nodiscard]] std::vector<std::string> open_requests(const std::vector<std::string>& arguments,
                                                     const std::vector<std::string>& schemes);

// The process's own arguments after the program name (from /proc/self/cmdline).
[[nodiscard]] std::vector<std::string> process_arguments();

} // namespace pellwick::gtk
