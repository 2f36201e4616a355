/*
 * Parses a URL into one serialised string plus the offsets of its components, and answers later
 * questions by slicing that string. The input is first trimmed and rid of tabs and newlines; a
 * state machine then walks it with a single index, its steps appending finished text to the output
 * and naming the next step. Relative input borrows scheme, authority, path or query text from an
 * already parsed base. Components have to be written in order, because offsets are taken from the
 * output's current length. On top of this the code derives and compares origins, reads parts back
 * out, and shortens URLs for logs.
 */
#include "url/url.h"

#include <atomic>
#include <cstring>

namespace pellwick::url {

namespace detail {

namespace {

// Lies outside 0 to 255, the values at() gives for real bytes, so no input byte can be mistaken
// for the end.
constexpr int kEof = -1;

// https://infra.spec.whatwg.org/#c0-control-or-space (leading and trailing ones are stripped).
constexpr bool is_c0_control_or_space(char c) {
    // Without the cast, a platform with signed char would see UTF-8 bytes from 0x80 up as negative
    // and strip them as controls.
    return static_cast<unsigned char>(c) <= 0x20;
}

// https://infra.spec.whatwg.org/#ascii-tab-or-newline
constexpr bool is_tab_or_newline(char c) {
    return c == '\t' || c == '\n' || c == '\r';
}

// ':' is not in this class, so the scan in scheme() stops at it.
constexpr bool is_scheme_code_point(char c) {
    return byte_class(c) & kSchemeCodePoint;
}

// https://url.spec.whatwg.org/#windows-drive-letter
constexpr bool is_windows_drive_letter(std::string_view s) {
    // Takes both "C:" and "C|"; path() later rewrites the second form to the first.
    return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

// https://url.spec.whatwg.org/#single-dot-path-segment
constexpr bool is_single_dot_segment(std::string_view s) {
    // ORing in 0x20 folds 'E' to 'e', so "%2e" and "%2E" both count as a dot.
    return s == "." || (s.size() == 3 && s[0] == '%' && s[1] == '2' && (s[2] | 0x20) == 'e');
}

// https://url.spec.whatwg.org/#double-dot-path-segment
constexpr bool is_double_dot_segment(std::string_view s) {
    // Tries to consume one dot, plain or percent-encoded, at `i`. On success `i` moves by 1 or 3;
    // otherwise it stays where it was.
    auto dot_at = [&](std::size_t& i) {
        if (i < s.size() && s[i] == '.') {
            i += 1;
            return true;
        }
        if (i + 2 < s.size() && s[i] == '%' && s[i + 1] == '2' && (s[i + 2] | 0x20) == 'e') {
            i += 3;
            return true;
        }
        return false;
    };
    // The shortest form is ".." and the longest "%2e%2e", so other lengths are ruled out at once.
    if (s.size() < 2 || s.size() > 6)
        return false;
    std::size_t i = 0;
    // Two dots must use up the whole segment: "%2E." moves `i` to 3 and then 4, which is its size,
    // while "..a" leaves `i` at 2 of 3 and does not match.
    return dot_at(i) && dot_at(i) && i == s.size();
}

} // namespace

// One run of https://url.spec.whatwg.org/#concept-basic-url-parser, writing the serialisation
// directly into the output string: components are produced in serialisation order, so only the
// path ever needs trimming (when shortened) and "/." is inserted at the end if needed.
// NOTE: no url or state override arguments (there are no URL setters), and UTF-8 as the only
// encoding, so the state-override branches of the states are left out.
class UrlParser {
public:
    using SchemeKind = Url::SchemeKind;

    // Keeps a view and a pointer, not copies, so the input text and the base must outlive run(). A
    // null base means there is nothing to resolve relative input against.
    UrlParser(std::string_view input, const Url* base) : m_in(input), m_base(base) {}

    // Call once per parser, since finish() moves the result out. A state function takes `p` by
    // reference, leaves it where the next state should start reading, and returns that state.
    std::optional<Url> run() {
        State state = State::SchemeStart;
        std::size_t p = 0;
        // Only a size hint: percent-encoding can make the output longer, and the string then grows
        // by itself.
        m_url.m_href.reserve(m_in.size() + (m_base != nullptr ? m_base->m_href.size() : 0) + 8);
        while (true) {
            switch (state) {
            case State::SchemeStart:
                state = scheme_start(p);
                break;
            case State::Scheme:
                state = scheme(p);
                break;
            case State::NoScheme:
                state = no_scheme(p);
                break;
            case State::SpecialRelativeOrAuthority:
                state = special_relative_or_authority(p);
                break;
            case State::PathOrAuthority:
                state = path_or_authority(p);
                break;
            case State::Relative:
                state = relative(p);
                break;
            case State::RelativeSlash:
                state = relative_slash(p);
                break;
            case State::SpecialAuthoritySlashes:
                state = special_authority_slashes(p);
                break;
            case State::SpecialAuthorityIgnoreSlashes:
                state = special_authority_ignore_slashes(p);
                break;
            case State::Authority:
                state = authority(p);
                break;
            case State::Port:
                state = port(p);
                break;
            case State::File:
                state = file(p);
                break;
            case State::FileSlash:
                state = file_slash(p);
                break;
            case State::FileHost:
                state = file_host(p);
                break;
            case State::PathStart:
                state = path_start(p);
                break;
            case State::Path:
                state = path(p);
                break;
            case State::OpaquePath:
                state = opaque_path(p);
                break;
            case State::Query:
                state = query(p);
                break;
            case State::Fragment:
                state = fragment(p);
                break;
            case State::Done:
                return finish();
            case State::Failure:
                return std::nullopt;
            }
        }
    }

private:
    // Done and Failure read no input; they are the two ways out of the loop in run().
    enum class State : std::uint8_t {
        SchemeStart,
        Scheme,
        NoScheme,
        SpecialRelativeOrAuthority,
        PathOrAuthority,
        Relative,
        RelativeSlash,
        SpecialAuthoritySlashes,
        SpecialAuthorityIgnoreSlashes,
        Authority, // Includes the host state.
        Port,
        File,
        FileSlash,
        FileHost,
        PathStart,
        Path,
        OpaquePath,
        Query,
        Fragment,
        Done,
        Failure,
    };

