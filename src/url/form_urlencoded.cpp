/*
 * Converts between text such as "a=1&b=2" and an ordered list of name and value pairs. Parsing
 * splits the raw text first and decodes each part afterwards, so an encoded "&" or "=" stays
 * inside its name or value.
 */
#include "url/form_urlencoded.h"

#include "url/percent_encoding.h"

namespace pellwick::url {

namespace {

// Steps 3.4 and 3.5 for one name or value: "+" to space, percent-decode, UTF-8 decode.
std::string decode_component(std::string_view bytes) {
    std::string decoded;
    decoded.reserve(bytes.size());
    detail::append_percent_decoded(decoded, bytes, /*plus_as_space=*/true);
    // Pure ASCII is already valid UTF-8, so the decoding pass runs only when some byte is 0x80 or
    // above.
    for (char c : decoded) {
        if (static_cast<unsigned char>(c) >= 0x80)
            return utf8_decode_without_bom(decoded);
    }
    return decoded;
}

} // namespace

FormPairs parse_form_urlencoded(std::string_view input) {
    FormPairs output;
    std::size_t start = 0;
    // The last piece sets `start` to size + 1, which ends the loop. With "a=1&" it runs once more
    // at `start` == size and skips the empty piece.
    while (start <= input.size()) {
        std::size_t end = input.find('&', start);
        if (end == std::string_view::npos)
            end = input.size();
        const std::string_view bytes = input.substr(start, end - start);
        start = end + 1;
        if (bytes.empty())
            continue;
        // Only the first "=" separates: "a=b=c" gives "a" and "b=c", while "a" alone gets an empty
        // value.
        const std::size_t eq = bytes.find('=');
        const std::string_view name = bytes.substr(0, eq);
        const std::string_view value =
            eq == std::string_view::npos ? std::string_view() : bytes.substr(eq + 1);
        output.emplace_back(decode_component(name), decode_component(value));
    }
    return output;
}

std::string serialize_form_urlencoded(const FormPairs& pairs) {
    std::string output;
    for (const auto& [name, value] : pairs) {
        // Non-empty output is a sure sign of an earlier pair, because even an empty name and value
        // write "=".
        if (!output.empty())
            output.push_back('&');
        detail::append_percent_encoded(output, name, detail::kEncodeFormUrlencoded,
                                       /*space_as_plus=*/true);
        output.push_back('=');
        detail::append_percent_encoded(output, value, detail::kEncodeFormUrlencoded,
                                       /*space_as_plus=*/true);
    }
    return output;
}

} // namespace pellwick::url
