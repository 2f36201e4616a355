/*
 * Turns the host part of a URL into its serialised form: an IPv6 literal, an opaque host, an IPv4
 * address or a domain. detail::parse_host drives the work: brackets lead to the IPv6 parser,
 * opaque input is checked and percent-encoded, and other input is percent-decoded and mapped to
 * ASCII. Only that mapped text is tested for being an IPv4 address, because decoding and mapping
 * can themselves produce digits and dots. Results are appended to a caller's string, so the
 * helpers remember its starting length to inspect or undo just their own part. The two ICU handles
 * are opened on first use and shared by later calls.
 */
#include "url/host.h"

#include "url/percent_encoding.h"

#include <limits>
#include <memory>
#include <unicode/uidna.h>

namespace pellwick::url {

namespace {

using detail::ascii_lowercase;
using detail::hex_value;
using detail::is_ascii_digit;
using detail::is_ascii_hex_digit;

// The URL Standard runs UTS #46 with CheckHyphens and VerifyDnsLength false; ICU always reports
// those checks, so their bits are dropped.
constexpr std::uint32_t kLenientIgnoredErrors =
    UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4 |
    UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG;

// Nontransitional processing keeps deviation characters such as U+00DF, so "faß" becomes an "xn--"
// label instead of "fass".
constexpr std::uint32_t kCommonIdnaOptions = UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ |
                                             UIDNA_NONTRANSITIONAL_TO_ASCII |
                                             UIDNA_NONTRANSITIONAL_TO_UNICODE;

// Returns null when ICU cannot open the instance; unicode_to_ascii turns that into an ordinary
// failure.
const UIDNA* open_idna(std::uint32_t options) {
    UErrorCode err = U_ZERO_ERROR;
    UIDNA* idna = uidna_openUTS46(options, &err);
    if (U_FAILURE(err))
        return nullptr;
    return idna; // Deliberately kept for the life of the process; ICU objects are immutable.
}

// The static is initialised once, even with several threads calling. A failed open is remembered
// as null too, so later lenient conversions fail without another attempt.
const UIDNA* lenient_idna() {
    static const UIDNA* const idna = open_idna(kCommonIdnaOptions);
    return idna;
}

// ICU fixes the options when an instance is opened, so the strict rules need a handle of their
// own.
const UIDNA* strict_idna() {
    static const UIDNA* const idna = open_idna(kCommonIdnaOptions | UIDNA_USE_STD3_RULES);
    return idna;
}

// https://url.spec.whatwg.org/#domain-parser-toascii: Unicode ToASCII with
// CheckHyphens, UseSTD3ASCIIRules and VerifyDnsLength set to `be_strict`.
// NOTE: ICU's UTS #46 data is that of its Unicode version (15.0 for ICU 72), which may be older
// than the current IDNA mapping table.
bool unicode_to_ascii(std::string_view domain, bool be_strict, std::string& out) {
    const UIDNA* idna = be_strict ? strict_idna() : lenient_idna();
    // ICU takes lengths as int32_t, so the size has to be bounded before the cast below.
    if (idna == nullptr || domain.size() > static_cast<std::size_t>(INT32_MAX / 4))
        return false;
    const auto length = static_cast<int32_t>(domain.size());
    char stack_buffer[256];
    std::unique_ptr<char[]> heap_buffer;
    char* dest = stack_buffer;
    int32_t capacity = sizeof stack_buffer;
    // The initialiser records the size of the struct, which ICU checks before filling it in.
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    UErrorCode err = U_ZERO_ERROR;
    int32_t written =
        uidna_nameToASCII_UTF8(idna, domain.data(), length, dest, capacity, &info, &err);
    // On overflow ICU returns the full length needed, so one retry with exactly that capacity is
    // enough. There is then no room for a terminating NUL, which ICU reports as a warning and not
    // a failure; the text is only read through `written`.
    if (err == U_BUFFER_OVERFLOW_ERROR) {
        capacity = written;
        heap_buffer = std::make_unique<char[]>(static_cast<std::size_t>(capacity));
        dest = heap_buffer.get();
        info = UIDNA_INFO_INITIALIZER;
        // ICU functions return at once when entered with a failure code, so the overflow has to be
        // cleared before the retry.
        err = U_ZERO_ERROR;
        written = uidna_nameToASCII_UTF8(idna, domain.data(), length, dest, capacity, &info, &err);
    }
    if (U_FAILURE(err))
        return false;
    // `err` tells whether the call itself worked; problems with the domain are reported separately
    // as bits in info.errors.
    std::uint32_t errors = info.errors;
    if (!be_strict)
        errors &= ~kLenientIgnoredErrors;
    if (errors != 0)
        return false;
    out.append(dest, static_cast<std::size_t>(written));
    return true;
}

// Run on the output of ToASCII, since mapping can create forbidden characters: the fullwidth
// percent sign U+FF05, for one, becomes "%".
bool contains_forbidden_domain_code_point(std::string_view s) {
    for (char c : s) {
        if (detail::byte_class(c) & detail::kForbiddenDomain)
            return true;
    }
    return false;
}

// NotAscii is not an error; it tells the caller to go through ICU instead.
enum class AsciiResult { Done, Failure, NotAscii };

// The ASCII case of the domain parser in one pass: lower-cases `domain` onto `out` while checking
// for forbidden domain code points. On NotAscii or Failure `out` is left unchanged. A forbidden
// ASCII code point only decides failure when there is no non-ASCII one: ToASCII can compose, e.g.
// "<" and U+0338 into U+226E.
AsciiResult ascii_domain_to_ascii(std::string_view domain, std::string& out) {
    const std::size_t start = out.size();
    AsciiResult result = AsciiResult::Done;
    // Locals, as the char stores below could otherwise alias everything reached by reference.
    const char* const src = domain.data();
    const std::size_t length = domain.size();
    // The value returned by the lambda becomes the new length. Returning `start` therefore
    // discards the bytes already written after the old contents, which stay untouched.
    out.resize_and_overwrite(start + length,
                             [src, length, start, &result](char* buffer, std::size_t) {
                                 char* const dst = buffer + start;
                                 bool forbidden = false;
                                 for (std::size_t i = 0; i < length; ++i) {
                                     const std::uint32_t cls = detail::byte_class(src[i]);
                                     if (cls & detail::kNonAscii) {
                                         result = AsciiResult::NotAscii;
                                         return start;
                                     }
                                     // Only recorded here, because a later byte may still change
                                     // the outcome: "a b" runs to the end and gives Failure, while
                                     // "a bé" reaches the non-ASCII byte and gives NotAscii.
                                     forbidden |= (cls & detail::kForbiddenDomain) != 0;
                                     dst[i] = ascii_lowercase(src[i]);
                                 }
                                 if (forbidden) {
                                     result = AsciiResult::Failure;
                                     return start;
                                 }
                                 return start + length;
                             });
    return result;
}

// Steps 4 to 8 of https://url.spec.whatwg.org/#concept-domain-to-ascii with beStrict false:
// appends the result to `out`, returns false on failure (leaving `out` possibly extended).
bool lenient_domain_to_ascii(std::string_view domain, std::string& out) {
    const std::size_t start = out.size();
    // ASCII input is only lower-cased, whatever ToASCII would say (web compatibility).
    switch (ascii_domain_to_ascii(domain, out)) {
    case AsciiResult::Done:
        // An empty domain passes the ASCII scan as Done with nothing appended, so it has to be
        // rejected here.
        return !domain.empty();
    case AsciiResult::Failure:
        return false;
    case AsciiResult::NotAscii:
        break;
    }
    if (!unicode_to_ascii(domain, false, out))
        return false;
    const std::string_view result(out.data() + start, out.size() - start);
    // Non-empty input can still map to nothing, for example a lone soft hyphen U+00AD, and the
    // empty-label error is masked out in lenient mode. Hence the separate test for an empty
    // result.
    return !result.empty() && !contains_forbidden_domain_code_point(result);
}

// https://url.spec.whatwg.org/#ipv4-number-parser. Values above 2^32 saturate there, which the
// range checks of the caller reject anyway.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view input) {
    if (input.empty())
        return std::nullopt;
    unsigned radix = 10;
    // The prefix picks the radix: "0x10" is 16, "010" is 8 and "10" is 10. A lone "0" is too short
    // for either prefix and is read as decimal.
    if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
        input.remove_prefix(2);
        radix = 16;
    } else if (input.size() >= 2 && input[0] == '0') {
        input.remove_prefix(1);
        radix = 8;
    }
    // Only a bare "0x" or "0X" is empty at this point, and it counts as zero.
    if (input.empty())
        return 0;
    constexpr std::uint64_t kSaturated = std::uint64_t{1} << 32;
    std::uint64_t value = 0;
    for (char c : input) {
        unsigned digit = 0;
        if (radix == 16 && is_ascii_hex_digit(c))
            digit = static_cast<unsigned>(hex_value(c));
        else if (radix == 10 && is_ascii_digit(c))
            digit = static_cast<unsigned>(c - '0');
        else if (radix == 8 && c >= '0' && c <= '7')
            digit = static_cast<unsigned>(c - '0');
        else
            return std::nullopt;
        value = value * radix + digit;
        // Clamping after each digit keeps the next step at or below 2^32 * 16 + 15, so the 64-bit
        // value cannot wrap however long the input is.
        if (value > kSaturated)
            value = kSaturated;
    }
    return value;
}