    // Reading past the end is allowed and gives kEof, so callers can look ahead, as with at(p +
    // 1), without a bounds check. The unsigned cast keeps byte 0xFF from becoming -1, which is
    // kEof.
    int at(std::size_t i) const {
        return i < m_in.size() ? static_cast<unsigned char>(m_in[i]) : kEof;
    }
    // Meaningful only once scheme() or no_scheme() has set the scheme kind.
    bool special() const { return m_url.m_scheme_kind != SchemeKind::NotSpecial; }
    bool is_file() const { return m_url.m_scheme_kind == SchemeKind::File; }
    // The code points that end an authority, host, port or path segment (besides EOF).
    bool is_slash(int c) const { return c == '/' || (c == '\\' && special()); }
    bool ends_host(int c) const { return c == kEof || is_slash(c) || c == '?' || c == '#'; }
    // The delimiters of ends_host() as class bits for table scans; keep the two in step. The end
    // of input has no bit, so scans must test for it separately.
    std::uint32_t host_end_classes() const {
        return kSlash | kQuestion | kHash | (special() ? std::uint32_t{kBackslash} : 0);
    }

    std::string& out() { return m_url.m_href; }

    // Switching on the length leaves at most two comparisons. The match is case-sensitive, which
    // works because scheme() passes text it has already lowercased.
    static SchemeKind scheme_kind_of(std::string_view s) {
        switch (s.size()) {
        case 2:
            return s == "ws" ? SchemeKind::Ws : SchemeKind::NotSpecial;
        case 3:
            return s == "wss" ? SchemeKind::Wss
                              : (s == "ftp" ? SchemeKind::Ftp : SchemeKind::NotSpecial);
        case 4:
            return s == "http" ? SchemeKind::Http
                               : (s == "file" ? SchemeKind::File : SchemeKind::NotSpecial);
        case 5:
            return s == "https" ? SchemeKind::Https : SchemeKind::NotSpecial;
        default:
            return SchemeKind::NotSpecial;
        }
    }

    // Must agree with default_port(), which maps the same schemes by name. With nullopt, as for
    // file and non-special schemes, port() has no default to leave out.
    static std::optional<std::uint16_t> default_port_of(SchemeKind kind) {
        switch (kind) {
        case SchemeKind::Http:
        case SchemeKind::Ws:
            return 80;
        case SchemeKind::Https:
        case SchemeKind::Wss:
            return 443;
        case SchemeKind::Ftp:
            return 21;
        case SchemeKind::File:
        case SchemeKind::NotSpecial:
            break;
        }
        return std::nullopt;
    }

    // https://url.spec.whatwg.org/#start-with-a-windows-drive-letter, for the input from `p`.
    bool starts_with_windows_drive_letter(std::size_t p) const {
        // `p` must not exceed the input size, or the unsigned subtraction wraps around.
        if (m_in.size() - p < 2 || !is_windows_drive_letter(m_in.substr(p, 2)))
            return false;
        // The drive letter has to be a whole segment: "C:" and "C:/x" qualify, "C:x" does not.
        const int third = at(p + 2);
        return third == kEof || third == '/' || third == '\\' || third == '?' || third == '#';
    }

    // Records where the path starts, once; later calls change nothing. It must run after the
    // authority is written and before the first path byte, since the offset is the output's
    // current length.
    void ensure_path_begin() {
        if (!m_path_started) {
            m_url.m_path_begin = out().size();
            m_path_started = true;
        }
    }

    void begin_query() {
        ensure_path_begin();
        m_url.m_query_begin = out().size();
        out().push_back('?');
    }

    // The '#' is written even if no text follows, so an empty fragment has an offset and differs
    // from no fragment.
    void begin_fragment() {
        ensure_path_begin();
        m_url.m_fragment_begin = out().size();
        out().push_back('#');
    }

    // The scheme is written the same way in the base and here, so the authority offsets carry
    // over unchanged.
    void copy_base_authority() {
        const Url& b = *m_base;
        // Without a host there is no "//" to copy, and any "/." that finish() put before the
        // base's path is left behind.
        if (!b.m_host_type)
            return;
        out().append(b.m_href, b.m_scheme_end + 1, b.m_path_begin - b.m_scheme_end - 1);
        m_url.m_username_begin = b.m_username_begin;
        m_url.m_username_end = b.m_username_end;
        m_url.m_password_end = b.m_password_end;
        m_url.m_host_begin = b.m_host_begin;
        m_url.m_host_end = b.m_host_end;
        m_url.m_host_type = b.m_host_type;
        m_url.m_port = b.m_port;
    }

