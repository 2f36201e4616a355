#include "window_state/records.h"

#include "base/atomic_write.h"

#include <algorithm>
#include <array>
#include <bitset>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace pellwick::window_state {

namespace {

using nlohmann::json;
using shell::Error;
using shell::fail;

constexpr size_t FIELD_COUNT = 10;
constexpr std::array<std::string_view, FIELD_COUNT> FIELD_NAMES = {
    "width",  "height",    "x",       "y",         "prev_x",
    "prev_y", "maximized", "visible", "decorated", "fullscreen"};

// The optional member after the ten: the scale the record was measured at.
constexpr std::string_view SCALE_NAME = "scale";
constexpr size_t SCALE_FIELD = FIELD_COUNT;
// The optional member after it: written only as true, when the record's place is unknown.
constexpr std::string_view PLACE_UNKNOWN_NAME = "place_unknown";
constexpr size_t PLACE_UNKNOWN_FIELD = FIELD_COUNT + 1;
// Beyond any screen's scale: such a member is not one the store wrote, and is skipped.
constexpr double MAX_SCALE = 16;

std::optional<size_t> field_index(std::string_view name) {
    for (size_t i = 0; i < FIELD_COUNT; ++i)
        if (FIELD_NAMES[i] == name)
            return i;
    return std::nullopt;
}

// A scalar JSON value as the reader needs it: integers keep sign and magnitude apart so that
// every range check is exact, whatever width the parser reported them in.
struct Scalar {
    enum class Kind { Boolean, Integer, Float, Other };
    Kind kind = Kind::Other;
    bool boolean = false;
    bool negative = false;
    uint64_t magnitude = 0;
    double number = 0;
};

// An unusable scale (not a number from 0 to MAX_SCALE) counts as none: the ten members alone
// still make the record.
void assign_scale(WindowRecord& record, const Scalar& value) {
    double scale = value.kind == Scalar::Kind::Float ? value.number
                   : value.kind == Scalar::Kind::Integer && !value.negative
                       ? static_cast<double>(value.magnitude)
                       : 0;
    if (scale > 0 && scale <= MAX_SCALE)
        record.scale = scale;
}

// Anything but a boolean counts as none: the place is then known, as in a file without it.
void assign_place_unknown(WindowRecord& record, const Scalar& value) {
    record.place_unknown = value.kind == Scalar::Kind::Boolean && value.boolean;
}

bool assign_field(WindowRecord& record, size_t index, const Scalar& value) {
    using Kind = Scalar::Kind;
    constexpr uint64_t U32_MAX = std::numeric_limits<uint32_t>::max();
    constexpr uint64_t I32_MAX = std::numeric_limits<int32_t>::max();
    auto as_u32 = [&](uint32_t& field) {
        if (value.kind != Kind::Integer || value.negative || value.magnitude > U32_MAX)
            return false;
        field = static_cast<uint32_t>(value.magnitude);
        return true;
    };
    auto as_i32 = [&](int32_t& field) {
        if (value.kind != Kind::Integer || value.magnitude > I32_MAX + (value.negative ? 1 : 0))
            return false;
        auto magnitude = static_cast<int64_t>(value.magnitude);
        field = static_cast<int32_t>(value.negative ? -magnitude : magnitude);
        return true;
    };
    auto as_bool = [&](bool& field) {
        if (value.kind != Kind::Boolean)
            return false;
        field = value.boolean;
        return true;
    };
    switch (index) {
    case 0:
        return as_u32(record.width);
    case 1:
        return as_u32(record.height);
    case 2:
        return as_i32(record.x);
    case 3:
        return as_i32(record.y);
    case 4:
        return as_i32(record.prev_x);
    case 5:
        return as_i32(record.prev_y);
    case 6:
        return as_bool(record.maximized);
    case 7:
        return as_bool(record.visible);
    case 8:
        return as_bool(record.decorated);
    case 9:
        return as_bool(record.fullscreen);
    }
    return false;
}

// SAX handler for the state file. The DOM parser would silently keep the last of two equal
// member names and would read 1.0 as a number like 1; the event stream shows both. Returning
// false from any event stops the parse, which then fails as a whole.
class RecordsReader {
public:
    bool null() { return scalar({}); }
    bool boolean(bool value) { return scalar({Scalar::Kind::Boolean, value, false, 0}); }
    bool number_integer(json::number_integer_t value) {
        // Negating in unsigned arithmetic keeps the most negative value defined.
        uint64_t magnitude =
            value < 0 ? uint64_t{0} - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
        return scalar({Scalar::Kind::Integer, false, value < 0, magnitude});
    }
    bool number_unsigned(json::number_unsigned_t value) {
        return scalar({Scalar::Kind::Integer, false, false, value});
    }
    bool number_float(json::number_float_t value, const json::string_t&) {
        return scalar({Scalar::Kind::Float, false, false, 0, value});
    }
    bool string(json::string_t&) { return scalar({}); }
    bool binary(json::binary_t&) { return scalar({}); }