// https://url.spec.whatwg.org/#find-the-ipv6-address-compressed-piece-index
int compressed_piece_index(const std::array<std::uint16_t, 8>& address) {
    int longest_index = -1;
    // Starting at 1 means a single zero piece is never compressed. The strict comparisons keep the
    // first of two equally long runs. For 1:0:0:2:0:0:0:3 the run at index 1 has size 2, then the
    // run at index 4 has size 3 and wins.
    int longest_size = 1;
    int found_index = -1;
    int found_size = 0;
    for (int i = 0; i < 8; ++i) {
        if (address[static_cast<std::size_t>(i)] != 0) {
            if (found_size > longest_size) {
                longest_index = found_index;
                longest_size = found_size;
            }
            found_index = -1;
            found_size = 0;
        } else {
            if (found_index < 0)
                found_index = i;
            ++found_size;
        }
    }
    // A run that reaches the last piece has no non-zero piece after it to close it, so it is
    // compared here.
    return found_size > longest_size ? found_index : longest_index;
}

// Writes the bytes from the highest to the lowest, without leading zeros.
void append_ipv4(std::string& out, std::uint32_t address) {
    for (int shift = 24; shift >= 0; shift -= 8) {
        const unsigned part = (address >> shift) & 0xFF;
        if (part >= 100)
            out.push_back(static_cast<char>('0' + part / 100));
        // The test is on the whole value and not on the tens digit, so 105 keeps its middle zero.
        if (part >= 10)
            out.push_back(static_cast<char>('0' + part / 10 % 10));
        out.push_back(static_cast<char>('0' + part % 10));
        if (shift != 0)
            out.push_back('.');
    }
}

