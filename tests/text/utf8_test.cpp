/*
 * Checks the UTF-8 code from three sides: replacing ill-formed bytes under both policies, decoding
 * a single scalar, and the strict yes-or-no check. Tables of byte strings drive the tests, and a
 * trace names the failing row.
 */
#include "text/utf8.h"

#include <gtest/gtest.h>
#include <string>

using namespace pellwick::utf8;

namespace {

std::string replaced(std::string_view bytes, IllFormed policy) {
    std::string out;
    append_replacing(out, bytes, policy);
    return out;
}

// n U+FFFD in a row.
std::string fffd(int n) {
    std::string out;
    for (int i = 0; i < n; ++i)
        out += REPLACEMENT_CHARACTER_UTF8;
    return out;
}

} // namespace

// The Unicode Standard's examples of U+FFFD substitution of maximal subparts (chapter 3.9,
// tables 3-8 to 3-11), each also one U+FFFD per byte, and refused whole by the strict check.
TEST(Utf8, IllFormedSequencesUnderEachPolicy) {
    struct Row {
        const char* note;
        std::string bytes;
        std::string per_subpart;
        std::string per_byte;
    };
    // In the row of truncated sequences, E1 80, E2, F0 91 92 and F1 BF are four subparts, hence
    // fffd(4), but 2+1+3+2 = 8 bytes, hence fffd(8). In the first row no prefix longer than one
    // byte is valid (80 cannot follow E0), so both policies give 8. "A" is a separate literal
    // because a hex escape would take it as another digit.
    const Row rows[] = {
        {"non-shortest forms: C0 AF, E0 80 BF, F0 81 82",
         "\xC0\xAF\xE0\x80\xBF\xF0\x81\x82"
         "A",
         fffd(8) + "A", fffd(8) + "A"},
        {"surrogates: ED A0 80, ED BF BF, ED AF",
         "\xED\xA0\x80\xED\xBF\xBF\xED\xAF"
         "A",
         fffd(8) + "A", fffd(8) + "A"},
        {"beyond U+10FFFF, FF, lone continuations",
         "\xF4\x91\x92\x93\xFF"
         "A\x80\xBF"
         "B",
         fffd(5) + "A" + fffd(2) + "B", fffd(5) + "A" + fffd(2) + "B"},
        {"truncated sequences: E1 80, E2, F0 91 92, F1 BF",
         "\xE1\x80\xE2\xF0\x91\x92\xF1\xBF"
         "A",
         fffd(4) + "A", fffd(8) + "A"},
        {"truncated at the end", "a\xE6\x97", "a" + fffd(1), "a" + fffd(2)},
        {"F8 lead byte of an old five-byte form", "\xF8\x88\x80\x80\x80", fffd(5), fffd(5)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.note);
        EXPECT_EQ(replaced(row.bytes, IllFormed::ReplaceEachSubpart), row.per_subpart);
        EXPECT_EQ(replaced(row.bytes, IllFormed::ReplaceEachByte), row.per_byte);
        EXPECT_FALSE(is_well_formed(row.bytes));
    }
}

TEST(Utf8, WellFormedTextDecodesToItsScalars) {
    struct Row {
        std::string bytes;
        char32_t scalar;
    };
    // The rows sit at the edges of each sequence length and on both sides of the surrogates,
    // U+D7FF and U+E000. U+FFFD itself must decode as well formed, so it is not mistaken for a
    // replacement.
    const Row rows[] = {
        {"A", U'A'},
        {"\xC2\x80", U'\u0080'},
        {"\xDF\xBF", U'\u07FF'},
        {"\xE0\xA0\x80", U'\u0800'},
        {"\xED\x9F\xBF", U'\uD7FF'},
        {"\xEE\x80\x80", U'\uE000'},
        {"\xEF\xBF\xBD", U'\uFFFD'},
        {"\xF0\x90\x80\x80", U'\U00010000'},
        {"\xF4\x8F\xBF\xBF", U'\U0010FFFF'},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.bytes);
        const Step step = decode_step(row.bytes);
        EXPECT_TRUE(step.well_formed);
        EXPECT_EQ(step.scalar, row.scalar);
        EXPECT_EQ(step.length, row.bytes.size());
        EXPECT_EQ(replaced(row.bytes, IllFormed::ReplaceEachSubpart), row.bytes);
        EXPECT_EQ(replaced(row.bytes, IllFormed::ReplaceEachByte), row.bytes);
    }
    // Empty input has nothing ill-formed in it, so it passes.
    EXPECT_TRUE(is_well_formed(""));
}

TEST(Utf8, RefusesMalformedSequences) {
    EXPECT_TRUE(is_well_formed("plain"));
    EXPECT_TRUE(is_well_formed("caf\xc3\xa9 \xe2\x80\x99 \xf0\x9f\x98\x80"));
    for (const char* bad : {"\x80", "\xc3", "\xc0\xaf", "\xe0\x80\xaf", "\xed\xa0\x80",
                            "\xf4\x90\x80\x80", "\xf8\x88\x80\x80\x80", "\xe2\x80"}) {
        // PrintToString escapes the bytes, which are not printable as text.
        SCOPED_TRACE(::testing::PrintToString(bad));
        EXPECT_FALSE(is_well_formed(bad));
    }
}
