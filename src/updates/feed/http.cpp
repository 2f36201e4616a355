/*
 * Runs HTTP GET requests through libcurl, with a fresh handle for each call, and streams
 * successful bodies to a sink the caller supplies. The streaming get sets up the handle, then
 * blocks in curl_easy_perform, which calls on_header, on_body and on_progress. Those callbacks
 * share one Transfer with get: they fill in the response head, track activity and, when they
 * abort, leave the reason there for get to return. The collecting get is built on the streaming
 * one and gathers the body in a string.
 */
#include "updates/feed/http.h"

#include <algorithm>
#include <cctype>
#include <curl/curl.h>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>

namespace pellwick::updates {

namespace {

using shell::Error;
using shell::fail;
using Clock = std::chrono::steady_clock;

struct CurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// What get and its callbacks share, passed through libcurl as a void pointer. The pointers borrow
// get's locals, arguments and options, which is enough because the transfer ends before get
// returns.
struct Transfer {
    CURL* curl = nullptr;
    const HttpOptions* options = nullptr;
    const BodySink* sink = nullptr;
    const std::function<bool()>* stop = nullptr;
    ResponseHead head;
    // Counts bytes of 2xx bodies only, including a chunk that is then refused for crossing the
    // limit.
    uint64_t received = 0;
    Clock::time_point last_activity = Clock::now();
    std::optional<Error> failure; // why a callback stopped the transfer
};

// Line endings are cut only at the back, because libcurl hands over each header line with its
// ending attached. The result points into the input and owns nothing.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() &&
           (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

// The casts matter: std::tolower is undefined for the negative values a plain char can hold.
bool iequals(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) ==
               std::tolower(static_cast<unsigned char>(y));
    });
}

// Digits only: an empty text, "+5" or "5, 5" gives nullopt. The cap of 19 digits rules out
// overflow, since nineteen nines is about 1.0e19 and uint64_t reaches about 1.8e19.
std::optional<uint64_t> plain_decimal(std::string_view s) {
    if (s.empty() || s.size() > 19 ||
        !std::ranges::all_of(s, [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    uint64_t v = 0;
    for (char c : s)
        v = v * 10 + static_cast<uint64_t>(c - '0');
    return v;
}

// Called once per header line. Returning anything but the full size would make libcurl abort the
// transfer.
size_t on_header(char* data, size_t size, size_t count, void* user) noexcept {
    auto* t = static_cast<Transfer*>(user);
    std::string_view line(data, size * count);
    t->last_activity = Clock::now();
    if (line.starts_with("HTTP/")) {
        // A new response (after a redirect or an interim answer): forget the previous headers.
        t->head = {};
        return line.size();
    }
    // The blank line that ends the headers has no colon and passes through. "Content-Length:
    // 1024\r\n" yields 1024; a value that is not plain digits leaves the length unset.
    size_t colon = line.find(':');
    if (colon != std::string_view::npos && iequals(trim(line.substr(0, colon)), "content-length"))
        t->head.content_length = plain_decimal(trim(line.substr(colon + 1)));
    return line.size();
}

size_t on_body(char* data, size_t size, size_t count, void* user) noexcept {
    auto* t = static_cast<Transfer*>(user);
    size_t n = size * count;
    t->last_activity = Clock::now();
    // The status is fetched here because on_header does not parse it, and the sink receives the
    // head along with each chunk.
    long status = 0;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
    t->head.status = status;
    // Claiming the bytes as consumed lets the transfer finish, so the caller gets the error status
    // rather than a failure. Neither the sink nor the size limit sees such a body.
    if (status < 200 || status > 299)
        return n; // dropped unread
    if (*t->stop && (*t->stop)()) {
        t->failure = Error::network("the transfer was stopped");
        return CURL_WRITEFUNC_ERROR;
    }
    // Counted before the sink runs, so the chunk that crosses the limit is never delivered. With a
    // limit of 100 and 90 received, a chunk of 10 passes and one of 11 fails.
    t->received += n;
    if (t->options->body_limit && t->received > *t->options->body_limit) {
        t->failure = Error::invalid("the response body exceeds " +
                                    std::to_string(*t->options->body_limit) + " bytes");
        return CURL_WRITEFUNC_ERROR;
    }
    // An exception must not unwind through libcurl's C frames, so one from the sink, such as a
    // failed allocation, becomes a stored failure.
    try {
        auto status_of_sink =
            (*t->sink)(t->head, {reinterpret_cast<const unsigned char*>(data), n});
        if (!status_of_sink) {
            t->failure = status_of_sink.error();
            return CURL_WRITEFUNC_ERROR;
        }
    } catch (const std::exception& e) {
        t->failure = Error::platform(e.what());
        return CURL_WRITEFUNC_ERROR;
    }
    return n;
}

// libcurl also calls this while no data arrives, so a stop request or a stall is noticed even when
// the server is silent. A nonzero result aborts the transfer.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) noexcept {
    auto* t = static_cast<Transfer*>(user);
    if (*t->stop && (*t->stop)()) {
        t->failure = Error::network("the transfer was stopped");
        return 1;
    }
    if (Clock::now() - t->last_activity > t->options->stall_timeout) {
        t->failure = Error::network("the transfer made no progress for " +
                                    std::to_string(t->options->stall_timeout.count()) + " ms");
        return 1;
    }
    return 0;
}

// The stall rule is the progress callback's; libcurl keeps the rate and the deadline.
bool set_time_limits(CURL* c, const HttpOptions& options) {
    bool ok = curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, options.low_speed_limit) == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, long(options.low_speed_window.count())) ==
                  CURLE_OK;
    // Counts are passed without conversion: libcurl reads this one in milliseconds and the
    // low-speed window in seconds. With no deadline set, total time stays unlimited.
    if (ok && options.deadline)
        ok = curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, long(options.deadline->count())) == CURLE_OK;
    return ok;
}

