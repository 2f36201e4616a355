/*
 * Builds the start page's addresses and scripts, and decides when the main window falls back to
 * that page. Small functions classify an address or a failure; the failure handlers, watch_start
 * and watch_departures turn the result into a navigation or a script. Those that take a
 * StartPageWatch must be given the same one, since its opening state tells them that the first
 * page has not shown yet. Each path that replaces the first page calls start_page_asked before the
 * navigation starts or is posted, so that a later event does not replace the page a second time.
 */
#include "policy/recovery.h"

#include "policy/app_paths.h"
#include "policy/navigation.h"
#include "site/main_window.h"
#include "site/page_bootstrap.h"
#include "url/form_urlencoded.h"
#include "url/url.h"

#include <cstdio>
#include <utility>

namespace pellwick {

namespace {

// The start page acts on an event only on its own scheme: a site page never sees one.
std::string on_start_page(std::string_view dispatch) {
    // The condition has no braces, so it guards one statement only: `dispatch` must be a single
    // statement.
    std::string script = "if (window.location.protocol === \"";
    script += shell::ASSET_SCHEME;
    script += ":\") ";
    script += dispatch;
    return script;
}

} // namespace

std::string first_page_url(const Site& site, const std::optional<std::string>& resume) {
    // The parts are joined as they are, so `resume` must begin with a slash, as START_PATH does.
    return site.origin_text() + (resume ? *resume : std::string(START_PATH));
}

shell::Probe start_probe(const Site& site) {
    return {site.origin_text() + std::string(PROBE_PATH), PROBE_TIME_LIMIT};
}

std::string start_page_url(StartPageState state, const std::optional<std::string>& path) {
    // Serializing escapes the path so that its own query cannot mix with this one: Offline with
    // "/apps?x=1" gives "state=offline&return=%2Fapps%3Fx%3D1".
    url::FormPairs pairs{{"state", state == StartPageState::Offline ? "offline" : "sent-out"}};
    if (path)
        pairs.emplace_back("return", *path);
    return std::string(shell::ASSET_ORIGIN) + "/index.html?" +
           url::serialize_form_urlencoded(pairs);
}

bool is_start_page(std::string_view address) {
    auto url = url::Url::parse(address);
    // The stopped page is of the same origin, but it neither probes nor takes the start page's
    // word that the site is away.
    return url && url->scheme() == shell::ASSET_SCHEME && url->host() == shell::ASSET_HOST &&
           !is_stopped_page(address);
}

bool is_in_app_page(const Site& site, std::string_view address) {
    auto url = url::Url::parse(address);
    return url && (url->scheme() == "https" || url->scheme() == "http") && site.same_origin(*url) &&
           is_app_path(url->path());
}

std::optional<std::string> return_path(const Site& site, std::string_view address) {
    if (!is_in_app_page(site, address))
        return std::nullopt;
    // is_in_app_page has already parsed this same text, so the result is used without a test.
    auto url = url::Url::parse(address);
    if (url->path() == "/auth" || url->path().starts_with("/auth/"))
        return std::nullopt;
    // The origin is left out, as first_page_url puts it back. No separators are added here:
    // search() and hash() must bring their own "?" and "#".
    return url->pathname() + url->search() + url->hash();
}

std::string offline_page_url(const std::optional<std::string>& path) {
    std::string url = std::string(shell::ASSET_ORIGIN) + "/index.html";
    // Without a path the address has no query at all, not even the "?"; unlike start_page_url, it
    // never carries a state.
    if (path)
        url += "?" + url::serialize_form_urlencoded({{"return", *path}});
    return url;
}

bool site_unreachable(shell::LoadFailureKind kind) {
    using enum shell::LoadFailureKind;
    // There is no default case, so a compiler can warn when a new kind is not sorted here; the
    // return after the switch serves values outside the enumeration.
    switch (kind) {
    case NoConnection:
    case NameNotResolved:
    case Tls:
    case TimedOut:
        return true;
    case Cancelled:
    case BecameDownload:
    case Other:
        return false;
    }
    return false;
}

FailedLoadDecision decide_failed_load(const shell::LoadFailure& failure, const Site& site) {
    using enum FailedLoadAction;
    // Tested first because site_unreachable is false for these two kinds as well, and the next
    // test would then give them the engine's error page.
    if (failure.kind == shell::LoadFailureKind::Cancelled ||
        failure.kind == shell::LoadFailureKind::BecameDownload)
        return {Nothing, std::nullopt};
    // A sign-in confirmation passes this test when the site is away, but return_path gives nullopt
    // for it, so the start page later opens its usual page.
    if (!site_unreachable(failure.kind) || !is_in_app_page(site, failure.url))
        return {EngineErrorPage, std::nullopt};
    // The start page stays as it is while a load fails: it learns of the failure rather than
    // being loaded again, which would keep it in the history once it leaves.
    return {is_start_page(failure.shown) ? OfflineMessage : OfflinePage,
            return_path(site, failure.url)};
}

std::string start_page_load_failed_script(const std::optional<std::string>& return_to) {
    // The detail is either a quoted string or a bare null, so the page can tell "no path" from any
    // path.
    return on_start_page("window.dispatchEvent(new CustomEvent(\"pellwick:load-failed\", "
                         "{detail: " +
                         (return_to ? json_string_literal(*return_to) : std::string("null")) +
                         "}));");
}

std::string start_page_sent_out_script() {
    return on_start_page("window.dispatchEvent(new Event(\"pellwick:sent-out\"));");
}

shell::LoadFailureHandler make_load_failure_handler(Site site, shell::App& app) {
    // True means that the failure has been dealt with, false leaves it to the web view's own error
    // page. A missing window or a failed navigation or script therefore ends in false. The handler
    // keeps a reference to `app`, which must outlive it.
    return [site = std::move(site), &app](const shell::LoadFailure& failure) {
        const FailedLoadDecision decision = decide_failed_load(failure, site);
        auto main = app.window(MAIN_WINDOW);
        switch (decision.action) {
        case FailedLoadAction::EngineErrorPage:
            return false;
        case FailedLoadAction::Nothing:
            return true;
        case FailedLoadAction::OfflinePage:
            return main && main->navigate(offline_page_url(decision.return_to)).has_value();
        case FailedLoadAction::OfflineMessage:
            return main && main->evaluate_script(start_page_load_failed_script(decision.return_to))
                               .has_value();
        }
        return false;
    };
}

shell::LoadFailureHandler make_load_failure_handler(Site site, shell::App& app,
                                                    std::shared_ptr<StartPageWatch> watch) {
    // `site` is copied, not moved, because the initializer of `usual` still needs it.
    return [site, &app, watch = std::move(watch),
            usual = make_load_failure_handler(site, app)](const shell::LoadFailure& failure) {
        if (!watch->opening())
            return usual(failure);
        const FailedLoadDecision decision = decide_failed_load(failure, site);
        // Only a replacement by the start page differs during opening; a cancelled load, for
        // instance, is still answered by `usual` and leaves the watch as it is.
        if (decision.action != FailedLoadAction::OfflinePage)
            return usual(failure);
        auto main = app.window(MAIN_WINDOW);
        if (!main)
            return false;
        watch->start_page_asked();
        // Paths are compared, not whole addresses. If the first page "/apps" fails, no return path
        // is sent; if another in-app page took its place and failed, that page's path is.
        const bool first = return_path(site, failure.url) == return_path(site, watch->first_page());
        return main
            ->navigate(
                start_page_url(StartPageState::Offline, first ? std::nullopt : decision.return_to))
            .has_value();
    };
}

void watch_start(shell::Window& window, const shell::WindowEvent& event, const Site& site,
                 StartPageWatch& watch) {
    if (const auto* loaded = std::get_if<shell::PageLoaded>(&event)) {
        watch.page_loaded(loaded->url);
        return;
    }
    if (const auto* committed = std::get_if<shell::FirstCommit>(&event)) {
        watch.first_commit(committed->url);
        return;
    }
    // Once a page has committed or loaded, a late probe failure changes nothing, and Escape stays
    // unconsumed for other handlers.
    if (!watch.opening())
        return;
    const auto* probe = std::get_if<shell::ProbeFinished>(&event);
    const auto* escape = std::get_if<shell::EscapePressed>(&event);
    if ((probe && !probe->answered) || escape) {
        // PageRecovery::handle leaves a consumed Escape alone, so if it gets the event afterwards
        // it does not stop the start page's load begun below.
        if (escape)
            escape->consume();
        watch.start_page_asked();
        // The page on its way: the first page, or one that took its place.
        auto on_its_way = window.current_url();
        // An unknown address, or one that return_path refuses, gives no path, and the start page
        // then opens its usual page.
        auto path = on_its_way ? return_path(site, *on_its_way) : std::nullopt;
        if (path == return_path(site, watch.first_page()))
            path.reset();
        (void)window.navigate(start_page_url(StartPageState::Offline, path));
    }
}

shell::NavigationHandler watch_departures(shell::NavigationHandler handler, Site site,
                                          shell::App& app, std::shared_ptr<StartPageWatch> watch) {
    // The sign-in host is copied from the configuration once, when the callback is wrapped.
    return [handler = std::move(handler), site = std::move(site), &app, watch = std::move(watch),
            signin_host = app.config().signin_host](std::string_view text, shell::Frame frame) {
        // The wrapped handler decides first and its answer is returned unchanged on every path;
        // the rest only adds a log line and a message or page.
        const shell::NavigationAnswer answer = handler(text, frame);
        if (frame != shell::Frame::Top || answer != shell::NavigationAnswer::Drop ||
            !(watch->showing() || watch->opening()))
            return answer;
        auto url = url::Url::parse(text);
        // This changes only the wording of the log; text that does not parse counts as refused.
        const bool handed_out = url && classify_navigation(*url, site, signin_host) ==
                                           NavigationDecision::OpenExternally;
        std::fprintf(stderr, "Pellwick: the start page's way into the site was %s: %s\n",
                     handed_out ? "handed out of the window" : "refused",
                     url::for_log(text).c_str());
        if (watch->opening()) {
            // After the answer: a load started while the web view waits for it would be
            // cancelled by it.
            watch->start_page_asked();
            // The window is looked up again when the task runs, since it may be gone by then.
            app.post_to_main([&app] {
                if (auto main = app.window(MAIN_WINDOW))
                    (void)main->navigate(start_page_url(StartPageState::SentOut, std::nullopt));
            });
        } else if (auto main = app.window(MAIN_WINDOW)) {
            (void)main->evaluate_script(start_page_sent_out_script());
        }
        return answer;
    };
}

} // namespace pellwick
