// The window-state file's text as the store reads it at start, and the store's own writing of
// whatever was accepted.

#include "checks.h"
#include "window_state/records.h"

namespace pellwick::fuzz {

Finding check_window_state(std::string_view input) {
    using namespace window_state;
    auto records = parse_records(input);
    if (!records)
        return std::nullopt;
    const std::string written = serialize_records(*records);
    if (written.empty() || written.back() != '}')
        return "written file does not end with its closing brace:\n" + written;
    auto again = parse_records(written);
    if (!again)
        return "written file is not read back: " + again.error().message + "\n" + written;
    if (*again != *records)
        return "records change when written and read again:\n" + written;
    if (serialize_records(*again) != written)
        return "writing the records read back gives another file:\n" + written;
    return std::nullopt;
}

} // namespace pellwick::fuzz
