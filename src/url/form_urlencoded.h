#pragma once

// application/x-www-form-urlencoded parsing and serialising (UTF-8 only).
// https://url.spec.whatwg.org/#application/x-www-form-urlencoded

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pellwick::url {

using FormPairs = std::vector<std::pair<std::string, std::string>>;

// https://url.spec.whatwg.org/#concept-urlencoded-parser
// Name/value pairs in input order; names and values are UTF-8, ill-formed bytes become U+FFFD.
[[nodiscard]] FormPairs parse_form_urlencoded(std::string_view input);

// https://url.spec.whatwg.org/#concept-urlencoded-serializer
// Names and values are taken as UTF-8; ill-formed sequences are encoded as U+FFFD.
[[nodiscard]] std::string serialize_form_urlencoded(const FormPairs& pairs);

} // namespace pellwick::url
