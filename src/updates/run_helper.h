// Running the swap helper through pkexec: what both the installation and the roll-back of a
// release that does not start need. No library beyond the C library, so the program's start can
// use it without loading the update engine.
#pragma once

#include "base/result.h"

#include <string>
#include <string_view>
#include <unistd.h>
#include <utility>
#include <vector>

namespace pellwick::updates {

// A file descriptor closed with its owner.
struct OwnedFd {
    int fd = -1;
    explicit OwnedFd(int f = -1) : fd(f) {}
    OwnedFd(OwnedFd&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
    OwnedFd& operator=(OwnedFd&& other) noexcept {
        std::swap(fd, other.fd);
        return *this;
    }
    ~OwnedFd() {
        if (fd >= 0)
            ::close(fd);
    }
    explicit operator bool() const { return fd >= 0; }
};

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
