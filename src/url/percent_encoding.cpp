/*
 * Percent-encodes and decodes strings, looking each byte up in the class table to see whether it
 * needs encoding. The encoders copy runs of unaffected bytes in one go and pass the byte that ends
 * a run to append_encoded_at, which writes its replacement and returns the index to continue from.
 * Decoding works on plain bytes and does not check that the result is UTF-8;
 * utf8_decode_without_bom is the separate step for that.
 */
#include "url/percent_encoding.h"

#include "text/utf8.h"

namespace pellwick::url {
namespace detail {

namespace {

constexpr char kUpperHex[] = "0123456789ABCDEF";

// Writes the high half of the byte first, in upper case: 0x2F becomes "%2F".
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
    // Reached only for a value outside the enumerators; the C0 control set is the smallest,
    // contained in all the others.
    return kEncodeC0Control;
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
    // Ill-formed input stands for U+FFFD, as decoding it to a scalar value string would.
    const utf8::Step step = utf8::decode_step(input.substr(i), utf8::IllFormed::ReplaceEachSubpart);
    if (!step.well_formed) {
        // The UTF-8 bytes of U+FFFD, written once for the whole ill-formed step that is skipped.
        out.append("%EF%BF%BD");
        return i + step.length;
    }
    // Each byte of the sequence gets its own escape, so "é" (C3 A9) becomes "%C3%A9".
    for (std::size_t k = 0; k < step.length; ++k)
        append_encoded_byte(out, static_cast<unsigned char>(input[i + k]));
    return i + step.length;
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
        // The stop test comes before encoding, so a byte in both masks ends the scan unencoded.
        // With kEncodeQuery and kHash, "#" is left for the caller at the returned index.
        if (run == n || (byte_class(data[run]) & stop) != 0)
            return run;
        i = append_encoded_at(out, input, run, false);
    }
}

void append_percent_encoded(std::string& out, std::string_view input, std::uint32_t encode,
                            bool space_as_plus) {
    if (!space_as_plus) {
        // A stop mask of zero matches no byte, so this runs to the end of the input.
        append_encoded_until(out, input, 0, encode, 0);
        return;
    }
    std::size_t i = 0;
    const std::size_t n = input.size();
    while (i < n) {
        std::size_t run = i;
        // Space is tested on its own, so it becomes "+" whatever the set says. The form set
        // contains "+" itself, which turns into "%2B" and stays distinct from a space.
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
        // An incomplete or malformed escape such as "%4" or "%zz" is not an error; its "%" is
        // copied like any other character.
        if (c == '%' && i + 2 < n && is_ascii_hex_digit(input[i + 1]) &&
            is_ascii_hex_digit(input[i + 2])) {
            out.push_back(
                static_cast<char>(hex_value(input[i + 1]) * 16 + hex_value(input[i + 2])));
            // Decoded bytes are not scanned again: "%2541" gives "%41", and "%2B" stays "+" even
            // with plus_as_space.
            i += 2;
        } else if (plus_as_space && c == '+') {
            out.push_back(' ');
        } else {
            out.push_back(c);
        }
    }
}

} // namespace detail

std::string utf8_percent_encode(std::string_view input, PercentEncodeSet set) {
    std::string out;
    out.reserve(input.size());
    // Only the form set writes spaces as "+"; the other sets give "%20" where they contain the
    // space.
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
    utf8::append_replacing(out, bytes, utf8::IllFormed::ReplaceEachSubpart);
    return out;
}

} // namespace pellwick::url
