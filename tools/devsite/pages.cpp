/*
 * Builds the development site's HTML as plain strings, with no input or output of its own. A path
 * is first matched against a constant table of sections, the result picks one of several functions
 * for the page's body, and a common layout puts the navigation, alerts panel, link list and
 * section data around it. Paths, query values and alert texts are escaped as they are appended,
 * while the finished body and the link table's markup go in as they are. The tables are constant
 * and no other state is shared, so pages can be rendered from several threads at once.
 */
#include "pages.h"

#include <array>
#include <nlohmann/json.hpp>

namespace pellwick::devsite {

namespace {

// The order here is the order of the navigation and of the search in section_for. Paths are
// written without a trailing slash, because section_for looks for the slash right after the
// prefix.
constexpr std::array SECTIONS{
    Section{"/apps", "Apps", "Your tracked apps and how their keywords rank.", true},
    Section{"/research", "Keyword research", "Search volume and difficulty for new keywords.",
            true},
    Section{"/brainstorm", "Brainstorm", "Keyword ideas grouped by theme.", true},
    Section{"/web", "Web", "Where your apps appear in web search.", true},
    Section{"/alerts", "Alerts", "Rank changes, new competitors and rating moves.", true},
    Section{"/settings", "Settings", "Account, team and notification settings.", true},
    Section{"/onboard", "Onboarding", "Add your first app in three steps.", true},
    Section{"/export", "Export", "Download your rankings as CSV.", true},
    Section{"/login", "Sign in", "Sign in to Pellwick.", false},
    Section{"/auth", "Account", "Account confirmation.", false},
};

// The links the navigation policy tells apart, in the order they are listed on every page.
struct Link {
    std::string_view label;
    // Goes into the page unescaped, so it must be well-formed markup with its own escaping; the
    // label is escaped by layout.
    std::string_view html; // the anchor or button, without the list item
};
// "/apps/123" falls under the "/apps" section and gets a normal page, while "/export/report.csv"
// has a route of its own in the server. The buttons carry no address, so they do nothing until a
// script attaches to their ids.
constexpr std::array LINKS{
    Link{"In-app sub-page", R"(<a id="link-in-app" href="/apps/123">App 123</a>)"},
    Link{"Site root", R"(<a id="link-root" href="/">Pellwick home</a>)"},
    Link{"Another web site",
         R"(<a id="link-other-site" href="https://example.com/">example.com</a>)"},
    Link{"Mail",
         R"(<a id="link-mail" href="mailto:support@pellwick.com">support@pellwick.com</a>)"},
    Link{"Custom scheme", R"(<a id="link-custom-scheme" href="zoommtg://x">zoommtg://x</a>)"},
    Link{
        "New window (target=_blank)",
        R"(<a id="link-new-window" href="/research" target="_blank">Research in a new window</a>)"},
    Link{"window.open",
         R"(<button id="button-window-open" type="button">Open /brainstorm</button>)"},
    Link{"Blob download",
         R"(<button id="button-blob-download" type="button">Download notes.txt</button>)"},
    Link{"File download", R"(<a id="link-file-download" href="/export/report.csv">report.csv</a>)"},
};

// Appends to the caller's string so a page grows in one buffer. The five replaced characters are
// ASCII, so the bytes of multi-byte UTF-8 characters pass through unchanged. Both quotes are
// replaced, which lets the same function fill quoted attribute values. Apply it once: the
// ampersand of an already escaped text would be escaped again.
void append_escaped(std::string& out, std::string_view text) {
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
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&#39;";
            break;
        default:
            out += c;
        }
    }
}

// The first parameter of that name wins when it is repeated. The pointer leads into the caller's
// query and lives as long as it does; null means absent, which differs from present but empty.
const std::string* query_value(std::span<const QueryValue> query, std::string_view name) {
    for (const auto& q : query)
        if (q.name == name)
            return &q.value;
    return nullptr;
}

// The same content the page script renders for a section (keep the two in step).
std::string section_content(const Section& section, std::string_view path) {
    std::string html = "<h1>";
    append_escaped(html, section.title);
    html += "</h1>\n<p class=\"blurb\">";
    append_escaped(html, section.blurb);
    html += "</p>\n";
    // The extra 1 is the slash after the prefix. "/apps" has 5 characters, so "/apps/" with 6
    // shows no item, and "/apps/123" with 9 shows the text from position 6, "123".
    if (path.size() > section.path.size() + 1) {
        html += "<p class=\"item\">Item <code>";
        append_escaped(html, path.substr(section.path.size() + 1));
        html += "</code></p>\n";
    }
    return html;
}

std::string login_content() {
    // The fields have no names: the stub sends nothing anywhere, it only moves on to the app.
    return R"(<h1>Sign in</h1>
<form id="login-form" action="/apps" method="get">
<label>Email <input type="email" autocomplete="username"></label>
<label>Password <input type="password" autocomplete="current-password"></label>
<button id="sign-in" type="submit">Sign in</button>
</form>
<p><a id="link-skip-login" href="/apps">Continue without signing in</a></p>
)";
}

// Only a path of this site may be the continuation; anything else falls back to "/apps".
bool is_local_path(std::string_view target) {
    // Browsers read a leading "//", and "/\" as well, as the start of a host name, so
    // "//example.com" is refused although it begins with a slash. Empty text fails the first test.
    return target.starts_with('/') && !target.starts_with("//") && !target.starts_with("/\\");
}

// Shows both parameters as they were sent, even a "next" that is then refused as the link's
// target.
std::string confirm_content(std::span<const QueryValue> query) {
    std::string html = "<h1>Sign-in confirmed</h1>\n<dl>\n";
    // Each name serves as the label, the element id and the query key. They are literals, so they
    // need no escaping.
    for (std::string_view name : {"token", "next"}) {
        html += "<dt>";
        html += name;
        html += "</dt><dd id=\"";
        html += name;
        html += "\">";
        // A missing parameter shows "(none)", an empty one an empty field.
        if (const std::string* value = query_value(query, name))
            append_escaped(html, *value);
        else
            html += "<em>(none)</em>";
        html += "</dd>\n";
    }
    html += "</dl>\n";
    const std::string* next = query_value(query, "next");
    // The null test must come before the path test, which dereferences the pointer. The view
    // refers to the query's string or to a literal, and both outlast this function.
    std::string_view target = next && is_local_path(*next) ? std::string_view(*next) : "/apps";
    html += "<p><a id=\"continue\" href=\"";
    append_escaped(html, target);
    html += "\">Continue</a></p>\n";
    return html;
}

std::string root_content() {
    return R"(<h1>Pellwick</h1>
<p class="blurb">App Store optimisation: keywords, rankings and competitors in one place.</p>
<p><a id="open-app" href="/apps">Open the app</a></p>
)";
}