    // Needs begin_authority() to have run and a file URL as base. host() can be dereferenced then,
    // because file() gives such URLs at least an empty host.
    void set_host_from_base() {
        out().resize(m_url.m_host_begin);
        out().append(*m_base->host());
        m_url.m_host_end = out().size();
        m_url.m_host_type = m_base->m_host_type;
    }

    void copy_base_path() {
        ensure_path_begin();
        out().append(m_base->path());
    }

    // A base query that is present but empty still writes its '?', since query() tells empty from
    // absent.
    void copy_base_query() {
        if (const auto q = m_base->query()) {
            begin_query();
            out().append(*q);
        }
    }

    // https://url.spec.whatwg.org/#shorten-a-urls-path; the path is at the end of the output.
    void shorten_path() {
        std::string& s = out();
        const std::size_t begin = m_url.m_path_begin;
        // An empty path has no '/' of its own; without this exit the search below would look for
        // one in the text before the path.
        if (s.size() == begin)
            return;
        // Three bytes is exactly "/C:", so "/C:/a" still shortens to "/C:" but goes no further.
        if (is_file() && s.size() - begin == 3 && is_ascii_alpha(s[begin + 1]) &&
            s[begin + 2] == ':')
            return; // A lone normalized Windows drive letter stays.
        // A non-empty path here starts with '/', so the search stays inside it: "/a/b" becomes
        // "/a", and "/a" becomes empty.
        s.resize(s.rfind('/'));
    }

    // Writes "//" and records an empty host, as the authority and file states start with.
    void begin_authority() {
        // With these five offsets at one spot, username, password and host all read as empty until
        // a later state moves them.
        out().append("//");
        m_url.m_username_begin = m_url.m_username_end = m_url.m_password_end = m_url.m_host_begin =
            m_url.m_host_end = out().size();
    }

    // Non-special schemes ask parse_host() for an opaque host. The type and end offset are set
    // only on success; on failure the callers end the whole parse.
    bool parse_host_into_output(std::string_view buffer) {
        m_url.m_host_begin = out().size();
        const auto type = parse_host(buffer, !special(), out());
        if (!type)
            return false;
        m_url.m_host_type = type;
        m_url.m_host_end = out().size();
        return true;
    }

    // https://url.spec.whatwg.org/#scheme-start-state
    State scheme_start(std::size_t& p) {
        // The letter is only looked at, not consumed, so scheme() can copy the name from the start
        // of the input.
        if (p < m_in.size() && is_ascii_alpha(m_in[p]))
            return State::Scheme;
        return State::NoScheme;
    }

    // https://url.spec.whatwg.org/#scheme-state
    State scheme(std::size_t& p) {
        const char* const in = m_in.data();
        const std::size_t n = m_in.size();
        std::size_t i = 0;
        while (i < n && is_scheme_code_point(in[i]))
            ++i;
        // A name counts as a scheme only if ':' follows it directly: "a/b:c" stops at the '/' and
        // is read as relative input.
        if (i == n || in[i] != ':') {
            p = 0; // Start over without a scheme.
            return State::NoScheme;
        }
        // The output is still empty here.
        out().resize_and_overwrite(i + 1, [&](char* d, std::size_t) {
            // The callback fills the new characters directly, without a zero-fill first, and its
            // return value becomes the string's size.
            for (std::size_t k = 0; k < i; ++k)
                d[k] = ascii_lowercase(in[k]);
            d[i] = ':';
            return i + 1;
        });
        m_url.m_scheme_end = i;
        m_url.m_scheme_kind = scheme_kind_of(std::string_view(out()).substr(0, i));
        p = i + 1;
        if (is_file())
            return State::File;
        // With a base of the same scheme, "http:a" can still be relative to it, and whether "//"
        // follows decides. With another base or none, an authority is expected however many
        // slashes there are.
        if (special()) {
            if (m_base != nullptr && m_base->scheme() == m_url.scheme())
                return State::SpecialRelativeOrAuthority;
            return State::SpecialAuthoritySlashes;
        }
        // Without a slash after the scheme, as in "mailto:x", the path is opaque.
        if (at(p) == '/') {
            ++p;
            return State::PathOrAuthority;
        }
        return State::OpaquePath;
    }

    // https://url.spec.whatwg.org/#no-scheme-state
    State no_scheme(std::size_t& p) {
        if (m_base == nullptr)
            return State::Failure;
        const Url& b = *m_base;
        const int c = at(p);
        // An opaque path has no segments to resolve against, so anything but a fragment fails.
        if (b.m_opaque_path) {
            if (c != '#')
                return State::Failure;
            // Same scheme, opaque path and query as the base; only the fragment is new.
            const std::size_t end =
                b.m_fragment_begin != Url::npos ? b.m_fragment_begin : b.m_href.size();
            out().append(b.m_href, 0, end);
            m_url.m_scheme_end = b.m_scheme_end;
            m_url.m_scheme_kind = b.m_scheme_kind;
            m_url.m_path_begin = b.m_path_begin;
            // Set by hand because m_path_begin was copied; otherwise begin_fragment() would move
            // the path start to the end of the output.
            m_path_started = true;
            m_url.m_query_begin = b.m_query_begin;
            m_url.m_opaque_path = true;
            begin_fragment();
            ++p;
            return State::Fragment;
        }
        // Takes the scheme with its ':' only; later states add as much of the base as the input
        // leaves standing.
        out().append(b.m_href, 0, b.m_scheme_end + 1);
        m_url.m_scheme_end = b.m_scheme_end;
        m_url.m_scheme_kind = b.m_scheme_kind;
        return is_file() ? State::File : State::Relative;
    }

