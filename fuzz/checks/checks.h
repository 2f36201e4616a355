// The properties the fuzz targets hold every parser of outside input to. Each check feeds one
// input to the function the program calls and returns the first property it breaks; crashes and
// undefined behaviour are left to the sanitizers. The fuzz targets abort on a finding; the
// regression test runs the same checks over the kept inputs.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pellwick::fuzz {

using Finding = std::optional<std::string>;

// The URL parser, with and without bases: a parsed href reparses to itself, serialising is
// idempotent, the getters reassemble the href.
[[nodiscard]] Finding check_url(std::string_view input);

// The open-URL handler on one request (the input's lines) for a fixed site: whatever it loads is
// an in-app URL of that site that the navigation policy keeps in the window; without a load the
// window is left alone.
[[nodiscard]] Finding check_deep_link(std::string_view input);

// The window-state file reader: whatever it accepts is written and read again to the same records.
[[nodiscard]] Finding check_window_state(std::string_view input);

// The set_unread argument reader: it accepts only what a JSON reader reads to the same values,
// and what it accepts survives writing and reading again.
[[nodiscard]] Finding check_set_unread(std::string_view input);

// The update manifest body and the update decision on what it accepts, against the JSON read on
// its own; and semantic versions (the input's first two lines): exact text, a consistent order.
[[nodiscard]] Finding check_manifest(std::string_view input);

// The minisign public-key and signature decoders on arbitrary text, and the verification of a
// fixed package with the input as its signature and as the public key: nothing verifies that
// the one key did not sign.
[[nodiscard]] Finding check_signature(std::string_view input);

// Installation of an arbitrary archive (the input, gzip-compressed unless it already is) into a
// private temporary folder, verified or not: nothing appears outside the folders it owns, and
// the installed folder changes only when a verified archive installed, into what it unpacks to.
[[nodiscard]] Finding check_install(std::string_view input);

} // namespace pellwick::fuzz
