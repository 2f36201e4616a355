#pragma once

// Host parsing and serialising.
// https://url.spec.whatwg.org/#hosts-(domains-and-ip-addresses)

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pellwick::url {

// https://url.spec.whatwg.org/#concept-host
enum class HostType : std::uint8_t { Domain, IPv4, IPv6, Opaque, Empty };

// https://url.spec.whatwg.org/#concept-domain-to-ascii (the "domain parser").
// `domain` is UTF-8; nullopt is failure.
[[nodiscard]] std::optional<std::string> domain_to_ascii(std::string_view domain,
                                                         bool be_strict = false);

// https://url.spec.whatwg.org/#concept-ipv4-parser, for an ASCII string that ends in a number.
[[nodiscard]] std::optional<std::uint32_t> parse_ipv4(std::string_view input);
// https://url.spec.whatwg.org/#concept-ipv6-parser, for the text between the brackets.
[[nodiscard]] std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view input);
[[nodiscard]] std::string serialize_ipv4(std::uint32_t address);
[[nodiscard]] std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address);

namespace detail {

// https://url.spec.whatwg.org/#concept-host-parser
// Appends the serialised host to `out` and returns its type; on failure returns nullopt and
// leaves `out` as it was.
[[nodiscard]] std::optional<HostType> parse_host(std::string_view input, bool is_opaque,
                                                 std::string& out);

// https://url.spec.whatwg.org/#ends-in-a-number-checker
[[nodiscard]] bool ends_in_a_number(std::string_view input);

} // namespace detail
} // namespace pellwick::url
