/*
 * Answers the development site's HTTP requests with cpp-httplib and writes the log. The routes are
 * registered when the server object is built; after that a successful bind must come before serve,
 * which blocks until another thread calls stop. The library runs handlers on worker threads, so
 * the alert store and the log each guard their state with a mutex of their own. A page request
 * takes a copy of the alerts, passes it with the query to render_page and sends back the resulting
 * status and HTML.
 */
#include "server.h"

#include "static_files.h"

#include <array>
#include <httplib.h>
#include <nlohmann/json.hpp>

namespace pellwick::devsite {

namespace {

// Views of string literals; AlertStore::add copies them into strings that the alert owns.
struct AlertTemplate {
    std::string_view title;
    std::string_view body;
};
// Bodies with a line break and quotes, as real alerts have them.
constexpr std::array ALERT_TEMPLATES{
    AlertTemplate{"Keyword rank up", "\"step counter\" rose from 14 to 9 in the US store."},
    AlertTemplate{"New competitor", "FitTrack Pro now ranks for 3 of your keywords."},
    AlertTemplate{"Rating drop", "Average rating fell to 4.2 this week.\nSee the reviews."},
};

// Counted in bytes and applied before escaping, so the logged text can be longer than this.
constexpr size_t PAGE_LOG_TEXT_LIMIT = 500;

// Fields that are followed by another one escape their spaces too, so a line splits back
// unambiguously.
enum class Spaces { Keep, Escape };

// Unquoted fields escape their spaces when another field follows. A line break becomes "\x0a" and
// a space, where escaped, "\x20".
void append_log_text(std::string& out, std::string_view text, Spaces spaces = Spaces::Keep) {
    static constexpr char HEX[] = "0123456789abcdef";
    // Taking the characters as unsigned keeps bytes from 0x80 up out of the control range, so
    // UTF-8 text is logged unchanged, and keeps the table index below 16.
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7f || (c == ' ' && spaces == Spaces::Escape)) {
            out += "\\x";
            out += HEX[c >> 4];
            out += HEX[c & 0xf];
        } else if (c == '\\' || c == '"') {
            out += '\\';
            out += static_cast<char>(c);
        } else {
            out += static_cast<char>(c);
        }
    }
}

nlohmann::json alert_json(const Alert& a) {
    return {{"id", a.id}, {"title", a.title}, {"body", a.body}, {"read", a.read}};
}

// {"count": unread, "latest": newest alert or null, "alerts": [...]}: what the page hands to
// set_unread, plus the list it shows.
nlohmann::json alerts_json(const std::vector<Alert>& alerts) {
    nlohmann::json list = nlohmann::json::array();
    uint32_t unread = 0;
    for (const auto& a : alerts) {
        list.push_back(alert_json(a));
        unread += a.read ? 0 : 1;
    }
    nlohmann::json latest = nullptr;
    if (!alerts.empty()) {
        // AlertStore appends, so the last element is the newest.
        const Alert& newest = alerts.back();
        latest = {{"id", newest.id}, {"title", newest.title}, {"body", newest.body}};
    }
    return {{"count", unread}, {"latest", latest}, {"alerts", list}};
}

// Makes the browser ask again each time, so a changed alert list or a rebuilt script shows on the
// next load.
void no_store(httplib::Response& res) {
    res.set_header("Cache-Control", "no-store");
}

void send_json(httplib::Response& res, const nlohmann::json& value) {
    no_store(res);
    res.set_content(value.dump(), "application/json");
}

} // namespace

// The id is read and advanced under one lock, so simultaneous calls get different ids.
Alert AlertStore::add() {
    std::lock_guard lock(m_mutex);
    // The templates are used in turn: ids 1, 2 and 3 take indexes 0, 1 and 2, and id 4 starts over
    // at 0 with the title "Keyword rank up #4".
    const auto& t = ALERT_TEMPLATES[static_cast<size_t>(m_next_id - 1) % ALERT_TEMPLATES.size()];
    Alert alert{m_next_id, std::string(t.title) + " #" + std::to_string(m_next_id),
                std::string(t.body), false};
    ++m_next_id;
    m_alerts.push_back(alert);
    return alert;
}

void AlertStore::mark_all_read() {
    std::lock_guard lock(m_mutex);
    for (auto& a : m_alerts)
        a.read = true;
}

// Returns a copy made under the lock, so callers can walk it while other requests add or mark
// alerts.
std::vector<Alert> AlertStore::alerts() const {
    std::lock_guard lock(m_mutex);
    return m_alerts;
}

// The user agent keeps its spaces because it comes last and stands in quotes; quotes inside it are
// escaped, so the closing one is unambiguous.
void Log::request(std::string_view method, std::string_view target, int status,
                  std::string_view user_agent) {
    std::string line;
    append_log_text(line, method, Spaces::Escape);
    line += ' ';
    append_log_text(line, target, Spaces::Escape);
    line += ' ';
    line += std::to_string(status);
    line += " \"";
    append_log_text(line, user_agent);
    line += '"';
    write(line);
}

void Log::page(std::string_view page_id, std::string_view path, std::string_view text) {
    std::string line = "page ";
    append_log_text(line, page_id, Spaces::Escape);
    line += ' ';
    append_log_text(line, path, Spaces::Escape);
    line += ' ';
    append_log_text(line, text);
    write(line);
}