    // https://url.spec.whatwg.org/#special-relative-or-authority-state
    State special_relative_or_authority(std::size_t& p) {
        // Otherwise `p` stays put, so relative() sees the first byte itself, even a single '/'.
        if (at(p) == '/' && at(p + 1) == '/') {
            p += 2;
            return State::SpecialAuthorityIgnoreSlashes;
        }
        return State::Relative;
    }

    // https://url.spec.whatwg.org/#path-or-authority-state
    State path_or_authority(std::size_t& p) {
        if (at(p) == '/') {
            ++p;
            return State::Authority;
        }
        return State::Path;
    }

    // https://url.spec.whatwg.org/#relative-state (the scheme is already the base's).
    State relative(std::size_t& p) {
        const int c = at(p);
        if (is_slash(c)) {
            ++p;
            return State::RelativeSlash;
        }
        copy_base_authority();
        copy_base_path();
        const State next = continue_from_base(p, c);
        if (next == State::Path)
            shorten_path(); // a relative path replaces the base's last segment
        return next;
    }

    // The shared tail of the relative and file states, once the base's host and path are copied:
    // "?" starts a new query, "#" keeps the base query and starts a fragment, the end keeps both,
    // and any other code point drops the base query and continues in the path state.
    State continue_from_base(std::size_t& p, int c) {
        if (c == '?') {
            begin_query();
            ++p;
            return State::Query;
        }
        // Copied before the cases split, because '#' and the end of input both keep it. The base's
        // fragment is carried over in neither case.
        copy_base_query();
        if (c == '#') {
            begin_fragment();
            ++p;
            return State::Fragment;
        }
        if (c == kEof)
            return State::Done;
        // The query has to go before the callers shorten the path, since shorten_path() cuts from
        // the end of the output. Resetting the offset makes query() report it as absent.
        if (m_url.m_query_begin != Url::npos) {
            out().resize(m_url.m_query_begin);
            m_url.m_query_begin = Url::npos;
        }
        return State::Path;
    }

    // https://url.spec.whatwg.org/#relative-slash-state
    State relative_slash(std::size_t& p) {
        const int c = at(p);
        // Special schemes skip further slashes and others do not, so "///h" names host h against
        // an http base but has an empty host and path "/h" against a foo base.
        if (special() && (c == '/' || c == '\\')) {
            ++p;
            return State::SpecialAuthorityIgnoreSlashes;
        }
        if (c == '/') {
            ++p;
            return State::Authority;
        }
        // A single slash keeps the base's authority but copies none of its path, so the input
        // replaces the whole path.
        copy_base_authority();
        return State::Path;
    }

    // https://url.spec.whatwg.org/#special-authority-slashes-state
    State special_authority_slashes(std::size_t& p) {
        if (at(p) == '/' && at(p + 1) == '/')
            p += 2;
        return State::SpecialAuthorityIgnoreSlashes;
    }

    // https://url.spec.whatwg.org/#special-authority-ignore-slashes-state
    State special_authority_ignore_slashes(std::size_t& p) {
        while (at(p) == '/' || at(p) == '\\')
            ++p;
        return State::Authority;
    }

    // https://url.spec.whatwg.org/#authority-state, followed by the host state: one scan finds the
    // end of the authority, its last '@' and whether brackets follow that.
    State authority(std::size_t& p) {
        begin_authority();
        const char* const in = m_in.data();
        const std::size_t n = m_in.size();
        // '\\' is in the stop set only for special schemes; for others it stays part of the
        // authority text.
        const std::uint32_t stop = host_end_classes();
        const std::uint32_t mask = stop | kAt | kBracket;
        std::size_t end = p;
        std::size_t last_at = Url::npos;
        bool brackets = false;
        while (true) {
            // Bytes outside the mask are passed over with one table lookup each; only delimiters,
            // '@' and brackets need a decision.
            while (end < n && (byte_class(in[end]) & mask) == 0)
                ++end;
            if (end == n || (byte_class(in[end]) & stop) != 0)
                break;
            if (in[end] == '@') {
                // A later '@' moves the boundary, so brackets seen so far turn out to be userinfo
                // and the flag starts over.
                last_at = end;
                brackets = false;
            } else {
                brackets = true;
            }
            ++end;
        }
        if (last_at != Url::npos) {
            // Everything up to the last '@' is userinfo; earlier '@'s are percent-encoded.
            const std::string_view userinfo = m_in.substr(p, last_at - p);
            // Only the first ':' separates username and password: "a:b:c" gives "a" and "b%3Ac".
            // Without a ':' the position is npos, and substr takes the whole text as the username.
            const std::size_t colon = userinfo.find(':');
            const std::size_t begin = out().size();
            append_percent_encoded(out(), userinfo.substr(0, colon), kEncodeUserinfo);
            m_url.m_username_end = out().size();
            // An empty password leaves out its ':' too, so "u:@h" is written as "u@h".
            if (colon != std::string_view::npos && colon + 1 < userinfo.size()) {
                out().push_back(':');
                append_percent_encoded(out(), userinfo.substr(colon + 1), kEncodeUserinfo);
            }
            m_url.m_password_end = out().size();
            // Userinfo that comes to nothing, as in "@h" or ":@h", leaves no '@' in the output.
            if (out().size() > begin)
                out().push_back('@');
            // begin_authority() placed the host right after "//"; it now starts behind the
            // userinfo.
            m_url.m_host_begin = m_url.m_host_end = out().size();
            p = last_at + 1;
            if (p == end)
                return State::Failure; // Credentials without a host.
        }
        // The host runs to the first ':' outside brackets.
        std::size_t colon = end;
        // Without brackets the first ':' is the one before the port, and memchr finds it. An IPv6
        // host such as "[::1]:80" has colons of its own, so the loop ignores those between '[' and
        // ']' and picks the one before 80.
        if (!brackets) {
            if (const void* found = std::memchr(in + p, ':', end - p))
                colon = static_cast<std::size_t>(static_cast<const char*>(found) - in);
        } else {
            bool inside = false;
            for (std::size_t i = p; i < end; ++i) {
                if (in[i] == '[')
                    inside = true;
                else if (in[i] == ']')
                    inside = false;
                else if (in[i] == ':' && !inside) {
                    colon = i;
                    break;
                }
            }
        }
        return host(p, colon);
    }