void append_ipv6(std::string& out, const std::array<std::uint16_t, 8>& address) {
    // https://url.spec.whatwg.org/#concept-ipv6-serializer
    constexpr char kLowerHex[] = "0123456789abcdef";
    const int compress = compressed_piece_index(address);
    bool ignore0 = false;
    for (int i = 0; i < 8; ++i) {
        const std::uint16_t piece = address[static_cast<std::size_t>(i)];
        // Skips the rest of the compressed run; the first non-zero piece ends the skipping, so
        // later zeros are printed.
        if (ignore0 && piece == 0)
            continue;
        ignore0 = false;
        if (compress == i) {
            // After an earlier piece one colon is already written and a second completes the "::".
            // At index 0 there is none, so both are needed.
            out.append(i == 0 ? "::" : ":");
            ignore0 = true;
            continue;
        }
        bool started = false;
        for (int shift = 12; shift >= 0; shift -= 4) {
            const unsigned nibble = (piece >> shift) & 0xF;
            // Leading zero digits are dropped, but the last digit is forced out: 0x00A0 gives "a0"
            // and 0 gives "0".
            if (nibble != 0 || started || shift == 0) {
                out.push_back(kLowerHex[nibble]);
                started = true;
            }
        }
        if (i != 7)
            out.push_back(':');
    }
}

// https://url.spec.whatwg.org/#concept-opaque-host-parser
bool parse_opaque_host(std::string_view input, std::string& out) {
    // The whole input is checked before anything is appended, so a failure leaves `out` as it was.
    // "%" is not a forbidden host code point and passes.
    for (char c : input) {
        if (detail::byte_class(c) & detail::kForbiddenHost)
            return false;
    }
    // "%" is not in the C0 control set either, so an existing escape such as "%41" is kept as
    // written and not encoded twice.
    detail::append_percent_encoded(out, input, detail::kEncodeC0Control);
    return true;
}

} // namespace

std::optional<std::string> domain_to_ascii(std::string_view domain, bool be_strict) {
    std::string out;
    if (be_strict) {
        // Steps 1 and 3: the strict result is the answer, failure included.
        if (!unicode_to_ascii(domain, true, out))
            return std::nullopt;
        return out;
    }
    // NOTE: the strict run of step 1 only feeds validation errors, which are not reported here.
    out.reserve(domain.size());
    if (!lenient_domain_to_ascii(domain, out))
        return std::nullopt;
    return out;
}