std::string not_found_content(std::string_view path) {
    std::string html = "<h1>Not found</h1>\n<p class=\"blurb\">Nothing lives at <code>";
    append_escaped(html, path);
    html += "</code>.</p>\n";
    return html;
}

// Expects the alerts oldest first, as AlertStore keeps them.
std::string alerts_panel(std::span<const Alert> alerts) {
    size_t unread = 0;
    for (const auto& a : alerts)
        unread += a.read ? 0 : 1;
    std::string html = R"(<aside id="alerts-panel">
<h2>Alerts</h2>
<p>Unread: <output id="unread-count">)";
    html += std::to_string(unread);
    html += R"(</output></p>
<p class="buttons"><button id="add-alert" type="button">Add alert</button>
<button id="mark-read" type="button">Mark all read</button></p>
<p>Bridge: <output id="bridge-status">not called yet</output></p>
<ol id="alert-list" reversed>
)";
    // Walks backwards to put the newest alert on top. The list's "reversed" attribute numbers
    // downwards, so with three alerts the newest is 3 and the oldest stays 1.
    for (auto it = alerts.rbegin(); it != alerts.rend(); ++it) {
        html += it->read ? "<li>" : "<li class=\"unread\">";
        html += "<strong>";
        append_escaped(html, it->title);
        html += "</strong> ";
        append_escaped(html, it->body);
        html += "</li>\n";
    }
    html += "</ol>\n</aside>\n";
    return html;
}