    // https://url.spec.whatwg.org/#host-state, for the host in [p, q); q is at the ':' before a
    // port or at the end of the authority.
    State host(std::size_t& p, std::size_t q) {
        const std::string_view buffer = m_in.substr(p, q - p);
        if (at(q) == ':') {
            if (buffer.empty())
                return State::Failure;
            if (!parse_host_into_output(buffer))
                return State::Failure;
            p = q + 1;
            return State::Port;
        }
        if (special() && buffer.empty())
            return State::Failure;
        if (!parse_host_into_output(buffer))
            return State::Failure;
        p = q;
        return State::PathStart;
    }

    // https://url.spec.whatwg.org/#port-state
    State port(std::size_t& p) {
        std::size_t q = p;
        std::uint32_t value = 0;
        for (; q < m_in.size() && is_ascii_digit(m_in[q]); ++q) {
            value = value * 10 + static_cast<std::uint32_t>(m_in[q] - '0');
            // Checking after each digit keeps the value at 65535 or less before the next
            // multiplication, so it cannot overflow however many digits follow. Leading zeros
            // vanish: "0081" is 81.
            if (value > 0xFFFF)
                return State::Failure;
        }
        // Something other than a delimiter after the digits fails the parse, so "80a" is not read
        // as 80.
        if (!ends_host(at(q)))
            return State::Failure;
        if (q > p && default_port_of(m_url.m_scheme_kind) != value) {
            m_url.m_port = static_cast<std::uint16_t>(value);
            // Room for ':' and five digits, enough for 65535. The digits are filled in from the
            // back, and the do-while still writes "0" for port 0.
            char digits[6];
            char* d = digits + sizeof digits;
            do {
                *--d = static_cast<char>('0' + value % 10);
                value /= 10;
            } while (value != 0);
            *--d = ':';
            out().append(d, static_cast<std::size_t>(digits + sizeof digits - d));
        }
        p = q;
        return State::PathStart;
    }

    // https://url.spec.whatwg.org/#file-state (the scheme is already "file").
    State file(std::size_t& p) {
        begin_authority();
        m_url.m_host_type = HostType::Empty;
        const int c = at(p);
        if (c == '/' || c == '\\') {
            ++p;
            return State::FileSlash;
        }
        if (m_base == nullptr || m_base->m_scheme_kind != SchemeKind::File)
            return State::Path;
        // Replaces the empty host recorded above. It cuts the output back to the host's start, so
        // it must run before the base path is copied.
        set_host_from_base();
        copy_base_path();
        if (const State next = continue_from_base(p, c); next != State::Path)
            return next;
        if (!starts_with_windows_drive_letter(p))
            shorten_path();
        else
            out().resize(m_url.m_path_begin); // A drive letter replaces the base path.
        return State::Path;
    }

    // https://url.spec.whatwg.org/#file-slash-state
    State file_slash(std::size_t& p) {
        const int c = at(p);
        if (c == '/' || c == '\\') {
            ++p;
            return State::FileHost;
        }
        if (m_base != nullptr && m_base->m_scheme_kind == SchemeKind::File) {
            set_host_from_base();
            // Keep the base's drive letter unless the input brings its own.
            const std::string_view base_path = m_base->path();
            if (!starts_with_windows_drive_letter(p) && base_path.size() >= 3 &&
                is_ascii_alpha(base_path[1]) && base_path[2] == ':' &&
                (base_path.size() == 3 || base_path[3] == '/')) {
                ensure_path_begin();
                out().append(base_path.substr(0, 3));
            }
        }
        return State::Path;
    }

    // https://url.spec.whatwg.org/#file-host-state
    State file_host(std::size_t& p) {
        std::size_t q = p;
        while (q < m_in.size() && m_in[q] != '/' && m_in[q] != '\\' && m_in[q] != '?' &&
               m_in[q] != '#')
            ++q;
        const std::string_view buffer = m_in.substr(p, q - p);
        // A drive letter is not a host: the path state takes the same code points again.
        if (is_windows_drive_letter(buffer))
            return State::Path;
        if (!buffer.empty()) {
            if (!parse_host_into_output(buffer))
                return State::Failure;
            // Compared after host parsing, so other spellings that serialise to the same text,
            // such as "LOCALHOST", are caught too.
            if (std::string_view(out()).substr(m_url.m_host_begin) == "localhost") {
                out().resize(m_url.m_host_begin);
                m_url.m_host_end = m_url.m_host_begin;
                m_url.m_host_type = HostType::Empty;
            }
        }
        p = q;
        return State::PathStart;
    }