// Takes one to four parts, each decimal, octal or hexadecimal. "127.1" and "0x7f.1" both give
// 0x7F000001: the first part is the top byte and the last fills the other three.
std::optional<std::uint32_t> parse_ipv4(std::string_view input) {
    // Strictly split on "."; a single trailing empty part is dropped.
    if (input.size() > 1 && input.back() == '.')
        input.remove_suffix(1);
    std::uint64_t numbers[4];
    std::size_t count = 0;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = input.find('.', start);
        const std::string_view part = input.substr(
            start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (count == 4)
            return std::nullopt; // More than four parts.
        // An empty part is a failure, which covers "1..2", "." and empty input. At least one
        // number is therefore stored once the loop ends.
        const auto number = parse_ipv4_number(part);
        if (!number)
            return std::nullopt;
        numbers[count++] = *number;
        if (dot == std::string_view::npos)
            break;
        start = dot + 1;
    }
    for (std::size_t i = 0; i + 1 < count; ++i) {
        if (numbers[i] > 255)
            return std::nullopt;
    }
    // The last number fills the remaining 5 - count bytes.
    const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - count));
    if (numbers[count - 1] >= limit)
        return std::nullopt;
    std::uint64_t ipv4 = numbers[count - 1];
    for (std::size_t i = 0; i + 1 < count; ++i)
        ipv4 += numbers[i] << (8 * (3 - i));
    return static_cast<std::uint32_t>(ipv4);
}

std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view input) {
    std::array<std::uint16_t, 8> address{};
    int piece_index = 0;
    // Index of the piece just after the "::", or -1 while none has been seen.
    int compress = -1;
    std::size_t pointer = 0;
    const std::size_t n = input.size();
    // Yields -1 past the end, so lookahead needs no bounds check. Going through unsigned char
    // keeps a 0xFF byte from looking like the end.
    auto c = [&](std::size_t at) -> int {
        return at < n ? static_cast<unsigned char>(input[at]) : -1;
    };
    if (c(pointer) == ':') {
        if (c(pointer + 1) != ':')
            return std::nullopt;
        pointer += 2;
        // The "::" uses up one piece, which stays zero, as it stands for at least one.
        compress = ++piece_index;
    }
    while (c(pointer) != -1) {
        // Keeps the writes to `address` in range, as piece_index is below 8 for the rest of the
        // pass.
        if (piece_index == 8)
            return std::nullopt;
        // The colon after a piece is consumed with that piece, so a colon here completes a "::". A
        // second one would be ambiguous and fails.
        if (c(pointer) == ':') {
            if (compress >= 0)
                return std::nullopt;
            ++pointer;
            compress = ++piece_index;
            continue;
        }
        unsigned value = 0;
        std::size_t length = 0;
        // Stops after four digits; a fifth is then neither a colon nor the end, and is rejected
        // below.
        while (length < 4 && pointer < n && is_ascii_hex_digit(input[pointer])) {
            value = value * 0x10 + static_cast<unsigned>(hex_value(input[pointer]));
            ++pointer;
            ++length;
        }
        if (c(pointer) == '.') {
            // An IPv4 address in the last two pieces.
            if (length == 0)
                return std::nullopt;
            // The digits just read as hexadecimal belong to the first decimal number, so go back
            // and read them again.
            pointer -= length;
            if (piece_index > 6)
                return std::nullopt;
            int numbers_seen = 0;
            while (c(pointer) != -1) {
                int ipv4_piece = -1;
                if (numbers_seen > 0) {
                    if (c(pointer) == '.' && numbers_seen < 4)
                        ++pointer;
                    else
                        return std::nullopt;
                }
                if (pointer >= n || !is_ascii_digit(input[pointer]))
                    return std::nullopt;
                while (pointer < n && is_ascii_digit(input[pointer])) {
                    const int number = input[pointer] - '0';
                    if (ipv4_piece < 0)
                        ipv4_piece = number;
                    else if (ipv4_piece == 0)
                        return std::nullopt; // Leading zero.
                    else
                        ipv4_piece = ipv4_piece * 10 + number;
                    // Checked after each digit, so a long run of digits cannot overflow the int.
                    if (ipv4_piece > 255)
                        return std::nullopt;
                    ++pointer;
                }
                auto& piece = address[static_cast<std::size_t>(piece_index)];
                // Two numbers share a piece: 192.168 gives 192 * 0x100 + 168 = 0xC0A8. This relies
                // on the piece still being zero at the first of them.
                piece = static_cast<std::uint16_t>(piece * 0x100 + ipv4_piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4)
                    ++piece_index;
            }
            if (numbers_seen != 4)
                return std::nullopt;
            break;
        }
        if (c(pointer) == ':') {
            ++pointer;
            // A single colon at the end is an error; in "1::" a second colon follows, which the
            // next pass handles.
            if (c(pointer) == -1)
                return std::nullopt;
        } else if (c(pointer) != -1) {
            return std::nullopt;
        }
        address[static_cast<std::size_t>(piece_index)] = static_cast<std::uint16_t>(value);
        ++piece_index;
    }
    if (compress >= 0) {
        // Move the pieces after the compression to the end.
        int swaps = piece_index - compress;
        piece_index = 7;
        while (piece_index != 0 && swaps > 0) {
            std::swap(address[static_cast<std::size_t>(piece_index)],
                      address[static_cast<std::size_t>(compress + swaps - 1)]);
            --piece_index;
            --swaps;
        }
    } else if (piece_index != 8) {
        return std::nullopt;
    }
    return address;
}

