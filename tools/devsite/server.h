// The development site's HTTP server: the pages, their script and style, a small alerts API,
// the downloadable report, and a log line for every request on the given stream.
#pragma once

#include "pages.h"

#include <cstdio>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace pellwick::devsite {

// The site's alerts: ids grow from 1; "unread" is every alert not yet marked read.
class AlertStore {
public:
    Alert add();
    void mark_all_read();
    [[nodiscard]] std::vector<Alert> alerts() const;

private:
    mutable std::mutex m_mutex;
    std::vector<Alert> m_alerts;
    int64_t m_next_id = 1;
};

// One line per entry, written whole and flushed; callable from any thread.
//   <method> <target> <status> "<user agent>"
//   page <page id> <path> <text>
// Control characters, backslashes and quotes are escaped, and so are spaces inside every field but
// the last, so an entry never spans two lines and splits back into its fields.
class Log {
public:
    explicit Log(std::FILE* out) : m_out(out) {}
    void request(std::string_view method, std::string_view target, int status,
                 std::string_view user_agent);
    void page(std::string_view page_id, std::string_view path, std::string_view text);
    void note(std::string_view text);

private:
    void write(const std::string& line);
    std::mutex m_mutex;
    std::FILE* m_out;
};

class Server {
public:
    explicit Server(Log& log);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Binds `host`:`port` (0: any free port) and answers the bound port.
    [[nodiscard]] std::expected<int, std::string> bind(const std::string& host, int port);
    // Serves until `stop`; answers false when the server could not run.
    [[nodiscard]] bool serve();
    // Any thread.
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

} // namespace pellwick::devsite