    // https://url.spec.whatwg.org/#path-start-state
    State path_start(std::size_t& p) {
        const int c = at(p);
        if (special()) {
            if (c == '/' || c == '\\')
                ++p;
            return State::Path;
        }
        if (c == '?') {
            begin_query();
            ++p;
            return State::Query;
        }
        if (c == '#') {
            begin_fragment();
            ++p;
            return State::Fragment;
        }
        if (c != kEof) {
            if (c == '/')
                ++p;
            return State::Path;
        }
        return State::Done;
    }

    // https://url.spec.whatwg.org/#path-state, one segment per iteration. Each segment is
    // percent-encoded straight into the output behind a '/', then dropped again if it is a
    // single-dot or double-dot segment.
    State path(std::size_t& p) {
        // Keeps the start already recorded when part of a base path was copied; new segments are
        // then appended behind that part.
        ensure_path_begin();
        std::string& s = out();
        const bool special = this->special();
        const std::uint32_t stop =
            kSlash | kQuestion | kHash | (special ? std::uint32_t{kBackslash} : 0);
        const std::size_t n = m_in.size();
        while (true) {
            const std::size_t segment_begin = s.size();
            // The '/' is written here for each segment, so the state before must have consumed the
            // input's own leading slash, as path_start() does.
            s.push_back('/');
            const std::size_t q = append_encoded_until(s, m_in, p, kEncodePath, stop);
            const int c = q < n ? static_cast<unsigned char>(m_in[q]) : kEof;
            const bool slash = c == '/' || (special && c == '\\');
            // The segment is examined after encoding. '%' is not in the path set, so a dot written
            // as "%2e" arrives unchanged and is still recognised.
            const std::string_view segment = std::string_view(s).substr(segment_begin + 1);
            // Sorts out ordinary segments cheaply before the dot checks. A drive letter is
            // normalised only as the first segment, hence the comparison with m_path_begin.
            if (segment.empty() || segment.size() > 6 || (segment[0] != '.' && segment[0] != '%')) {
                // Not a dot segment (those are at most six long and start with "." or "%").
                if (is_file() && segment.size() == 2 && segment_begin == m_url.m_path_begin &&
                    is_windows_drive_letter(segment))
                    s[segment_begin + 2] = ':'; // Normalize "C|" to "C:".
            } else if (is_double_dot_segment(segment)) {
                // In "/a/b/../c" the output "/a/b/.." is cut to "/a/b", shortened to "/a", and the
                // next round adds "/c".
                s.resize(segment_begin);
                shorten_path();
                // "/usr/.." ends in "/", not in no path.
                if (!slash)
                    s.push_back('/');
            } else if (is_single_dot_segment(segment)) {
                // If a slash follows, the next round writes its own '/', and one added here would
                // double it. At the end, "/a/." becomes "/a/".
                s.resize(segment_begin);
                if (!slash)
                    s.push_back('/');
            }
            // Steps over the delimiter. At the end of input `p` lands one past the size, but the
            // next state is then Done, which reads nothing.
            p = q + 1;
            if (slash)
                continue;
            if (c == '?') {
                begin_query();
                return State::Query;
            }
            if (c == '#') {
                begin_fragment();
                return State::Fragment;
            }
            return State::Done;
        }
    }

    // https://url.spec.whatwg.org/#cannot-be-a-base-url-path-state
    State opaque_path(std::size_t& p) {
        ensure_path_begin();
        // Makes no_scheme() refuse relative input other than a fragment against this URL, and
        // keeps finish() from inserting "/.".
        m_url.m_opaque_path = true;
        const std::size_t q =
            append_encoded_until(out(), m_in, p, kEncodeC0Control, kQuestion | kHash);
        // A space right before '?' or '#' is encoded so that it cannot end up trailing.
        if (q < m_in.size() && q > p && m_in[q - 1] == ' ') {
            // The C0 control set leaves spaces as they are, so the last output byte is that space
            // and can be swapped: "data:x #f" becomes "data:x%20#f".
            out().pop_back();
            out().append("%20");
        }
        p = q + 1;
        if (q == m_in.size())
            return State::Done;
        if (m_in[q] == '?') {
            begin_query();
            return State::Query;
        }
        begin_fragment();
        return State::Fragment;
    }

    // https://url.spec.whatwg.org/#query-state
    // NOTE: UTF-8 is the only encoding, so the query is encoded code point by code point.
    State query(std::size_t& p) {
        // Only '#' ends a query, so a further '?' is plain data. The two encode sets differ in one
        // byte, the apostrophe, which special schemes encode.
        const std::size_t q = append_encoded_until(
            out(), m_in, p, special() ? kEncodeSpecialQuery : kEncodeQuery, kHash);
        if (q == m_in.size())
            return State::Done;
        begin_fragment();
        p = q + 1;
        return State::Fragment;
    }

