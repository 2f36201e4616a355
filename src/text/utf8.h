// The one UTF-8 decoder. Every caller names what becomes of ill-formed input: one U+FFFD per
// maximal subpart (the Unicode Standard's recommended practice, which the Encoding Standard's
// decoder follows), one U+FFFD per byte, or refusal of the whole text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace pellwick::utf8 {

inline constexpr char32_t REPLACEMENT_CHARACTER = U'\uFFFD';
inline constexpr std::string_view REPLACEMENT_CHARACTER_UTF8 = "\xEF\xBF\xBD";

enum class IllFormed {
    // One U+FFFD per maximal subpart: "\xE6\x97" is one.
    ReplaceEachSubpart,
    // One U+FFFD per byte: "\xE6\x97" is two.
    ReplaceEachByte,
};

// One step of decoding. A well-formed sequence gives its scalar value and byte length; an
// ill-formed one gives U+FFFD and the length of its maximal subpart (at least 1).
struct Step {
    char32_t scalar;
    std::size_t length;
    bool well_formed;
};

// https://encoding.spec.whatwg.org/#utf-8-decoder, one code point at a time. `bytes` must not
// be empty.
[[nodiscard]] inline Step decode_step(std::string_view bytes) {
    const auto lead = static_cast<unsigned char>(bytes[0]);
    if (lead < 0x80)
        return {lead, 1, true};
    std::size_t needed = 0;
    char32_t scalar = 0;
    unsigned char lower = 0x80;
    unsigned char upper = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        needed = 1;
        scalar = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        // E0 excludes overlong forms, ED the surrogates.
        lower = lead == 0xE0 ? 0xA0 : 0x80;
        upper = lead == 0xED ? 0x9F : 0xBF;
        needed = 2;
        scalar = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        // F0 excludes overlong forms, F4 caps at U+10FFFF.
        lower = lead == 0xF0 ? 0x90 : 0x80;
        upper = lead == 0xF4 ? 0x8F : 0xBF;
        needed = 3;
        scalar = lead & 0x07;
    } else {
        return {REPLACEMENT_CHARACTER, 1, false};
    }
    for (std::size_t i = 1; i <= needed; ++i) {
        if (i >= bytes.size())
            return {REPLACEMENT_CHARACTER, i, false};
        const auto byte = static_cast<unsigned char>(bytes[i]);
        if (byte < lower || byte > upper)
            return {REPLACEMENT_CHARACTER, i, false};
        lower = 0x80;
        upper = 0xBF;
        scalar = (scalar << 6) | (byte & 0x3F);
    }
    return {scalar, needed + 1, true};
}

// As decode_step, with the step of an ill-formed sequence cut to what `policy` makes one
// U+FFFD of.
[[nodiscard]] inline Step decode_step(std::string_view bytes, IllFormed policy) {
    Step step = decode_step(bytes);
    if (!step.well_formed && policy == IllFormed::ReplaceEachByte)
        step.length = 1;
    return step;
}

// Appends `bytes` with every ill-formed sequence replaced as `policy` says.
void append_replacing(std::string& out, std::string_view bytes, IllFormed policy);

// Whether `bytes` is UTF-8 throughout: the answer of callers that refuse ill-formed text.
[[nodiscard]] bool is_well_formed(std::string_view bytes);

} // namespace pellwick::utf8
