// Running the swap helper through pkexec: what both the installation and the roll-back of a
// release that does not start need. No library beyond the C library, so the program's start can
// use it without loading the update engine.
#pragma once

#include "base/result.h"

#include <string>
#include <string_view>
#include <vector>

namespace pellwick::updates {

inline constexpr std::string_view DEFAULT_PKEXEC = "/usr/bin/pkexec";

struct Ran {
    int status = -1; // the exit status, -1 when it did not exit normally
    std::string output;
    std::string errors;
};

// Runs `arguments` with `input` on its standard input (a socket, so that a program that stops
// reading early cannot end this one with SIGPIPE), collecting its output and error output.
[[nodiscard]] shell::Result<Ran> run_with_input(const std::vector<std::string>& arguments,
                                                std::string_view input);

// Why the helper run through pkexec did not do its work, with what it said.
[[nodiscard]] std::string helper_failure(const shell::Result<Ran>& ran);

} // namespace pellwick::updates