    // https://url.spec.whatwg.org/#fragment-state
    State fragment(std::size_t& p) {
        // `p` is right after the '#', so it equals the size when the fragment is empty. Nothing
        // ends a fragment early; another '#' is copied unchanged.
        if (p < m_in.size())
            append_percent_encoded(out(), m_in.substr(p), kEncodeFragment);
        return State::Done;
    }

    std::optional<Url> finish() {
        ensure_path_begin();
        Url& u = m_url;
        if (!u.m_host_type) {
            // Without a host, the authority offsets meet just after the scheme's ':', so slices
            // taken with them are empty.
            u.m_username_begin = u.m_username_end = u.m_password_end = u.m_host_begin =
                u.m_host_end = u.m_scheme_end + 1;
            // https://url.spec.whatwg.org/#url-serializing step 3: without a host, a path starting
            // with an empty segment gets "/." so it does not read as an authority.
            const std::string& s = u.m_href;
            // "x:/..//p" leaves the path "//p". Written directly after the scheme it would read
            // back as host p, so the result is "x:/.//p".
            if (!u.m_opaque_path && s.size() - u.m_path_begin >= 2 && s[u.m_path_begin] == '/' &&
                s[u.m_path_begin + 1] == '/') {
                u.m_href.insert(u.m_path_begin, "/.");
                // The inserted "/." stays outside the path, so path() still gives "//p", and the
                // later offsets move by the same two bytes.
                u.m_path_begin += 2;
                if (u.m_query_begin != Url::npos)
                    u.m_query_begin += 2;
                if (u.m_fragment_begin != Url::npos)
                    u.m_fragment_begin += 2;
            }
        }
        return std::move(m_url);
    }

