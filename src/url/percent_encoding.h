#pragma once

// Percent-encoding and the UTF-8 helpers the URL parser and the
// application/x-www-form-urlencoded code share.
// https://url.spec.whatwg.org/#percent-encoded-bytes

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace pellwick::url {

// https://url.spec.whatwg.org/#c0-control-percent-encode-set and the sets that follow it.
enum class PercentEncodeSet : std::uint8_t {
    C0Control,
    Fragment,
    Query,
    SpecialQuery,
    Path,
    Userinfo,
    Component,
    FormUrlencoded,
};

// https://url.spec.whatwg.org/#string-utf-8-percent-encode
// The input is taken as UTF-8; ill-formed sequences are encoded as U+FFFD.
[[nodiscard]] std::string utf8_percent_encode(std::string_view input, PercentEncodeSet set);

// https://url.spec.whatwg.org/#percent-decode (returns bytes, not necessarily UTF-8).
[[nodiscard]] std::string percent_decode(std::string_view input);

// UTF-8 decode without BOM (https://encoding.spec.whatwg.org/#utf-8-decode-without-bom):
// a leading BOM is kept and every ill-formed sequence becomes U+FFFD.
[[nodiscard]] std::string utf8_decode_without_bom(std::string_view bytes);

namespace detail {

constexpr bool is_ascii_digit(char c) {
    return c >= '0' && c <= '9';
}
constexpr bool is_ascii_alpha(char c) {
    return ((c | 0x20) >= 'a') && ((c | 0x20) <= 'z');
}
constexpr bool is_ascii_alphanumeric(char c) {
    return is_ascii_digit(c) || is_ascii_alpha(c);
}
constexpr bool is_ascii_hex_digit(char c) {
    return is_ascii_digit(c) || (((c | 0x20) >= 'a') && ((c | 0x20) <= 'f'));
}
constexpr char ascii_lowercase(char c) {
    return (c >= 'A' && c <= 'Z') ? char(c | 0x20) : c;
}
constexpr int hex_value(char c) {
    return is_ascii_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10;
}

// Classes of a byte, as bits of kByteClasses: membership of each percent-encode set (bytes >= 0x80
// are in all of them), the delimiters the URL parser stops at, and the forbidden code points.
enum ByteClass : std::uint32_t {
    kEncodeC0Control = 1 << 0,
    kEncodeFragment = 1 << 1,
    kEncodeQuery = 1 << 2,
    kEncodeSpecialQuery = 1 << 3,
    kEncodePath = 1 << 4,
    kEncodeUserinfo = 1 << 5,
    kEncodeComponent = 1 << 6,
    kEncodeFormUrlencoded = 1 << 7,
    kSlash = 1 << 8,     // '/'
    kBackslash = 1 << 9, // '\\'
    kQuestion = 1 << 10, // '?'
    kHash = 1 << 11,     // '#'
    kColon = 1 << 12,    // ':'
    kBracket = 1 << 13,  // '[' and ']'
    // https://url.spec.whatwg.org/#forbidden-host-code-point
    kForbiddenHost = 1 << 14,
    // https://url.spec.whatwg.org/#forbidden-domain-code-point
    kForbiddenDomain = 1 << 15,
    kAt = 1 << 16,       // '@'
    kNonAscii = 1 << 17, // 0x80 to 0xFF
    // https://url.spec.whatwg.org/#scheme-state: ASCII alphanumeric, '+', '-', '.'
    kSchemeCodePoint = 1 << 18,
};

namespace table {
constexpr void add(std::array<std::uint32_t, 256>& t, std::uint32_t bits, std::string_view chars) {
    for (char c : chars)
        t[static_cast<unsigned char>(c)] |= bits;
}
constexpr void add_range(std::array<std::uint32_t, 256>& t, std::uint32_t bits, unsigned first,
                         unsigned last) {
    for (unsigned b = first; b <= last; ++b)
        t[b] |= bits;
}
constexpr std::array<std::uint32_t, 256> make() {
    std::array<std::uint32_t, 256> t{};
    // https://url.spec.whatwg.org/#c0-control-percent-encode-set and the sets built on it.
    constexpr std::uint32_t all_sets = kEncodeC0Control | kEncodeFragment | kEncodeQuery |
                                       kEncodeSpecialQuery | kEncodePath | kEncodeUserinfo |
                                       kEncodeComponent | kEncodeFormUrlencoded;
    add_range(t, all_sets, 0x00, 0x1F);
    add_range(t, all_sets, 0x7F, 0xFF);
    add(t, kEncodeFragment, " \"<>`");
    constexpr std::uint32_t from_query = kEncodeQuery | kEncodeSpecialQuery | kEncodePath |
                                         kEncodeUserinfo | kEncodeComponent | kEncodeFormUrlencoded;
    add(t, from_query, " \"#<>");
    add(t, kEncodeSpecialQuery, "'");
    constexpr std::uint32_t from_path =
        kEncodePath | kEncodeUserinfo | kEncodeComponent | kEncodeFormUrlencoded;
    add(t, from_path, "?^`{}");
    constexpr std::uint32_t from_userinfo =
        kEncodeUserinfo | kEncodeComponent | kEncodeFormUrlencoded;
    add(t, from_userinfo, "/:;=@[\\]|");
    add(t, kEncodeComponent | kEncodeFormUrlencoded, "$%&+,");
    add(t, kEncodeFormUrlencoded, "!'()~");
    add(t, kSlash, "/");
    add(t, kBackslash, "\\");
    add(t, kQuestion, "?");
    add(t, kHash, "#");
    add(t, kColon, ":");
    add(t, kBracket, "[]");
    add(t, kForbiddenHost | kForbiddenDomain, std::string_view("\0\t\n\r #/:<>?@[\\]^|", 17));
    add_range(t, kForbiddenDomain, 0x00, 0x1F);
    add(t, kForbiddenDomain, "%\x7F");
    add(t, kAt, "@");
    add_range(t, kNonAscii, 0x80, 0xFF);
    add_range(t, kSchemeCodePoint, '0', '9');
    add_range(t, kSchemeCodePoint, 'A', 'Z');
    add_range(t, kSchemeCodePoint, 'a', 'z');
    add(t, kSchemeCodePoint, "+-.");
    return t;
}
} // namespace table

inline constexpr std::array<std::uint32_t, 256> kByteClasses = table::make();

constexpr std::uint32_t byte_class(char c) {
    return kByteClasses[static_cast<unsigned char>(c)];
}

// The class bit of a percent-encode set.
std::uint32_t encode_set_bit(PercentEncodeSet set);

// Appends the UTF-8 percent-encoding of `input` (taken as UTF-8) using the set whose class bit is
// `encode`. `space_as_plus` is the application/x-www-form-urlencoded variant.
void append_percent_encoded(std::string& out, std::string_view input, std::uint32_t encode,
                            bool space_as_plus = false);

// Like append_percent_encoded for `input` from `pos` up to the first byte with a class bit in
// `stop` (or the end), which it returns. One pass for the URL parser's components.
std::size_t append_encoded_until(std::string& out, std::string_view input, std::size_t pos,
                                 std::uint32_t encode, std::uint32_t stop);

// Appends the percent-decoding of `input`; with `plus_as_space`, '+' becomes a space first.
void append_percent_decoded(std::string& out, std::string_view input, bool plus_as_space = false);

} // namespace detail
} // namespace pellwick::url