    bool start_object(std::size_t) {
        if (skipping_compound())
            return true;
        switch (m_where) {
        case Where::Start:
            m_where = Where::Labels;
            return true;
        case Where::Labels:
            m_where = Where::RecordObject;
            m_record = {};
            m_seen.reset();
            m_optional_seen.reset();
            return true;
        default:
            return false;
        }
    }
    bool start_array(std::size_t) {
        if (skipping_compound())
            return true;
        if (m_where != Where::Labels)
            return false;
        m_where = Where::RecordArray;
        m_record = {};
        m_count = 0;
        return true;
    }
    bool key(json::string_t& name) {
        if (m_skip_depth > 0)
            return true;
        if (m_where == Where::Labels) {
            m_label = std::move(name);
            return true;
        }
        for (auto [optional, field] : {std::pair{SCALE_NAME, SCALE_FIELD},
                                       std::pair{PLACE_UNKNOWN_NAME, PLACE_UNKNOWN_FIELD}}) {
            if (name != optional)
                continue;
            if (m_optional_seen.test(field - FIELD_COUNT))
                return false;
            m_optional_seen.set(field - FIELD_COUNT);
            m_field = field;
            return true;
        }
        auto index = field_index(name);
        if (!index) {
            m_skip_next = true;
            return true;
        }
        if (m_seen.test(*index))
            return false;
        m_seen.set(*index);
        m_field = *index;
        return true;
    }
    bool end_object() {
        if (m_skip_depth > 0) {
            --m_skip_depth;
            return true;
        }
        if (m_where == Where::Labels) {
            m_where = Where::Done;
            return true;
        }
        if (!m_seen.all())
            return false;
        return finish_record();
    }
    bool end_array() {
        if (m_skip_depth > 0) {
            --m_skip_depth;
            return true;
        }
        if (m_count != FIELD_COUNT)
            return false;
        return finish_record();
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
        return false;
    }

    bool complete() const { return m_where == Where::Done; }
    WindowRecords take() { return std::move(m_records); }

private:
    enum class Where { Start, Labels, RecordObject, RecordArray, Done };

    // The value of an ignored member may itself be an object or array; its events are skipped
    // until it closes.
    bool skipping_compound() {
        if (m_skip_depth > 0) {
            ++m_skip_depth;
            return true;
        }
        if (m_skip_next) {
            m_skip_next = false;
            m_skip_depth = 1;
            return true;
        }
        return false;
    }

    bool scalar(const Scalar& value) {
        if (m_skip_depth > 0)
            return true;
        if (m_skip_next) {
            m_skip_next = false;
            return true;
        }
        switch (m_where) {
        case Where::RecordObject:
            if (m_field == SCALE_FIELD) {
                assign_scale(m_record, value);
                return true;
            }
            if (m_field == PLACE_UNKNOWN_FIELD) {
                assign_place_unknown(m_record, value);
                return true;
            }
            return assign_field(m_record, m_field, value);
        case Where::RecordArray:
            return m_count < FIELD_COUNT && assign_field(m_record, m_count++, value);
        default:
            return false;
        }
    }

    bool finish_record() {
        // A label given twice keeps its last record, as JSON objects usually read.
        m_records.insert_or_assign(std::move(m_label), m_record);
        m_label.clear();
        m_where = Where::Labels;
        return true;
    }

    Where m_where = Where::Start;
    WindowRecords m_records;
    std::string m_label;
    WindowRecord m_record;
    std::bitset<FIELD_COUNT> m_seen;
    size_t m_field = 0;
    size_t m_count = 0;
    std::bitset<2> m_optional_seen; // scale, place_unknown
    bool m_skip_next = false;
    int m_skip_depth = 0;
};

std::string errno_text(std::string_view what, int error) {
    return std::string(what) + ": " + std::strerror(error);
}

} // namespace

