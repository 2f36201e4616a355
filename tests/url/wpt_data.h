#pragma once

// Loading of the web-platform-tests URL data in tests/data/wpt-url/ and the one list of cases
// that are expected to fail.

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace pellwick::url::testing {

// IdnaTestV2.json has lone surrogate escapes such as "\ud900", which nlohmann::json rejects. The
// WPT harness hands the strings to the URL API as USVStrings, which turns each lone surrogate
// into U+FFFD, so the escapes are rewritten to "\ufffd" before parsing.
inline std::string replace_lone_surrogate_escapes(std::string text) {
    auto escape_at = [&](std::size_t i) -> long {
        if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u')
            return -1;
        return std::strtol(text.substr(i + 2, 4).c_str(), nullptr, 16);
    };
    bool after_high = false; // The previous escape was a high surrogate (already checked).
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\')
            continue;
        if (i + 1 >= text.size() || text[i + 1] != 'u') {
            ++i; // Skip the escaped character, which may be a backslash.
            after_high = false;
            continue;
        }
        const long unit = escape_at(i);
        const bool high = unit >= 0xD800 && unit <= 0xDBFF;
        const bool low = unit >= 0xDC00 && unit <= 0xDFFF;
        const long next = escape_at(i + 6);
        if ((high && !(next >= 0xDC00 && next <= 0xDFFF)) || (low && !after_high))
            text.replace(i + 2, 4, "fffd");
        after_high = high && next >= 0xDC00 && next <= 0xDFFF;
        i += 5;
    }
    return text;
}

inline nlohmann::json load_wpt_json(std::string_view file_name) {
    const std::string path = std::string(PELLWICK_WPT_URL_DATA_DIR) + "/" + std::string(file_name);
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot open " + path);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return nlohmann::json::parse(replace_lone_surrogate_escapes(text));
}

// A JSON string value, or nullopt for null.
inline std::optional<std::string> optional_string(const nlohmann::json& value) {
    if (value.is_null())
        return std::nullopt;
    return value.get<std::string>();
}

// Printable form of a test string: JSON-escaped, so control characters show.
inline std::string printable(std::string_view s) {
    return nlohmann::json(std::string(s)).dump();
}

inline std::string printable_or_null(const std::optional<std::string>& s) {
    return s ? printable(*s) : std::string("null");
}

} // namespace pellwick::url::testing