// Done once and before any handle exists, since checks can run on several threads and global setup
// is not thread-safe in every libcurl.
void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The proxy libcurl is to use for `url` by the desktop's settings: the first of their answers of
// a kind libcurl speaks; "" (none, whatever the environment says) for a direct connection.
shell::Result<std::string> proxy_for(const shell::ProxyResolver& resolver, const std::string& url) {
    auto proxies = resolver.proxies_for(url);
    if (!proxies)
        return fail(proxies.error());
    for (const std::string& proxy : *proxies) {
        size_t end = proxy.find("://");
        if (end == std::string::npos)
            continue;
        std::string kind = proxy.substr(0, end);
        std::ranges::transform(kind, kind.begin(), [](unsigned char c) { return std::tolower(c); });
        if (kind == "direct")
            return std::string();
        if (kind == "http" || kind == "https" || kind == "socks4" || kind == "socks4a")
            return kind + proxy.substr(end);
        // GIO's SOCKS proxies are handed the host name, as socks5h does.
        if (kind == "socks" || kind == "socks5")
            return "socks5h" + proxy.substr(end);
    }
    return fail(Error::network("no proxy the HTTP client can use for " + url));
}

// An empty file gives an empty string; nullopt means it could not be opened.
std::optional<std::string> read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
}

} // namespace

