/*
 * Turns a page's set_unread call into a window badge and at most one notification, and runs the
 * loop that asks an unfocused page to refresh. The JSON text first goes through a SAX reader that
 * refuses repeated keys, then through type and range checks, so only complete arguments reach the
 * step that acts. That step sets the badge whatever else it decides, while a notification depends
 * on the highest alert id, kept in the app's AlertState under its mutex. Title and body are
 * shortened and cleared of control characters before they are posted.
 */
#include "alerts/alerts.h"

#include "shell/notifier.h"
#include "site/page_bootstrap.h"
#include "text/utf8.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

namespace pellwick {

namespace {

using nlohmann::json;

constexpr uint32_t BADGE_MAX = 9999;
constexpr size_t TITLE_SCALARS = 80;
constexpr size_t BODY_SCALARS = 240;

shell::Error invalid_args(std::string what) {
    return shell::Error::invalid("invalid arguments for set_unread: " + std::move(what));
}

// Builds a DOM like nlohmann's own parser, but refuses a key given twice in the arguments object
// or in the `latest` object, which the DOM parser would silently resolve to the last value.
// Duplicates inside values that are ignored anyway keep the last value.
class StrictReader final : public nlohmann::json_sax<json> {
public:
    bool null() override { return value(nullptr); }
    bool boolean(bool v) override { return value(v); }
    bool number_integer(number_integer_t v) override { return value(v); }
    bool number_unsigned(number_unsigned_t v) override { return value(v); }
    bool number_float(number_float_t v, const string_t&) override { return value(v); }
    bool string(string_t& v) override { return value(std::move(v)); }
    bool binary(binary_t&) override { return refuse("binary values are not JSON"); }

    bool start_object(std::size_t) override { return open(json::object()); }
    bool start_array(std::size_t) override { return open(json::array()); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }

    // The check comes before operator[], which would create the key and so hide whether it was
    // there already. Under Role::Other a repeated name gets the earlier value's slot back, and the
    // later value overwrites it. Returning false ends the parse.
    bool key(string_t& name) override {
        Frame& frame = m_stack.back();
        if (frame.role != Role::Other && frame.node->contains(name))
            return refuse("the key \"" + name + "\" is given twice");
        m_key = name;
        m_slot = &(*frame.node)[name];
        return true;
    }

    bool parse_error(std::size_t position, const std::string&,
                     const nlohmann::detail::exception& error) override {
        m_error = "not valid JSON at byte " + std::to_string(position) + " (" + error.what() + ")";
        return false;
    }

    json& root() { return m_root; }
    const std::string& error() const { return m_error; }

private:
    enum class Role { Arguments, Latest, Other };
    struct Frame {
        // Points into the tree under m_root. It stays valid while the frame is open, because the
        // parent takes its next element only after close() has popped this one.
        json* node;
        Role role;
    };

    bool refuse(std::string why) {
        m_error = std::move(why);
        return false;
    }

    // Where the next value goes: the root, the end of the open array, or the last key's slot.
    json* place(json&& v) {
        // No open container means this is the whole document. A bare 5 ends up here too and is
        // turned down later by read_args.
        if (m_stack.empty()) {
            m_root = std::move(v);
            return &m_root;
        }
        json& parent = *m_stack.back().node;
        if (parent.is_array()) {
            parent.push_back(std::move(v));
            return &parent.back();
        }
        *m_slot = std::move(v);
        return m_slot;
    }

    bool value(json&& v) {
        place(std::move(v));
        return true;
    }

    bool open(json&& container) {
        // The role depends on the position, not just the key. In {"latest":{"id":1}} the inner
        // object becomes Latest, but in {"x":{"latest":{}}} the object under "x" is Other, and so
        // is everything inside it. The is_object test matters because a root array also gets
        // Role::Arguments.
        Role role = Role::Other;
        if (m_stack.empty())
            role = Role::Arguments;
        else if (m_stack.back().role == Role::Arguments && m_stack.back().node->is_object() &&
                 m_key == "latest")
            role = Role::Latest;
        // The frame must hold the address inside the tree, since `container` is moved from here
        // and later children have to land in the placed copy.
        json* node = place(std::move(container));
        m_stack.push_back({node, role});
        return true;
    }