// Section data for the page script; "</" never appears raw inside the script element.
std::string sections_island() {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& s : SECTIONS)
        list.push_back({{"path", s.path},
                        {"title", s.title},
                        {"blurb", s.blurb},
                        {"renderedInPage", s.rendered_in_page}});
    std::string text = list.dump();
    std::string safe;
    // A "</script>" inside a string would end the element early. JSON allows "\/" for "/", so a
    // parser still reads the same text. The index moves by one only: for "</b" this turn adds "<\"
    // and the next turns add "/" and "b".
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '<' && i + 1 < text.size() && text[i + 1] == '/')
            safe += "<\\";
        else
            safe += text[i];
    }
    return safe;
}

// The title and path are escaped here, but the content is inserted as it is, so its builder must
// have escaped it. A null current section leaves every navigation link unmarked.
std::string layout(std::string_view title, std::string_view path, const Section* current,
                   std::string_view content, std::span<const Alert> alerts) {
    std::string html = R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>)";
    append_escaped(html, title);
    html += R"( · Pellwick</title>
<link rel="stylesheet" href="/static/site.css">
<script src="/static/site.js" defer></script>
</head>
<body>
<header class="top" data-drag-region><span class="brand">Pellwick</span>
<span class="env">development site</span></header>
<nav id="sections">
)";
    for (const auto& s : SECTIONS) {
        html += "<a href=\"";
        html += s.path;
        html += '"';
        // Compares addresses, not paths, so the pointer must lead into SECTIONS, as the one from
        // section_for does.
        if (current == &s)
            html += " aria-current=\"page\"";
        html += '>';
        append_escaped(html, s.title);
        html += "</a>\n";
    }
    html += "</nav>\n<div class=\"columns\">\n<main id=\"content\" data-path=\"";
    append_escaped(html, path);
    html += "\">\n";
    html += content;
    html += "</main>\n";
    html += alerts_panel(alerts);
    html += "</div>\n<section id=\"links\">\n<h2>Links</h2>\n<ul>\n";
    for (const auto& link : LINKS) {
        html += "<li><span class=\"kind\">";
        append_escaped(html, link.label);
        html += "</span> ";
        html += link.html;
        html += "</li>\n";
    }
    // Browsers do not run a script of this type; it is a data block for the page script to parse.
    html += "</ul>\n</section>\n<script type=\"application/json\" id=\"section-data\">";
    html += sections_island();
    html += "</script>\n</body>\n</html>\n";
    return html;
}

} // namespace

// The span refers to a constant with static lifetime, so it stays valid for the whole run.
std::span<const Section> sections() {
    return SECTIONS;
}

const Section* section_for(std::string_view path) {
    for (const auto& s : SECTIONS) {
        if (path == s.path)
            return &s;
        // The length test comes first so that the index is in range. The slash test keeps "/apps"
        // from claiming "/apps2", while "/apps/123" has its slash at position 5 and matches.
        if (path.size() > s.path.size() && path.starts_with(s.path) && path[s.path.size()] == '/')
            return &s;
    }
    return nullptr;
}

std::string html_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    append_escaped(out, text);
    return out;
}

Page render_page(std::string_view path, std::span<const QueryValue> query,
                 std::span<const Alert> alerts) {
    // No section matches "/", so without this case the root would be answered as not found.
    if (path == "/")
        return {200, layout("Home", path, nullptr, root_content(), alerts)};
    const Section* section = section_for(path);
    if (!section)
        return {404, layout("Not found", path, nullptr, not_found_content(path), alerts)};
    std::string content;
    // The sign-in form answers for everything under "/login", since the section's path is
    // compared. The confirmation needs the exact path: "/auth/other" gets the section's ordinary
    // title and blurb.
    if (section->path == "/login")
        content = login_content();
    else if (path == "/auth/confirm")
        content = confirm_content(query);
    else
        content = section_content(*section, path);
    return {200, layout(section->title, path, section, content, alerts)};
}

} // namespace pellwick::devsite