// Any completed response is a success here, a 404 included, so callers must check the status. On
// failure the sink may already have taken part of the body, which the caller has to discard.
shell::Result<ResponseHead> HttpClient::get(std::string_view url, std::string_view accept,
                                            const BodySink& sink,
                                            const std::function<bool()>& stop) const {
    global_init();
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl)
        return fail(Error::platform("cannot start an HTTP transfer"));
    CURL* c = curl.get();
    Transfer transfer;
    transfer.curl = c;
    transfer.options = &m_options;
    transfer.sink = &sink;
    transfer.stop = &stop;

    std::string url_text(url);
    std::string accept_header = "Accept: " + std::string(accept);
    std::unique_ptr<curl_slist, SlistDeleter> headers(
        curl_slist_append(nullptr, accept_header.c_str()));
    // One list bounds both the first URL and redirects, so a redirect cannot switch to a scheme
    // the request itself could not use.
    const char* protocols = allowed_schemes(m_options);
    // libcurl's own words for a failure, which name what went wrong more closely than its code.
    char error_text[CURL_ERROR_SIZE] = "";

    // The system store, and the extra CA next to it: the bundle is handed over as one blob.
    std::string ca_blob;
    curl_blob blob{};
    if (m_options.extra_ca_file) {
        char* system_bundle = nullptr;
        curl_easy_getinfo(c, CURLINFO_CAINFO, &system_bundle);
        auto extra = read_text(*m_options.extra_ca_file);
        if (!extra)
            return fail(Error::io("cannot read the CA file " + m_options.extra_ca_file->string()));
        // The blob replaces libcurl's default bundle, so that bundle has to be copied in. The
        // newline keeps the two certificate texts apart if the first lacks a final one.
        if (system_bundle)
            ca_blob = read_text(system_bundle).value_or("") + "\n";
        ca_blob += *extra;
        // Not copied by libcurl: ca_blob must stay alive and unchanged until the transfer is over.
        blob = {ca_blob.data(), ca_blob.size(), CURL_BLOB_NOCOPY};
    }

    // The chain stops at the first refused option and nothing is sent unless all succeed, so no
    // request runs without its scheme or certificate settings. NOSIGNAL is needed because
    // transfers run on worker threads, and NOPROGRESS must be 0 for on_progress to be called.
    bool ok = curl_easy_setopt(c, CURLOPT_URL, url_text.c_str()) == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_HTTPGET, 1L) == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, protocols) == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, protocols) == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L) == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get()) == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_USERAGENT, m_options.user_agent.c_str()) == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER,
                               m_options.accept_invalid_certificates ? 0L : 1L) == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST,
                               m_options.accept_invalid_hostnames ? 0L : 2L) == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header) == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_HEADERDATA, &transfer) == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body) == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer) == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L) == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress) == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_XFERINFODATA, &transfer) == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text) == CURLE_OK;
    ok = ok && set_time_limits(c, m_options);
    if (ok && m_options.extra_ca_file)
        ok = curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &blob) == CURLE_OK;
    std::string proxy;
    if (ok && m_options.proxies) {
        // The desktop's answer already applied its exceptions, so libcurl's are off. Settings
        // that cannot be read leave libcurl's defaults.
        auto chosen = proxy_for(*m_options.proxies, url_text);
        // The error kind decides: a Network error, as when no listed proxy is usable, ends the
        // request instead of bypassing the desktop's choice.
        if (!chosen && chosen.error().kind == Error::Kind::Network)
            return fail(chosen.error());
        if (chosen) {
            proxy = std::move(*chosen);
            ok = curl_easy_setopt(c, CURLOPT_PROXY, proxy.c_str()) == CURLE_OK &&
                 curl_easy_setopt(c, CURLOPT_NOPROXY, "") == CURLE_OK;
        }
    }
    if (!ok)
        return fail(Error::platform("cannot set up the HTTP transfer"));

    // Restarted here so that time spent on setup and the proxy lookup does not count as a stall.
    transfer.last_activity = Clock::now();
    CURLcode rc = curl_easy_perform(c);
    // Checked before the libcurl code, which would only say that a callback aborted.
    if (transfer.failure)
        return fail(*transfer.failure);
    if (rc != CURLE_OK)
        return fail(Error::network(*error_text ? error_text : curl_easy_strerror(rc)));
    long status = 0;
    // Read again because on_body never runs for an empty body, which would leave the status unset.
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    transfer.head.status = status;
    return transfer.head;
}

// A status outside 2xx comes back with an empty body. If the transfer fails midway, the text
// gathered so far is dropped and only the error is returned.
shell::Result<HttpResponse> HttpClient::get(std::string_view url, std::string_view accept) const {
    HttpResponse response;
    auto head = get(url, accept, [&](const ResponseHead&, std::span<const unsigned char> chunk) {
        response.body.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
        return shell::Status{};
    });
    if (!head)
        return fail(head.error());
    response.status = head->status;
    return response;
}

} // namespace pellwick::updates
