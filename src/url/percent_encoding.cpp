#include "url/percent_encoding.h"

namespace pellwick::url {
namespace detail {

namespace {

constexpr char kUpperHex[] = "0123456789ABCDEF";

void append_encoded_byte(std::string& out, unsigned char b) {
    const char buf[3] = {'%', kUpperHex[b >> 4], kUpperHex[b & 0xF]};
    out.append(buf, 3);
}

} // namespace

std::uint32_t encode_set_bit(PercentEncodeSet set) {
    switch (set) {
    case PercentEncodeSet::C0Control:
        return kEncodeC0Control;
    case PercentEncodeSet::Fragment:
        return kEncodeFragment;
    case PercentEncodeSet::Query:
        return kEncodeQuery;
    case PercentEncodeSet::SpecialQuery:
        return kEncodeSpecialQuery;
    case PercentEncodeSet::Path:
        return kEncodePath;
    case PercentEncodeSet::Userinfo:
        return kEncodeUserinfo;
    case PercentEncodeSet::Component:
        return kEncodeComponent;
    case PercentEncodeSet::FormUrlencoded:
        return kEncodeFormUrlencoded;
    }
    return kEncodeC0Control;
}

std::size_t utf8_sequence_length(std::string_view bytes, std::size_t* bad_length) {
    // https://encoding.spec.whatwg.org/#utf-8-decoder
    const auto b0 = static_cast<unsigned char>(bytes[0]);
    std::size_t needed = 0;
    unsigned char lower = 0x80;
    unsigned char upper = 0xBF;
    if (b0 < 0x80) {
        return 1;
    } else if (b0 >= 0xC2 && b0 <= 0xDF) {
        needed = 1;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        // E0 excludes overlong forms, ED excludes surrogates.
        if (b0 == 0xE0)
            lower = 0xA0;
        if (b0 == 0xED)
            upper = 0x9F;
        needed = 2;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        // F0 excludes overlong forms, F4 caps at U+10FFFF.
        if (b0 == 0xF0)
            lower = 0x90;
        if (b0 == 0xF4)
            upper = 0x8F;
        needed = 3;
    } else {
        *bad_length = 1;
        return 0;
    }
    for (std::size_t i = 1; i <= needed; ++i) {
        if (i >= bytes.size()) {
            *bad_length = i;
            return 0;
        }
        const auto b = static_cast<unsigned char>(bytes[i]);
        if (b < lower || b > upper) {
            *bad_length = i;
            return 0;
        }
        lower = 0x80;
        upper = 0xBF;
    }
    return needed + 1;
}

namespace {

// Encodes the byte or UTF-8 sequence at `i` (which is in the encode set) and returns the index
// after it.
std::size_t append_encoded_at(std::string& out, std::string_view input, std::size_t i,
                              bool space_as_plus) {
    const auto b = static_cast<unsigned char>(input[i]);
    if (b < 0x80) {
        if (space_as_plus && b == ' ')
            out.push_back('+');
        else
            append_encoded_byte(out, b);
        return i + 1;
    }
    std::size_t bad = 0;
    const std::size_t len = utf8_sequence_length(input.substr(i), &bad);
    if (len == 0) {
        // Ill-formed input stands for U+FFFD, as decoding it to a scalar value string would.
        out.append("%EF%BF%BD");
        return i + bad;
    }
    for (std::size_t k = 0; k < len; ++k)
        append_encoded_byte(out, static_cast<unsigned char>(input[i + k]));
    return i + len;
}

} // namespace

std::size_t append_encoded_until(std::string& out, std::string_view input, std::size_t pos,
                                 std::uint32_t encode, std::uint32_t stop) {
    const char* const data = input.data();
    const std::size_t n = input.size();
    const std::uint32_t mask = encode | stop;
    std::size_t i = pos;
    while (true) {
        // Copy the longest run that needs no encoding in one go.
        std::size_t run = i;
        while (run < n && (byte_class(data[run]) & mask) == 0)
            ++run;
        out.append(data + i, run - i);
        if (run == n || (byte_class(data[run]) & stop) != 0)
            return run;
        i = append_encoded_at(out, input, run, false);
    }
}

void append_percent_encoded(std::string& out, std::string_view input, std::uint32_t encode,
                            bool space_as_plus) {
    if (!space_as_plus) {
        append_encoded_until(out, input, 0, encode, 0);
        return;
    }
    std::size_t i = 0;
    const std::size_t n = input.size();
    while (i < n) {
        std::size_t run = i;
        while (run < n && (byte_class(input[run]) & encode) == 0 && input[run] != ' ')
            ++run;
        out.append(input.data() + i, run - i);
        if (run == n)
            break;
        i = append_encoded_at(out, input, run, true);
    }
}

void append_percent_decoded(std::string& out, std::string_view input, bool plus_as_space) {
    const std::size_t n = input.size();
    for (std::size_t i = 0; i < n; ++i) {
        const char c = input[i];
        if (c == '%' && i + 2 < n && is_ascii_hex_digit(input[i + 1]) &&
            is_ascii_hex_digit(input[i + 2])) {
            out.push_back(
                static_cast<char>(hex_value(input[i + 1]) * 16 + hex_value(input[i + 2])));
            i += 2;
        } else if (plus_as_space && c == '+') {
            out.push_back(' ');
        } else {
            out.push_back(c);
        }
    }
}

void append_utf8_replacing_invalid(std::string& out, std::string_view bytes) {
    std::size_t i = 0;
    const std::size_t n = bytes.size();
    while (i < n) {
        std::size_t run = i;
        while (run < n && static_cast<unsigned char>(bytes[run]) < 0x80)
            ++run;
        out.append(bytes.data() + i, run - i);
        i = run;
        if (i == n)
            break;
        std::size_t bad = 0;
        const std::size_t len = utf8_sequence_length(bytes.substr(i), &bad);
        if (len == 0) {
            out.append("\xEF\xBF\xBD");
            i += bad;
        } else {
            out.append(bytes.data() + i, len);
            i += len;
        }
    }
}

} // namespace detail

std::string utf8_percent_encode(std::string_view input, PercentEncodeSet set) {
    std::string out;
    out.reserve(input.size());
    detail::append_percent_encoded(out, input, detail::encode_set_bit(set),
                                   set == PercentEncodeSet::FormUrlencoded);
    return out;
}

std::string percent_decode(std::string_view input) {
    std::string out;
    out.reserve(input.size());
    detail::append_percent_decoded(out, input);
    return out;
}

std::string utf8_decode_without_bom(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    detail::append_utf8_replacing_invalid(out, bytes);
    return out;
}

} // namespace pellwick::url
