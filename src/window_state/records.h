// Window records and their file: reading, writing and the crash-safe replacement of the file.
//
//   auto records = read_records_file(dir / STATE_FILE_NAME); // error: start with none
//   (void)write_records_file(dir / STATE_FILE_NAME, *records);
#pragma once

#include "base/result.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace pellwick::window_state {

inline constexpr std::string_view STATE_FILE_NAME = ".window-state.json";

// One window's geometry and flags, in physical pixels. The field order is the file's order.
struct WindowRecord {
    uint32_t width = 0;
    uint32_t height = 0;
    int32_t x = 0;
    int32_t y = 0;
    int32_t prev_x = 0; // `x` before the most recent recorded move
    int32_t prev_y = 0;
    bool maximized = false;
    bool visible = true;
    bool decorated = true;
    bool fullscreen = false;
    // The scale the pixels above were measured at, when it is not 1; written as an optional
    // eleventh member ("scale"), which readers that know only the ten skip. Files from before the
    // member have none: most screens they were written on had scale 1.
    std::optional<double> scale = std::nullopt;
    // Whether x and y are no place the window had, only zeros: a first start where windows have
    // no place (Wayland). Written, as "place_unknown": true, only when so; readers that know only
    // the ten members skip it as they skip "scale", and a real move makes the place known.
    bool place_unknown = false;

    bool operator==(const WindowRecord&) const = default;
};

// Label -> record. Ordered, so that the written file does not depend on insertion order.
using WindowRecords = std::map<std::string, WindowRecord, std::less<>>;

// Reads a file's text. The top level must be an object; each value an object with all ten
// members (others ignored, none twice; "scale" and "place_unknown" read when usable) or an array of
// the ten values in field order; integers within each field's range. Any fault rejects the whole
// text.
[[nodiscard]] shell::Result<WindowRecords> parse_records(std::string_view text);

// Two-space indented JSON, members in field order, no line break after the final brace.
[[nodiscard]] std::string serialize_records(const WindowRecords& records);

// A state file larger than this is not one the store wrote; it is refused unread.
inline constexpr uint64_t MAX_STATE_FILE_SIZE = 16 * 1024 * 1024;

// Reads and parses the file. Only a regular file (a link is followed) of at most
// MAX_STATE_FILE_SIZE bytes is read; anything else is an error, never a wait or an exception.
[[nodiscard]] shell::Result<WindowRecords> read_records_file(const std::filesystem::path& path);

// Written with base::write_file_atomically.
[[nodiscard]] shell::Status write_records_file(const std::filesystem::path& path,
                                               const WindowRecords& records);

} // namespace pellwick::window_state
