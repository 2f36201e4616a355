// The development site's pages: one layout for every page (a drag-region header, the section
// navigation, the page's content, the alerts panel and a block of links of every kind the
// program's navigation policy tells apart). Rendering is pure; the server only routes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pellwick::devsite {

// One section of the site, under one in-app path prefix.
struct Section {
    std::string_view path;
    std::string_view title;
    std::string_view blurb;
    // Whether the page script can show it without a request (on "pellwick:navigate").
    bool rendered_in_page;
};

[[nodiscard]] std::span<const Section> sections();
// The section whose prefix `path` equals or continues with "/"; none for paths outside the app.
[[nodiscard]] const Section* section_for(std::string_view path);

struct Alert {
    int64_t id = 0;
    std::string title;
    std::string body;
    bool read = false;
};

// `text` with &, <, >, " and ' replaced by character references.
[[nodiscard]] std::string html_escape(std::string_view text);

// A query parameter as the request carried it, already decoded.
struct QueryValue {
    std::string name;
    std::string value;
};

struct Page {
    int status = 200;
    std::string html;
};

// The page for `path`, or the site's "not found" page. `alerts` fills the alerts panel.
[[nodiscard]] Page render_page(std::string_view path, std::span<const QueryValue> query,
                               std::span<const Alert> alerts);

} // namespace pellwick::devsite
