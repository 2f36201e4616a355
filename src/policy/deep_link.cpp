/*
 * Turns a pellwick: link into a confirmation page on the site and shows it in the main window.
 * handle_open_urls asks confirmation_target for the first link that target_for accepts. The result
 * is rebuilt from the site's own address plus the checked token and next values, so nothing else
 * in the link gets through.
 */
#include "policy/deep_link.h"

#include "policy/app_paths.h"
#include "site/main_window.h"

namespace pellwick {

namespace {

constexpr std::string_view LINK_SCHEME = "pellwick";
constexpr std::string_view LINK_HOST = "auth";
constexpr std::string_view LINK_PATH = "/confirm";
constexpr std::string_view CONFIRM_PATH = "/auth/confirm";
constexpr size_t TOKEN_MIN = 20;
constexpr size_t TOKEN_MAX = 200;
constexpr size_t NEXT_MAX = 500;

bool is_token_byte(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
}

bool valid_token(std::string_view token) {
    if (token.size() < TOKEN_MIN || token.size() > TOKEN_MAX)
        return false;
    for (char c : token)
        if (!is_token_byte(c))
            return false;
    return true;
}

// Only in-app pages may follow the sign-in; the check sees the path without query or fragment.
bool admissible_next(std::string_view next) {
    // Counted in bytes after form decoding, as is the token's length.
    if (next.size() > NEXT_MAX)
        return false;
    // For "/apps/7?tab=2" the check sees "/apps/7". "//host/apps" fails, since no prefix starts
    // with two slashes.
    return is_app_path(next.substr(0, next.find_first_of("?#")));
}

std::optional<url::Url> target_for(std::string_view text, const Site& site) {
    auto link = url::Url::parse(text);
    if (!link || link->scheme() != LINK_SCHEME || link->host() != LINK_HOST ||
        link->path() != LINK_PATH)
        return std::nullopt;

    // Each match overwrites the one before, so the last of several equal names wins:
    // "token=a&token=b" leaves "b".
    std::optional<std::string> token;
    std::optional<std::string> next;
    for (auto& [name, value] : url::parse_form_urlencoded(link->query().value_or(""))) {
        if (name == "token")
            token = std::move(value);
        else if (name == "next")
            next = std::move(value);
    }
    if (!token || !valid_token(*token))
        return std::nullopt;

    auto confirm = site.join(CONFIRM_PATH);
    if (!confirm)
        return std::nullopt;
    url::FormPairs pairs{{"token", std::move(*token)}};
    // A missing or inadmissible next is left out without rejecting the link; only the token is
    // required.
    if (next && admissible_next(*next))
        pairs.emplace_back("next", std::move(*next));
    // Resolving a query-only reference keeps the joined URL's scheme, host, port and path.
    return url::Url::parse("?" + url::serialize_form_urlencoded(pairs), &*confirm);
}

} // namespace

std::optional<url::Url> confirmation_target(const std::vector<std::string>& urls,
                                            const Site& site) {
    // Invalid links are passed over, and those after the first valid one are not examined.
    for (const std::string& text : urls)
        if (auto target = target_for(text, site))
            return target;
    return std::nullopt;
}

void handle_open_urls(shell::App& app, const Site& site, const std::vector<std::string>& urls) {
    auto main = app.window(MAIN_WINDOW);
    if (!main)
        return;
    auto target = confirmation_target(urls, site);
    if (!target)
        return;
    (void)main->navigate(target->href());
    // Runs even if the navigation reported a failure, whose result is ignored.
    bring_to_front(*main);
}

} // namespace pellwick
