// A file descriptor closed with its owner.
//
//   base::OwnedFd folder(::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
//   if (!folder) return fail(...);
#pragma once

#include <unistd.h>
#include <utility>

namespace pellwick::base {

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

} // namespace pellwick::base
