#include "updates/update_texts.h"

#include "text/utf8.h"

namespace pellwick::updates {

std::string byte_count(uint64_t bytes) {
    if (bytes < 1000)
        return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
    // Integer tenths, rounded: printf's "%.1f" would write the locale's decimal comma, and a
    // value that rounds up to 1000 moves to the next unit.
    struct Unit {
        uint64_t size;
        const char* name;
    };
    static constexpr Unit UNITS[] = {{1000, "KB"}, {1000'000, "MB"}, {1000'000'000, "GB"}};
    uint64_t tenths = 0;
    const char* name = "TB";
    bool found = false;
    for (const auto& unit : UNITS) {
        tenths = (bytes / unit.size) * 10 + ((bytes % unit.size) * 10 + unit.size / 2) / unit.size;
        if (tenths < 10'000) {
            name = unit.name;
            found = true;
            break;
        }
    }
    if (!found) {
        constexpr uint64_t TB = 1000'000'000'000;
        tenths = (bytes / TB) * 10 + ((bytes % TB) * 10 + TB / 2) / TB;
    }
    return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " " + name;
}

shell::ProgressView download_view(std::string_view version, uint64_t received,
                                  std::optional<uint64_t> total) {
    shell::ProgressView view;
    view.text = "Downloading Pellwick " + std::string(version) + "\u2026";
    if (total && *total > 0) {
        view.detail = byte_count(received) + " of " + byte_count(*total);
        view.fraction = received >= *total ? 1.0 : double(received) / double(*total);
    } else if (received > 0) {
        view.detail = byte_count(received);
    }
    return view;
}

shell::ProgressView installing_view(std::string_view version) {
    shell::ProgressView view;
    view.text = "Installing Pellwick " + std::string(version) + "\u2026";
    view.cancellable = false;
    return view;
}

namespace {

bool removed(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x061C || c == 0x200E || c == 0x200F ||
           (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

bool blank(char c) {
    return c == ' ' || c == '\n';
}

void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += char(c);
    } else if (c < 0x800) {
        out += char(0xC0 | (c >> 6));
        out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += char(0xE0 | (c >> 12));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    } else {
        out += char(0xF0 | (c >> 18));
        out += char(0x80 | ((c >> 12) & 0x3F));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    }
}

} // namespace

std::string notes_for_display(std::string_view notes) {
    // Cleaned first, each character's start remembered, so that the cut falls between characters.
    std::string clean;
    std::vector<size_t> starts;
    for (size_t at = 0; at < notes.size();) {
        auto step = utf8::decode_step(notes.substr(at), utf8::IllFormed::ReplaceEachSubpart);
        at += step.length;
        char32_t c = step.scalar;
        if (c == '\r') {
            c = '\n';
            if (at < notes.size() && notes[at] == '\n')
                ++at;
        } else if (c == '\t') {
            c = ' ';
        } else if (c == 0x2028 || c == 0x2029) {
            c = '\n';
        }
        if (c != '\n' && removed(c))
            continue;
        starts.push_back(clean.size());
        append_utf8(clean, c);
    }
    // Surrounding blank space.
    size_t first = 0;
    while (first < starts.size() && blank(clean[starts[first]]))
        ++first;
    size_t last = starts.size();
    while (last > first && blank(clean[starts[last - 1]]))
        --last;
    if (first == last)
        return {};
    const size_t length = last - first;
    const auto end_of = [&](size_t index) {
        return index < starts.size() ? starts[index] : clean.size();
    };
    if (length <= NOTES_LIMIT)
        return clean.substr(starts[first], end_of(last) - starts[first]);
    size_t cut = first + NOTES_LIMIT - 1;
    while (cut > first && blank(clean[starts[cut - 1]]))
        --cut;
    return clean.substr(starts[first], starts[cut] - starts[first]) + "\u2026";
}

bool ProgressPacer::due(Clock::time_point now) {
    if (m_last && now - *m_last < PROGRESS_INTERVAL)
        return false;
    m_last = now;
    return true;
}

} // namespace pellwick::updates