shell::Result<WindowRecords> parse_records(std::string_view text) {
    RecordsReader reader;
    bool parsed = false;
    try {
        parsed = json::sax_parse(text, &reader);
    } catch (const std::exception& e) {
        return fail(Error::invalid(std::string("window state unreadable: ") + e.what()));
    }
    if (!parsed || !reader.complete())
        return fail(Error::invalid("window state is not a valid record map"));
    return reader.take();
}

std::string serialize_records(const WindowRecords& records) {
    if (records.empty())
        return "{}";
    std::string out = "{\n";
    bool first_record = true;
    for (const auto& [label, r] : records) {
        if (!first_record)
            out += ",\n";
        first_record = false;
        // A label that is not UTF-8 gets replacement characters rather than making the whole
        // file unreadable.
        out += "  " + json(label).dump(-1, ' ', false, json::error_handler_t::replace) + ": {\n";
        auto bool_text = [](bool b) { return std::string(b ? "true" : "false"); };
        const std::array<std::string, FIELD_COUNT> values = {
            std::to_string(r.width), std::to_string(r.height), std::to_string(r.x),
            std::to_string(r.y),     std::to_string(r.prev_x), std::to_string(r.prev_y),
            bool_text(r.maximized),  bool_text(r.visible),     bool_text(r.decorated),
            bool_text(r.fullscreen)};
        for (size_t i = 0; i < FIELD_COUNT; ++i) {
            out += "    \"";
            out += FIELD_NAMES[i];
            out += "\": " + values[i];
            out += i + 1 < FIELD_COUNT || r.scale || r.place_unknown ? ",\n" : "\n";
        }
        if (r.scale) {
            out += "    \"";
            out += SCALE_NAME;
            // 2, not 2.0, for the usual whole scales.
            const double whole = std::floor(*r.scale);
            out += "\": " +
                   (whole == *r.scale ? std::to_string(static_cast<int64_t>(whole))
                                      : json(*r.scale).dump()) +
                   (r.place_unknown ? ",\n" : "\n");
        }
        if (r.place_unknown) {
            out += "    \"";
            out += PLACE_UNKNOWN_NAME;
            out += "\": true\n";
        }
        out += "  }";
    }
    out += "\n}";
    return out;
}

shell::Result<WindowRecords> read_records_file(const std::filesystem::path& path) {
    // Whatever a local setup leaves at the path must not stop the start: a FIFO would block a
    // plain open for ever, a device can be read without end, and a directory makes streams throw.
    try {
        int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0)
            return fail(Error::io(errno_text("cannot open " + path.string(), errno)));
        struct Closer {
            int fd;
            ~Closer() { ::close(fd); }
        } closer{fd};
        struct stat file {};
        if (::fstat(fd, &file) != 0)
            return fail(Error::io(errno_text("cannot read " + path.string(), errno)));
        if (!S_ISREG(file.st_mode))
            return fail(Error::io(path.string() + " is not a regular file"));
        if (file.st_size < 0 || static_cast<uint64_t>(file.st_size) > MAX_STATE_FILE_SIZE)
            return fail(Error::io(path.string() + " is too large for a window state"));
        // The file may grow while it is read: one byte past the bound is enough to refuse it.
        std::string text(static_cast<size_t>(file.st_size) + 1, '\0');
        size_t length = 0;
        for (;;) {
            if (length == text.size()) {
                if (length > MAX_STATE_FILE_SIZE)
                    return fail(Error::io(path.string() + " is too large for a window state"));
                text.resize(std::min<size_t>(text.size() * 2, MAX_STATE_FILE_SIZE + 1));
            }
            ssize_t n = ::read(fd, text.data() + length, text.size() - length);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                return fail(Error::io(errno_text("cannot read " + path.string(), errno)));
            }
            if (n == 0)
                break;
            length += static_cast<size_t>(n);
        }
        text.resize(length);
        return parse_records(text);
    } catch (const std::exception& e) {
        return fail(Error::io("cannot read " + path.string() + ": " + e.what()));
    }
}

shell::Status write_records_file(const std::filesystem::path& path, const WindowRecords& records) {
    return base::write_file_atomically(path, serialize_records(records));
}

} // namespace pellwick::window_state
