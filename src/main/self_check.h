// `pellwick --self-check`: a release proves it can start before an update puts it in place. The
// unpacked program loads its own modules, starts the toolkit and the web engine and loads its
// embedded start page off-screen, without the session bus, the user's files or the network, then
// reports what it is and exits. What is reported, in which order, what counts as a failure and
// what the lines look like is decided here; the backend only carries out each step.
//
//   SelfCheckSteps& steps = ...;  // the backend's
//   int status = run_self_check(steps, self_check_facts(config, site), out, err);
#pragma once

#include "base/result.h"
#include "config/app_config.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace pellwick {

class Site;

// The one argument that selects the check; any other arguments keep the program's normal start.
inline constexpr std::string_view SELF_CHECK_FLAG = "--self-check";
[[nodiscard]] bool wants_self_check(int argc, const char* const* argv);

// Past this the check ends with a failure, whatever step it is in.
inline constexpr std::chrono::seconds SELF_CHECK_TIME_LIMIT{60};

// What the program is, one `NAME VALUE` line each, in this order.
struct SelfCheckFacts {
    std::string version;
    std::string platform; // the update's target key, e.g. "linux-x86_64-folder"
    std::string application_id;
    std::string site_origin;
    std::string update_endpoint;
};
[[nodiscard]] SelfCheckFacts self_check_facts(const config::Config& config, const Site& site);

// Where the check finds the program's own code. A program in an application folder (one that
// holds the folder's marker) must find everything inside it: the update replaces the folder whole
// and nothing outside travels with it. A build tree's program may use the build's copies.
enum class CodeSource { OwnFolderOnly, BuildTreeAllowed };
[[nodiscard]] CodeSource code_source(const std::filesystem::path& executable);

// The steps the backend carries out, in the order they are called; each on the main thread.
class SelfCheckSteps {
public:
    virtual ~SelfCheckSteps() = default;
    // Loads the update engine module as the first check would and asks its entry for this
    // build's engine.
    [[nodiscard]] virtual shell::Status load_update_engine(CodeSource source) = 0;
    // Loads the web process's extension module from its folder and finds its entry point.
    [[nodiscard]] virtual shell::Status load_web_extension(CodeSource source) = 0;
    // Starts the toolkit on the display the environment names; false when there is none.
    [[nodiscard]] virtual bool open_display() = 0;
    // Creates an ephemeral web context with the embedded scheme and the extension; only after
    // the toolkit has started.
    [[nodiscard]] virtual shell::Status start_web_engine() = 0;
    // Loads `uri` in an off-screen view, every other load refused, until it has finished and the
    // extension has announced itself in its web process.
    [[nodiscard]] virtual shell::Status load_start_page(std::string_view uri) = 0;
};

using LineSink = std::function<void(std::string_view line)>;

// Runs the steps, writing the facts and each step's outcome to `out` (one line each) and the
// first failure's reason to `err`; the process's exit status: 0 when every step held.
[[nodiscard]] int run_self_check(SelfCheckSteps& steps, const SelfCheckFacts& facts,
                                 CodeSource source, const LineSink& out, const LineSink& err);

// The reason given when the time limit ends the check.
[[nodiscard]] std::string self_check_timeout_reason();

} // namespace pellwick