void Log::note(std::string_view text) {
    std::string line;
    append_log_text(line, text);
    write(line);
}

// The text, line end and flush share one lock, so lines from different threads do not mix, and a
// reader at the other end of a pipe sees each line at once. The callers format before taking it.
void Log::write(const std::string& line) {
    std::lock_guard lock(m_mutex);
    std::fputs(line.c_str(), m_out);
    std::fputc('\n', m_out);
    std::fflush(m_out);
}

struct Server::Impl {
    // The handlers capture this object's address, so it must not move; Server keeps it on the
    // heap.
    explicit Impl(Log& log) : log(log) { routes(); }

    void routes() {
        server.set_logger([this](const httplib::Request& req, const httplib::Response& res) {
            log.request(req.method, req.target, res.status, req.get_header_value("User-Agent"));
        });

        server.Get("/static/site.js", [](const httplib::Request&, httplib::Response& res) {
            no_store(res);
            res.set_content(std::string(SITE_SCRIPT), "text/javascript; charset=utf-8");
        });
        server.Get("/static/site.css", [](const httplib::Request&, httplib::Response& res) {
            no_store(res);
            res.set_content(std::string(SITE_STYLE), "text/css; charset=utf-8");
        });

        server.Get("/api/alerts", [this](const httplib::Request&, httplib::Response& res) {
            send_json(res, alerts_json(alerts.alerts()));
        });
        // Adding and reading lock separately, so the answer can also hold an alert that another
        // request has just added.
        server.Post("/api/alerts", [this](const httplib::Request&, httplib::Response& res) {
            (void)alerts.add();
            send_json(res, alerts_json(alerts.alerts()));
        });
        server.Post("/api/alerts/read", [this](const httplib::Request&, httplib::Response& res) {
            alerts.mark_all_read();
            send_json(res, alerts_json(alerts.alerts()));
        });

        // The page script mirrors what it shows here, so a terminal (or a test) can follow it.
        server.Post("/dev/page-log", [this](const httplib::Request& req, httplib::Response& res) {
            // With exceptions turned off, malformed JSON gives a discarded value, which is not an
            // object and so ends in the 400 answer below.
            auto body = nlohmann::json::parse(req.body, nullptr, false);
            // Each key is tested for presence before it is indexed, because indexing a missing key
            // of a non-const object would insert a null.
            if (!body.is_object() || !body.contains("page") || !body["page"].is_string() ||
                !body.contains("path") || !body["path"].is_string() || !body.contains("text") ||
                !body["text"].is_string()) {
                res.status = 400;
                res.set_content("expected {\"page\", \"path\", \"text\"} strings\n", "text/plain");
                return;
            }
            std::string text = body["text"].get<std::string>();
            if (text.size() > PAGE_LOG_TEXT_LIMIT)
                text.resize(PAGE_LOG_TEXT_LIMIT);
            log.page(body["page"].get<std::string>(), body["path"].get<std::string>(), text);
            res.status = 204;
        });

        // The library takes the first registered pattern that matches, so this route has to come
        // before the catch-all below. The attachment header makes a browser save the file instead
        // of showing it.
        server.Get("/export/report.csv", [](const httplib::Request&, httplib::Response& res) {
            no_store(res);
            res.set_header("Content-Disposition", "attachment; filename=\"report.csv\"");
            res.set_content("keyword,store,rank\nstep counter,US,9\nfitness tracker,US,14\n",
                            "text/csv; charset=utf-8");
        });

        // Must stay the last GET route, since it matches every path. Unknown paths get their 404
        // from render_page.
        server.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
            std::vector<QueryValue> query;
            for (const auto& [name, value] : req.params)
                query.push_back({name, value});
            // Held in a local because render_page receives only a view of it.
            auto list = alerts.alerts();
            Page page = render_page(req.path, query, list);
            no_store(res);
            res.status = page.status;
            res.set_content(std::move(page.html), "text/html; charset=utf-8");
        });
    }

    // A reference, so the log must outlive the server.
    Log& log;
    AlertStore alerts;
    // Declared last and therefore destroyed first, while the alerts its handlers use still exist.
    httplib::Server server;
};

Server::Server(Log& log) : m_impl(std::make_unique<Impl>(log)) {}
// Defined here because the unique_ptr needs the complete Impl to delete it.
Server::~Server() = default;

std::expected<int, std::string> Server::bind(const std::string& host, int port) {
    // The library's default, SO_REUSEPORT, lets a second server share the port and take half
    // the requests; SO_REUSEADDR alone still allows a quick restart but no second listener.
    m_impl->server.set_socket_options([](socket_t sock) {
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    if (port == 0) {
        // The library returns a negative number when it cannot bind.
        int bound = m_impl->server.bind_to_any_port(host);
        if (bound <= 0)
            return std::unexpected("cannot listen on " + host + " (any port)");
        return bound;
    }
    if (!m_impl->server.bind_to_port(host, port))
        return std::unexpected("cannot listen on " + host + ":" + std::to_string(port) +
                               " (is port " + std::to_string(port) + " in use?)");
    return port;
}

// Blocks the calling thread until stop is called or the library gives up.
bool Server::serve() {
    return m_impl->server.listen_after_bind();
}

void Server::stop() {
    m_impl->server.stop();
}

} // namespace pellwick::devsite
