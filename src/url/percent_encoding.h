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

// One bit per byte: set when the byte must be percent-encoded. Bytes >= 0x80 are in every set.
class ByteSet {
public:
    constexpr bool contains(unsigned char c) const { return (m_bits[c >> 6] >> (c & 63)) & 1; }
    constexpr bool contains(char c) const { return contains(static_cast<unsigned char>(c)); }
    constexpr ByteSet with(std::string_view chars) const {
        ByteSet out = *this;
        for (char c : chars) {
            auto b = static_cast<unsigned char>(c);
            out.m_bits[b >> 6] |= std::uint64_t{1} << (b & 63);
        }
        return out;
    }
    constexpr ByteSet with_range(unsigned char first, unsigned char last) const {
        ByteSet out = *this;
        for (unsigned b = first; b <= last; ++b)
            out.m_bits[b >> 6] |= std::uint64_t{1} << (b & 63);
        return out;
    }

private:
    std::array<std::uint64_t, 4> m_bits{};
};

// https://url.spec.whatwg.org/#c0-control-percent-encode-set
inline constexpr ByteSet kC0ControlSet = ByteSet{}.with_range(0x00, 0x1F).with_range(0x7F, 0xFF);
inline constexpr ByteSet kFragmentSet = kC0ControlSet.with(" \"<>`");
inline constexpr ByteSet kQuerySet = kC0ControlSet.with(" \"#<>");
inline constexpr ByteSet kSpecialQuerySet = kQuerySet.with("'");
inline constexpr ByteSet kPathSet = kQuerySet.with("?^`{}");
inline constexpr ByteSet kUserinfoSet = kPathSet.with("/:;=@[\\]|");
inline constexpr ByteSet kComponentSet = kUserinfoSet.with("$%&+,");
inline constexpr ByteSet kFormUrlencodedSet = kComponentSet.with("!'()~");

// https://url.spec.whatwg.org/#forbidden-host-code-point
inline constexpr ByteSet kForbiddenHostSet =
    ByteSet{}.with(std::string_view("\0\t\n\r #/:<>?@[\\]^|", 17));
// https://url.spec.whatwg.org/#forbidden-domain-code-point
inline constexpr ByteSet kForbiddenDomainSet =
    kForbiddenHostSet.with_range(0x00, 0x1F).with("%").with_range(0x7F, 0x7F);

const ByteSet& byte_set(PercentEncodeSet set);

// Length of the well-formed UTF-8 sequence at the start of `bytes`, or 0 when it is ill-formed;
// then `*bad_length` receives the length of the maximal ill-formed subpart (at least 1), which
// is what one U+FFFD replaces (https://encoding.spec.whatwg.org/#utf-8-decoder).
std::size_t utf8_sequence_length(std::string_view bytes, std::size_t* bad_length);

// Appends the UTF-8 percent-encoding of `input` (taken as UTF-8) using `set`.
// `space_as_plus` is the application/x-www-form-urlencoded variant.
void append_percent_encoded(std::string& out, std::string_view input, const ByteSet& set,
                            bool space_as_plus = false);

// Appends the percent-decoding of `input`; with `plus_as_space`, '+' becomes a space first.
void append_percent_decoded(std::string& out, std::string_view input, bool plus_as_space = false);

// Appends `bytes`, replacing each ill-formed UTF-8 sequence with U+FFFD.
void append_utf8_replacing_invalid(std::string& out, std::string_view bytes);

} // namespace detail
} // namespace pellwick::url