    std::string_view m_in;
    const Url* m_base;
    Url m_url;
    // Tells whether m_path_begin has been set; an empty path makes the offset alone no evidence of
    // that.
    bool m_path_started = false;
};

} // namespace detail

namespace {

// Strips leading and trailing C0 controls and spaces, then removes tabs and newlines; copies
// into `storage` only when there is a tab or newline to remove.
std::string_view preprocess(std::string_view input, std::string& storage) {
    // Trimming comes first: the first and last bytes kept are above 0x20, so removing tabs later
    // cannot expose a space at either end. Input of nothing but blanks ends up empty.
    while (!input.empty() && detail::is_c0_control_or_space(input.front()))
        input.remove_prefix(1);
    while (!input.empty() && detail::is_c0_control_or_space(input.back()))
        input.remove_suffix(1);
    // Look for a tab or newline eight bytes at a time: a word with no byte below 0x0E has none.
    const char* const data = input.data();
    const std::size_t n = input.size();
    std::size_t i = 0;
    while (i < n) {
        if (i + 8 <= n) {
            std::uint64_t word;
            // memcpy allows a load at any alignment. Byte order does not matter, as the test only
            // asks whether some byte is low.
            std::memcpy(&word, data + i, 8);
            constexpr std::uint64_t ones = 0x0101010101010101ULL;
            // Subtracting 0x0E sets the top bit of a byte below 0x0E, and `~word` discards bytes
            // that had it already, such as UTF-8 ones. 0x0A gives 0xFC and is flagged; 'a' (0x61)
            // gives 0x53, and a word of such bytes is skipped.
            if (((word - ones * 0x0E) & ~word & (ones * 0x80)) == 0) {
                i += 8;
                continue;
            }
        }
        // A flagged word may hold only other controls, such as 0x01, so the bytes are checked one
        // by one. The last few bytes, too short for a word, are checked here too.
        if (detail::is_tab_or_newline(data[i]))
            break;
        ++i;
    }
    if (i == n)
        return input;
    // From here on the result is a view into `storage`, so the caller must keep that string alive
    // and unchanged while using it.
    storage.reserve(input.size());
    storage.append(input.substr(0, i));
    for (; i < input.size(); ++i) {
        if (!detail::is_tab_or_newline(input[i]))
            storage.push_back(input[i]);
    }
    return storage;
}

// Shared by all threads. The first id handed out is 1, so 0 is not used for an opaque origin.
std::atomic<std::uint64_t> g_next_opaque_origin_id{1};

} // namespace

// Expects a lowercase name. Must agree with UrlParser::default_port_of(), which decides the ports
// left out of a URL.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws")
        return 80;
    if (scheme == "https" || scheme == "wss")
        return 443;
    if (scheme == "ftp")
        return 21;
    return std::nullopt;
}

// Must list the same names that UrlParser::scheme_kind_of() maps to a kind other than NotSpecial.
// The comparison is case-sensitive.
bool is_special_scheme(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
           scheme == "ftp" || scheme == "file";
}

Origin Origin::opaque() {
    Origin o;
    // Relaxed order is enough: the atomic increment alone keeps ids distinct between threads, and
    // no other data is published through it.
    o.m_opaque_id = g_next_opaque_origin_id.fetch_add(1, std::memory_order_relaxed);
    return o;
}

// Stores the parts as given, without lowercasing or dropping a default port, so callers should
// pass normalised parts, as Url::origin() does.
Origin Origin::tuple(std::string scheme, std::string host, std::optional<std::uint16_t> port) {
    Origin o;
    o.m_scheme = std::move(scheme);
    o.m_host = std::move(host);
    o.m_port = port;
    return o;
}

std::string Origin::serialize() const {
    if (is_opaque())
        return "null";
    std::string out;
    // Nine covers "://" (3), ':' (1) and a port of up to five digits.
    out.reserve(m_scheme.size() + m_host.size() + 9);
    out.append(m_scheme).append("://").append(m_host);
    if (m_port)
        out.append(":").append(std::to_string(*m_port));
    return out;
}

bool Origin::same_origin(const Origin& other) const {
    // Opaque origins are compared by id alone, so the results of two separate opaque() calls do
    // not match.
    if (is_opaque() || other.is_opaque())
        return m_opaque_id == other.m_opaque_id;
    return m_scheme == other.m_scheme && m_host == other.m_host && m_port == other.m_port;
}

std::optional<Url> Url::parse(std::string_view input, const Url* base) {
    // NOTE: the input is UTF-8 rather than a scalar value string; ill-formed sequences are
    // percent-encoded as U+FFFD (they only ever reach percent-encoding or the domain parser,
    // which rejects U+FFFD), as if the input had been decoded first.
    std::string storage;
    // May point into `storage` or into `input`, so `storage` has to live until run() has returned.
    const std::string_view clean = preprocess(input, storage);
    return detail::UrlParser(clean, base).run();
}

std::optional<Url> Url::parse(std::string_view input, std::string_view base) {
    // The base is parsed without a base of its own, so a relative one fails and the whole call
    // gives nullopt.
    const auto parsed_base = parse(base);
    if (!parsed_base)
        return std::nullopt;
    // The result holds its own text and offsets, so the local base may go away on return.
    return parse(input, &*parsed_base);
}

std::string Url::serialize_without_fragment() const {
    return m_href.substr(0, m_fragment_begin != npos ? m_fragment_begin : m_href.size());
}

bool Url::equals(const Url& other, bool exclude_fragments) const {
    if (!exclude_fragments)
        return m_href == other.m_href;
    auto without_fragment = [](const Url& u) {
        // Without a fragment the offset is npos, and substr limits the count to the string's
        // length, which keeps all of it.
        return std::string_view(u.m_href).substr(0, u.m_fragment_begin);
    };
    return without_fragment(*this) == without_fragment(other);
}

std::optional<std::string_view> Url::host() const {
    if (!m_host_type)
        return std::nullopt;
    return view(m_host_begin, m_host_end);
}

std::optional<std::string_view> Url::query() const {
    // A bare '?' gives an empty view, no '?' gives nullopt. Callers that treat both alike use
    // search().
    if (m_query_begin == npos)
        return std::nullopt;
    return view(m_query_begin + 1, m_fragment_begin != npos ? m_fragment_begin : m_href.size());
}

std::optional<std::string_view> Url::fragment() const {
    if (m_fragment_begin == npos)
        return std::nullopt;
    return view(m_fragment_begin + 1, m_href.size());
}

std::string Url::host_and_port() const {
    // Without a host, the bytes before the path may be the "/." that finish() inserted, which must
    // not be taken for a host.
    if (!m_host_type)
        return {};
    // The port, if any, follows the host directly.
    return std::string(view(m_host_begin, m_path_begin));
}

std::string Url::port_text() const {
    if (!m_port)
        return {};
    return std::string(view(m_host_end + 1, m_path_begin));
}

std::string Url::search() const {
    const auto q = query();
    // Absent and empty queries both give "", although the full text keeps a bare '?'. Otherwise
    // the slice starts at the '?' and stops before any fragment.
    if (!q || q->empty())
        return {};
    return std::string(
        view(m_query_begin, m_fragment_begin != npos ? m_fragment_begin : m_href.size()));
}

std::string Url::hash() const {
    const auto f = fragment();
    // As in search(), absent and empty become the same; a non-empty fragment comes with its '#'.
    if (!f || f->empty())
        return {};
    return std::string(view(m_fragment_begin, m_href.size()));
}

// Where the result is opaque, each call makes a new id, so two origin() calls on the same file URL
// do not compare as same-origin.
Origin Url::origin() const {
    switch (m_scheme_kind) {
    case SchemeKind::Http:
    case SchemeKind::Https:
    case SchemeKind::Ws:
    case SchemeKind::Wss:
    case SchemeKind::Ftp:
        return Origin::tuple(std::string(scheme()), std::string(view(m_host_begin, m_host_end)),
                             m_port);
    case SchemeKind::File:
        // NOTE: the URL Standard leaves file origins to the implementation; opaque, as it advises
        // when in doubt.
        return Origin::opaque();
    case SchemeKind::NotSpecial:
        break;
    }
    if (scheme() == "blob") {
        // NOTE: there is no blob URL store, so the blob URL entry is always null.
        const auto path_url = parse(path());
        if (path_url && (path_url->m_scheme_kind == SchemeKind::Http ||
                         path_url->m_scheme_kind == SchemeKind::Https ||
                         path_url->m_scheme_kind == SchemeKind::File))
            return path_url->origin();
    }
    return Origin::opaque();
}

// Built from the parsed components, so username, password and fragment are left out and the query
// shrinks to a marker. Text that does not parse is not echoed.
std::string for_log(std::string_view text) {
    auto url = Url::parse(text);
    if (!url)
        return "(not a URL)";
    std::string shown = url->protocol() + "//" + url->host_and_port() + url->pathname();
    // Tests for presence, not content, so a bare '?' also shows as "?...".
    if (url->query())
        shown += "?...";
    return shown;
}

} // namespace pellwick::url
