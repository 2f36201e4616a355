// The open-URL handler as the URL-scheme service calls it, on a fake application whose main
// window records what it is asked to do.

#include "policy/deep_link.h"

#include "checks.h"
#include "config/app_config.h"
#include "policy/app_paths.h"
#include "policy/navigation.h"
#include "site/main_window.h"
#include "site/site.h"
#include "support/fake_shell.h"
#include "url/form_urlencoded.h"
#include "url/url.h"

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace pellwick::fuzz {

namespace {

using testing::FakeApp;
using testing::FakeBackend;
using testing::FakeWindow;

// Goes into both the application's configuration and the policy check on the loaded URL, so the
// two judge by one host whatever the build settings say.
constexpr std::string_view SIGNIN_HOST = "accounts.google.com";

const Site& site() {
    static const Site s =
        Site::resolve_from("https://app.pellwick.com", "https://app.pellwick.com");
    return s;
}

// A fresh application per input, so that every input starts from an untouched window.
struct LinkApp {
    // Setup failures abort instead of becoming a finding, because they say nothing about the
    // input.
    LinkApp() {
        shell::Builder builder;
        builder.service(std::make_unique<testing::FakeUrlScheme>());
        config::Config config = config::make_config();
        config.signin_host = std::string(SIGNIN_HOST);
        auto built = backend.build(std::move(builder), std::move(config));
        if (!built)
            std::abort();
        owner = std::move(*built);
        shell::WindowSpec spec;
        spec.label = std::string(MAIN_WINDOW);
        spec.url = "/index.html";
        if (!backend.app->create_window(std::move(spec)))
            std::abort();
        main = &backend.app->fake_window(MAIN_WINDOW);
        // The window starts minimised and hidden, so a load has to change both and a request
        // without a load must leave both. The calls are cleared last, so that nothing recorded
        // during setup counts against the handler.
        main->minimize();
        main->visible = false;
        main->clear_calls();
    }

    FakeBackend backend;
    std::unique_ptr<shell::RunnableApp> owner;
    FakeWindow* main = nullptr;
};

// Splits at newlines and keeps empty lines: an empty input gives one empty string, and "a\n" gives
// "a" and an empty string. The handler therefore gets at least one entry.
std::vector<std::string> lines(std::string_view input) {
    std::vector<std::string> out;
    for (;;) {
        size_t end = input.find('\n');
        out.emplace_back(input.substr(0, end));
        if (end == std::string_view::npos)
            return out;
        input.remove_prefix(end + 1);
    }
}

// Takes 20 to 200 characters from letters, digits, '-' and '_'. The token arrives here already
// decoded, so a remaining '=' or '%' fails.
bool valid_token(std::string_view token) {
    if (token.size() < 20 || token.size() > 200)
        return false;
    for (char c : token)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_'))
            return false;
    return true;
}

// What a loaded confirmation page must look like, judged on its parsed parts.
Finding check_loaded(std::string_view loaded) {
    auto url = url::Url::parse(loaded);
    if (!url)
        return "loaded text is not a URL: " + std::string(loaded);
    // Parsing can normalise: an upper-case scheme parses but serialises in lower case. The loaded
    // text must already be in the serialised form.
    if (std::string(url->href()) != loaded)
        return "loaded text is not a serialised URL: " + std::string(loaded);
    if (!site().same_origin(*url))
        return "loaded URL is not of the site: " + std::string(loaded);
    if (!is_app_path(url->path()))
        return "loaded URL is not an in-app path: " + std::string(loaded);
    if (url->path() != "/auth/confirm" || url->fragment() || url->has_credentials())
        return "loaded URL is not the confirmation page: " + std::string(loaded);
    if (classify_navigation(*url, site(), SIGNIN_HOST) != NavigationDecision::Allow)
        return "the navigation policy would not keep the loaded URL: " + std::string(loaded);

    // Pairs are judged decoded and in order: token first, then at most next. A missing query is
    // read as empty text, so it is reported for lack of a token.
    const auto pairs = url::parse_form_urlencoded(url->query().value_or(""));
    if (pairs.empty() || pairs.size() > 2 || pairs[0].first != "token" ||
        !valid_token(pairs[0].second))
        return "loaded URL does not carry one valid token first: " + std::string(loaded);
    if (pairs.size() == 2) {
        // Only the path part of next is tested: "/a?b#c" is cut to "/a", and without '?' or '#'
        // the npos result keeps the whole text. The 500 limit counts decoded bytes, query and
        // fragment included.
        const auto& [name, next] = pairs[1];
        if (name != "next" || next.size() > 500 ||
            !is_app_path(std::string_view(next).substr(0, next.find_first_of("?#"))))
            return "loaded URL continues outside the app: " + std::string(loaded);
    }
    return std::nullopt;
}

} // namespace

Finding check_deep_link(std::string_view input) {
    LinkApp app;
    const auto urls = lines(input);
    handle_open_urls(*app.backend.app, site(), urls);

    const auto& loads = app.main->navigations;
    // The flags are compared as well as the calls, since visible is a plain field that can change
    // without a call.
    if (loads.empty()) {
        if (!app.main->calls().empty() || app.main->visible || !app.main->minimized)
            return std::string("a request without a load touched the window");
        return std::nullopt;
    }
    if (loads.size() != 1)
        return "one request loaded " + std::to_string(loads.size()) + " pages";
    if (auto finding = check_loaded(loads[0]))
        return finding;
    if (!app.main->visible || app.main->minimized || !app.main->focused)
        return std::string("the window was not brought to the front after a load");
    return std::nullopt;
}

} // namespace pellwick::fuzz
