/*
 * Turns a suggested download name into a plain file name and derives the further names to try when
 * one is taken. The suggestion is reduced first; each attempt then cuts the name to the byte limit
 * and adds its number before the extension. The functions keep no state.
 */
#include "shell/download_names.h"

namespace pellwick::shell {

namespace {

// The longest prefix of `text` of at most `max_bytes` bytes that ends between UTF-8 characters.
std::string_view utf8_prefix(std::string_view text, size_t max_bytes) {
    if (text.size() <= max_bytes)
        return text;
    size_t end = max_bytes;
    // Steps back over UTF-8 continuation bytes (10xxxxxx): "aé" is three bytes, and a limit of 2
    // falls inside "é", so only "a" is kept.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end;
    return text.substr(0, end);
}

} // namespace

std::string download_file_name(std::string_view suggested) {
    // Both separators: a name meant for another system must not become a path on this one.
    auto slash = suggested.find_last_of("/\\");
    std::string_view base =
        slash == std::string_view::npos ? suggested : suggested.substr(slash + 1);
    std::string name;
    // Drops control characters. The cast matters: with a signed char, the bytes of non-ASCII
    // letters would be negative and be dropped too.
    for (char c : base)
        if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f)
            name += c;
    if (name.empty() || name == "." || name == "..")
        return std::string(DOWNLOAD_FALLBACK_NAME);
    return name;
}

std::string numbered_file_name(std::string_view name, unsigned n) {
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0)
        dot = name.size();
    std::string out(name.substr(0, dot));
    out += " (" + std::to_string(n) + ")";
    out += name.substr(dot);
    return out;
}

std::string fit_file_name(std::string_view name, size_t max_bytes) {
    if (name.size() <= max_bytes)
        return std::string(name);
    auto dot = name.rfind('.');
    // The extension's length includes its dot. When it would leave no byte for the stem, the name
    // is cut as a whole.
    if (dot == std::string_view::npos || dot == 0 || name.size() - dot >= max_bytes)
        return std::string(utf8_prefix(name, max_bytes));
    std::string_view extension = name.substr(dot);
    std::string out(utf8_prefix(name.substr(0, dot), max_bytes - extension.size()));
    out += extension;
    return out;
}

std::string download_candidate_name(std::string_view name, unsigned attempt, size_t max_bytes) {
    if (attempt == 0)
        return fit_file_name(name, max_bytes);
    // The length of the " (n)" suffix, taken off the limit beforehand. For "abcdef.txt", attempt 1
    // and 12 bytes, it is 4: the name is cut to "abcd.txt" and becomes "abcd (1).txt", exactly 12.
    size_t number = numbered_file_name("", attempt).size();
    return numbered_file_name(fit_file_name(name, max_bytes > number ? max_bytes - number : 0),
                              attempt);
}

} // namespace pellwick::shell
