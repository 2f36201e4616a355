// A small HTTPS client on libcurl for the update service: one GET at a time, the body streamed to
// a callback in chunks, TLS verified against the system store (plus one extra CA file in
// development builds and tests).
//
//   HttpClient client(options);
//   auto head = client.get(url, "application/json", [&](const ResponseHead& head, auto chunk) {
//       body.append(...);
//       return shell::Status{};
//   });
#pragma once

#include "base/result.h"
#include "shell/proxy.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace pellwick::updates {

// A transfer that moves no byte for this long is abandoned as a transport failure.
inline constexpr std::chrono::milliseconds STALL_TIMEOUT = std::chrono::seconds(120);
// Nor may it crawl: a byte now and then would otherwise keep it alive for ever. Slower than
// LOW_SPEED_LIMIT bytes per second throughout LOW_SPEED_WINDOW, it is abandoned too.
inline constexpr long LOW_SPEED_LIMIT = 1024;
inline constexpr std::chrono::seconds LOW_SPEED_WINDOW = std::chrono::seconds(60);

struct HttpOptions {
    std::string user_agent;
    bool accept_invalid_certificates = false;
    bool accept_invalid_hostnames = false;
    // Plain http for the request and its redirects (the insecure-transport setting).
    bool allow_http = false;
    // One more trusted CA, next to the system store.
    std::optional<std::filesystem::path> extra_ca_file;
    // Tests shorten these; the program keeps the defaults.
    std::chrono::milliseconds stall_timeout = STALL_TIMEOUT;
    long low_speed_limit = LOW_SPEED_LIMIT; // bytes per second
    std::chrono::seconds low_speed_window = LOW_SPEED_WINDOW;
    // The whole request, redirects included, must end within it; none by default.
    std::optional<std::chrono::milliseconds> deadline;
    // A longer body fails the request; none by default.
    std::optional<uint64_t> body_limit;
    // Asked for the proxy of each request; without it libcurl's own defaults (the *_proxy
    // environment variables) apply.
    std::shared_ptr<const shell::ProxyResolver> proxies;
};

// The URL schemes a request and its redirects may use: "https", and "http" with allow_http.
// Every other scheme is refused before anything is sent.
[[nodiscard]] inline const char* allowed_schemes(const HttpOptions& options) {
    return options.allow_http ? "https,http" : "https";
}

struct ResponseHead {
    long status = 0;
    // The Content-Length header when present and a plain decimal number.
    std::optional<uint64_t> content_length;
};

// Receives each chunk of a 2xx response's body in order. An error aborts the transfer and
// becomes the result of `get`.
using BodySink =
    std::function<shell::Status(const ResponseHead& head, std::span<const unsigned char> chunk)>;

struct HttpResponse {
    long status = 0;
    std::string body; // only for 2xx
};

class HttpClient {
public:
    explicit HttpClient(HttpOptions options) : m_options(std::move(options)) {}

    // Blocks until the response has ended. The body of a status outside 200-299 is dropped
    // unread. Errors: Network for any transport failure (no connection, TLS, a stall, a crawl, the
    // deadline, an interrupted body); Invalid for a body over the limit; the sink's own error.
    // `stop`, when set, is asked at each chunk and while the transfer waits (libcurl's progress
    // callback, at least once a second); true aborts the transfer with a Network error.
    [[nodiscard]] shell::Result<ResponseHead> get(std::string_view url, std::string_view accept,
                                                  const BodySink& sink,
                                                  const std::function<bool()>& stop = {}) const;
    // The same, gathering the body.
    [[nodiscard]] shell::Result<HttpResponse> get(std::string_view url,
                                                  std::string_view accept) const;

    const HttpOptions& options() const { return m_options; }

private:
    HttpOptions m_options;
};

} // namespace pellwick::updates