    bool close() {
        m_stack.pop_back();
        return true;
    }

    json m_root;
    std::vector<Frame> m_stack;
    std::string m_key;
    // Set by key() and used by the place() that follows. A nested object may repoint it freely,
    // because the outer value has been placed by then.
    json* m_slot = nullptr;
    std::string m_error;
};

std::optional<int64_t> as_int64(const json& v) {
    // Tested first because is_number_integer() is also true for unsigned numbers, and reading 2^63
    // as int64_t would wrap to a negative id. Fractions and forms such as 3.0 are floats and give
    // nullopt.
    if (v.is_number_unsigned()) {
        auto u = v.get<uint64_t>();
        if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
            return std::nullopt;
        return static_cast<int64_t>(u);
    }
    if (v.is_number_integer())
        return v.get<int64_t>();
    return std::nullopt;
}

shell::Result<LatestAlert> read_latest(const json& latest) {
    const json* id = nullptr;
    const json* title = nullptr;
    const json* body = nullptr;
    // Both accepted shapes, {"id":7,"title":"a","body":"b"} and [7,"a","b"], are reduced to the
    // same three pointers, so the type checks below exist once. Extra keys in the object form are
    // ignored.
    if (latest.is_object()) {
        auto field = [&latest](const char* name) {
            auto it = latest.find(name);
            return it == latest.end() ? nullptr : &*it;
        };
        id = field("id");
        title = field("title");
        body = field("body");
        if (!id || !title || !body)
            return shell::fail(invalid_args("`latest` needs \"id\", \"title\" and \"body\""));
    } else if (latest.is_array()) {
        if (latest.size() != 3)
            return shell::fail(
                invalid_args("`latest` as an array needs exactly [id, title, body]"));
        id = &latest[0];
        title = &latest[1];
        body = &latest[2];
    } else {
        return shell::fail(invalid_args("`latest` must be an object, an array or null"));
    }

    auto alert_id = as_int64(*id);
    if (!alert_id)
        return shell::fail(invalid_args("`latest.id` must be an integer from -2^63 to 2^63-1"));
    if (!title->is_string() || !body->is_string())
        return shell::fail(invalid_args("`latest.title` and `latest.body` must be strings"));
    return LatestAlert{*alert_id, title->get<std::string>(), body->get<std::string>()};
}

shell::Result<SetUnreadArgs> read_args(const json& args) {
    if (!args.is_object())
        return shell::fail(invalid_args("expected an object with `count` and `latest`"));

    SetUnreadArgs out;
    auto count = args.find("count");
    if (count == args.end())
        return shell::fail(invalid_args("`count` is missing"));
    auto value = as_int64(*count);
    // The range is checked on the 64-bit value before the cast; otherwise 4294967296 would become
    // 0 and clear the badge.
    if (!value || *value < 0 || *value > int64_t{std::numeric_limits<uint32_t>::max()})
        return shell::fail(invalid_args("`count` must be an integer from 0 to 4294967295"));
    out.count = static_cast<uint32_t>(*value);

    // A missing `latest` and an explicit null mean the same: a count without an alert.
    if (auto latest = args.find("latest"); latest != args.end() && !latest->is_null()) {
        auto alert = read_latest(*latest);
        if (!alert)
            return shell::fail(alert.error());
        out.latest = std::move(*alert);
    }
    return out;
}

bool is_control(char32_t c) {
    return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || (c >= 0x202A && c <= 0x202E) ||
           (c >= 0x2066 && c <= 0x2069);
}

} // namespace

shell::Result<SetUnreadArgs> parse_set_unread_args(std::string_view args_json) {
    StrictReader reader;
    if (!json::sax_parse(args_json, &reader))
        return shell::fail(invalid_args(reader.error()));
    return read_args(reader.root());
}

std::optional<std::string> badge_label(uint32_t count) {
    if (count == 0)
        return std::nullopt;
    return std::to_string(std::min(count, BADGE_MAX));
}

// Removed characters don't use up the limit: "A", U+0007, "B" with a limit of 2 gives "AB". The
// position advances for them all the same, or the loop would never end.
std::string notification_text(std::string_view text, size_t max_scalars) {
    std::string out;
    size_t scalars = 0;
    for (size_t at = 0; at < text.size() && scalars < max_scalars;) {
        // Each byte of an ill-formed sequence shows as one U+FFFD and counts as one scalar.
        const utf8::Step s = utf8::decode_step(text.substr(at), utf8::IllFormed::ReplaceEachByte);
        if (!is_control(s.scalar)) {
            if (s.well_formed)
                out.append(text.substr(at, s.length));
            else
                out += utf8::REPLACEMENT_CHARACTER_UTF8;
            ++scalars;
        }
        at += s.length;
    }
    return out;
}

// One pass over the input, so the ampersands it writes are not escaped again. Working byte by byte
// keeps UTF-8 intact, since the bytes of a multi-byte character are all 0x80 or above.
std::string markup_escaped(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

void set_unread(shell::App& app, shell::Window& caller, const SetUnreadArgs& args) {
    // 1.
    (void)caller.set_badge_label(badge_label(args.count));

    // 2. The lock covers only the read-compare-write, so racing calls announce an id once.
    const int64_t reported = args.latest ? args.latest->id : 0;
    // Empty means no call has reported yet, which is different from a stored 0. After a first call
    // without an alert the baseline is 0, so a later id 1 is announced.
    std::optional<int64_t> previous;
    {
        AlertState& state = app.state<AlertState>();
        std::lock_guard lock(state.mutex);
        previous = state.highest_alert_id;
        // Stored before the focus check, so an alert that arrives while the window is focused
        // counts as seen and is not announced later. The value never goes down: a first id 40 is
        // quiet, 42 is announced, and a late 41 is quiet and leaves 42 in place.
        state.highest_alert_id = std::max(previous.value_or(0), reported);
    }

    // 3. The first report only sets the baseline: alerts from before the start stay quiet.
    if (!previous)
        return;
    // 4.
    if (reported <= *previous)
        return;
    // 5. An unanswered focus question counts as unfocused.
    if (auto focused = caller.is_focused(); focused && *focused)
        return;
    // 6. Only a reported alert can exceed a baseline of at least 0.
    if (!args.latest)
        return;
    // The page's text must arrive as text. A server that cannot say how it reads the body is
    // given the escaped form, which shows entities at worst and never the page's markup. The
    // post waits for the server's answer, never the caller.
    auto& notifier = app.service<shell::Notifier>();
    // The callback owns copies of both texts, as `args` may be gone when the answer comes; the
    // notifier is held by reference and has to outlive it. The length limit is applied before
    // escaping, so it can't cut an entity in half.
    notifier.body_is_markup(
        [&notifier, title = notification_text(args.latest->title, TITLE_SCALARS),
         body = notification_text(args.latest->body, BODY_SCALARS)](std::optional<bool> markup) {
            (void)notifier.notify(title, !markup || *markup ? markup_escaped(body) : body);
        });
}

shell::Result<std::string> handle_page_command(shell::App& app, shell::Window& caller,
                                               std::string_view command,
                                               std::string_view args_json) {
    // The name is compared before the arguments are parsed, so an unknown command is reported as
    // not found even if its JSON is malformed.
    if (command != SET_UNREAD_COMMAND)
        return shell::fail(shell::Error::not_found("unknown command: " + std::string(command)));
    auto args = parse_set_unread_args(args_json);
    if (!args)
        return shell::fail(args.error());
    set_unread(app, caller, *args);
    return "null";
}

// An unanswered focus question skips the round here, the opposite of set_unread, where it counts
// as unfocused. The next round simply asks again.
void refresh_step(shell::Window& window) {
    auto focused = window.is_focused();
    if (!focused || *focused)
        return;
    (void)window.evaluate_script(REFRESH_SCRIPT);
}

// Holding the shared_ptr keeps the window object alive for as long as the thread runs. The sleep
// comes first, so nothing is sent in the first five minutes.
void refresh_loop(std::shared_ptr<shell::Window> window) {
    for (;;) {
        std::this_thread::sleep_for(std::chrono::seconds(300));
        refresh_step(*window);
    }
}

} // namespace pellwick