std::string serialize_ipv4(std::uint32_t address) {
    std::string out;
    append_ipv4(out, address);
    return out;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address) {
    std::string out;
    append_ipv6(out, address);
    return out;
}

namespace detail {

bool ends_in_a_number(std::string_view input) {
    // Drops the same single trailing dot as parse_ipv4, so both look at the same last part.
    if (!input.empty() && input.back() == '.')
        input.remove_suffix(1);
    // Quick answer for the usual domain: a number ends in a digit, a hex digit, or "0x".
    if (input.empty() ||
        !(is_ascii_hex_digit(input.back()) || input.back() == 'x' || input.back() == 'X'))
        return false;
    const std::size_t dot = input.rfind('.');
    const std::string_view last = dot == std::string_view::npos ? input : input.substr(dot + 1);
    if (last.empty())
        return false;
    bool all_digits = true;
    for (char c : last)
        all_digits = all_digits && is_ascii_digit(c);
    if (all_digits)
        return true;
    // Otherwise only "0x"/"0X" followed by hex digits parses as an IPv4 number.
    if (last.size() < 2 || last[0] != '0' || (last[1] != 'x' && last[1] != 'X'))
        return false;
    // A bare "0x" has nothing to check and counts as a number, matching the zero parse_ipv4_number
    // gives it.
    for (char c : last.substr(2)) {
        if (!is_ascii_hex_digit(c))
            return false;
    }
    return true;
}

std::optional<HostType> parse_host(std::string_view input, bool is_opaque, std::string& out) {
    const std::size_t start = out.size();
    if (!input.empty() && input.front() == '[') {
        if (input.size() < 2 || input.back() != ']')
            return std::nullopt;
        const auto address = parse_ipv6(input.substr(1, input.size() - 2));
        if (!address)
            return std::nullopt;
        // Nothing is appended until the address has parsed, so the returns above need no rollback.
        out.push_back('[');
        append_ipv6(out, *address);
        out.push_back(']');
        return HostType::IPv6;
    }
    if (is_opaque) {
        if (!parse_opaque_host(input, out))
            return std::nullopt;
        // An empty host is accepted only on this opaque path; the domain path below rejects it.
        return input.empty() ? HostType::Empty : HostType::Opaque;
    }

    // Step 5: percent-decode, then UTF-8 decode without BOM. ICU replaces ill-formed UTF-8 with
    // U+FFFD, which the domain parser rejects, so the decode needs no pass of its own.
    std::string decoded;
    std::string_view domain = input;
    if (input.find('%') != std::string_view::npos) {
        decoded.reserve(input.size());
        append_percent_decoded(decoded, input);
        // `domain` now views `decoded`, which is declared outside this block so that it lives long
        // enough.
        domain = decoded;
    }
    if (!lenient_domain_to_ascii(domain, out)) {
        // The conversion may have appended text before it failed, so cut back to the original
        // length.
        out.resize(start);
        return std::nullopt;
    }
    const std::string_view ascii_domain(out.data() + start, out.size() - start);
    if (ends_in_a_number(ascii_domain)) {
        // ascii_domain points into `out`, so the address has to be parsed before the resize below.
        const auto ipv4 = parse_ipv4(ascii_domain);
        out.resize(start);
        if (!ipv4)
            return std::nullopt;
        append_ipv4(out, *ipv4);
        return HostType::IPv4;
    }
    return HostType::Domain;
}

} // namespace detail
} // namespace pellwick::url
