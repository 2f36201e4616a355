// Reading an update package, a gzip-compressed tar archive with one top-level directory: its
// limits, the check that it holds the program, and its unpacking into a folder, refusing any entry
// that would leave it. Plain functions on bytes and folders.
#pragma once

#include "base/result.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

namespace pellwick::updates {

// The bounds of one unpacking: the package's own size times a generous factor for the bytes,
// and a number of entries no program folder comes near.
struct UnpackLimits {
    uint64_t bytes = 0;
    uint64_t entries = 0;
};
[[nodiscard]] UnpackLimits unpack_limits(size_t package_size);

// Extraction alone, into an existing empty directory: what install_package runs as its unpack
// step. Refuses any entry that would leave `destination` or is not a file, directory or link,
// a package over the limits or larger than the destination's free space (checked before anything
// is written). Group and other write bits are dropped from every entry.
[[nodiscard]] shell::Status extract_package(std::span<const std::byte> package,
                                            const std::filesystem::path& destination);

// Whether the package holds a regular, executable file at `program` (relative to its top-level
// directory), and stays within its limits; read from the archive alone.
[[nodiscard]] shell::Status check_package(std::span<const std::byte> package,
                                          std::string_view program);

// Whether the unpacked folder open at `folder_fd` holds a regular, executable file at `program`,
// reached without following any link.
[[nodiscard]] shell::Status check_program_at(int folder_fd, std::string_view program);

} // namespace pellwick::updates
