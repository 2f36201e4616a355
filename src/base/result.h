// The one result type of the program: std::expected with a small Error.
//
//   shell::Result<Size> size = window.inner_size();
//   if (!size) return std::unexpected(size.error());
#pragma once

#include <expected>
#include <string>

namespace pellwick::shell {

struct Error {
    enum class Kind {
        Config,      // a service rejected its configuration section
        Platform,    // the windowing system or web view refused an operation
        Io,          // file system
        Network,     // HTTP, TLS
        Invalid,     // malformed input (arguments, files, manifests)
        Denied,      // a permission or capability check refused the call
        NotFound,    // no such window, asset, record
        Unsupported, // the platform has no such thing (a window's place on Wayland)
    };
    Kind kind = Kind::Platform;
    std::string message;

    [[nodiscard]] static Error config(std::string m) { return {Kind::Config, std::move(m)}; }
    [[nodiscard]] static Error platform(std::string m) { return {Kind::Platform, std::move(m)}; }
    [[nodiscard]] static Error io(std::string m) { return {Kind::Io, std::move(m)}; }
    [[nodiscard]] static Error network(std::string m) { return {Kind::Network, std::move(m)}; }
    [[nodiscard]] static Error invalid(std::string m) { return {Kind::Invalid, std::move(m)}; }
    [[nodiscard]] static Error denied(std::string m) { return {Kind::Denied, std::move(m)}; }
    [[nodiscard]] static Error not_found(std::string m) { return {Kind::NotFound, std::move(m)}; }
    [[nodiscard]] static Error unsupported(std::string m) {
        return {Kind::Unsupported, std::move(m)};
    }
};

template <class T> using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

[[nodiscard]] inline std::unexpected<Error> fail(Error e) {
    return std::unexpected(std::move(e));
}

} // namespace pellwick::shell
