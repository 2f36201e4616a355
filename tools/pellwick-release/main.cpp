// pellwick-release: the maker's tool for update releases, built from the program's own update
// code, so that a release it accepts is one the program installs.
//
//   pellwick-release manifest --version V --url U --signature FILE.minisig [--notes T]
//                             [--pub-date D] [--rollout PERCENT] [--platform KEY [--merge
//                             latest.json]]
//   pellwick-release rollout latest.json PERCENT
//   pellwick-release verify --pubkey KEY --manifest latest.json --package FILE
//                           [--running VERSION] [--platform KEY] [--allow-unsigned-version]
#include "base/atomic_write.h"
#include "config/app_config.h"
#include "updates/feed/http.h"
#include "updates/feed/manifest.h"
#include "updates/feed/semver.h"
#include "updates/feed/verify.h"
#include "url/url.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sodium.h>
#include <string>
#include <vector>

namespace {

using namespace pellwick;
using namespace pellwick::updates;

// Builds, edits and checks update manifests using the updater's own parsing and rules. Each
// command validates its input step by step and stops at the first problem, so a manifest is
// printed or a file replaced only after every check has passed. Making a manifest parses the
// signature but does not test it against a key or a package; verification does that, then asks
// whether the release is due for a given version and platform. The exit codes let a script tell a
// release that is due (0) from one that verifies but is not due (1), a failure (2) and wrong usage
// (64).
constexpr int EXIT_DUE = 0, EXIT_NOT_DUE = 1, EXIT_FAILED = 2, EXIT_USAGE = 64;

// Goes to stderr after a usage error and to stdout for --help. The option lists passed to
// parse_args are separate from this text, so a new option has to be added in both.
const char* USAGE =
    "usage: pellwick-release manifest --version V --url U --signature FILE.minisig\n"
    "                                 [--notes T] [--pub-date D] [--rollout PERCENT]\n"
    "                                 [--platform KEY [--merge latest.json]]\n"
    "       pellwick-release rollout latest.json PERCENT\n"
    "       pellwick-release verify --pubkey KEY --manifest latest.json --package FILE\n"
    "                               [--running VERSION] [--platform KEY] "
    "[--allow-unsigned-version]\n";

// Values are keyed by the option as typed, dashes included ("--url"). The one option that takes no
// value has its own flag, since an entry in the map stands for an option with a value.
struct Args {
    std::map<std::string, std::string> values;
    bool allow_unsigned_version = false;
};

// Returns the exit code so that a caller can print and leave in one statement. parse_args ignores
// the result and answers nullopt instead.
int usage_error(const std::string& what) {
    std::fprintf(stderr, "pellwick-release: %s\n%s", what.c_str(), USAGE);
    return EXIT_USAGE;
}

// Each option once, each with a value; `required` must all be there.
std::optional<Args> parse_args(int argc, char** argv, const std::vector<std::string>& allowed,
                               const std::vector<std::string>& required) {
    // Every failure below has already printed its message and the usage text, so callers only
    // return EXIT_USAGE.
    Args args;
    // Starts at 2 because argv[0] is the program and argv[1] the command.
    for (int i = 2; i < argc; ++i) {
        std::string name = argv[i];
        if (std::ranges::find(allowed, name) == allowed.end()) {
            usage_error("unknown option " + name + " for " + argv[1]);
            return std::nullopt;
        }
        // Handled before the check for a following value, so it may stand last on the command
        // line. Repeating it is harmless, unlike the options that carry values.
        if (name == "--allow-unsigned-version") {
            args.allow_unsigned_version = true;
            continue;
        }
        if (i + 1 >= argc) {
            usage_error(name + " needs a value");
            return std::nullopt;
        }
        if (args.values.contains(name)) {
            usage_error(name + " is given twice");
            return std::nullopt;
        }
        // Takes the next argument whatever it looks like: in "--notes --draft" the note is
        // "--draft". The increment keeps the value from being read as an option on the next round.
        args.values[name] = argv[++i];
    }
    for (const auto& name : required)
        if (!args.values.contains(name)) {
            usage_error(name + " is required");
            return std::nullopt;
        }
    return args;
}

// An empty file gives an empty string, while nullopt means the file could not be opened or is not
// a regular file. The error_code overload makes a missing path a plain false instead of an
// exception, and the test also turns away directories, which an ifstream can open on Linux.
std::optional<std::string> read_file(const std::string& path) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec))
        return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string base64(std::string_view bytes) {
    // The encoded length counts the terminating NUL that sodium writes: 3 bytes need 4 characters
    // plus 1, so the buffer is 5 long and the last one is dropped below. Without that the NUL
    // would end up inside the JSON text.
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                      bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    out.pop_back();
    return out;
}

std::string now_rfc3339() {
    std::time_t t = std::time(nullptr);
    std::tm utc{};
    // The literal Z in the format below claims UTC, so the time has to be broken down with
    // gmtime_r and not as local time.
    gmtime_r(&t, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

// "linux-x86_64-folder" or "linux-x86_64": the platform whose keys are tried.
std::optional<Platform> platform_of(const std::string& key) {
    // Splits at the first two dashes only. "linux-x86_64-folder" gives target "linux", arch
    // "x86_64" and bundle type "folder"; a further dash would stay in the bundle type.
    // "linux-x86_64" leaves the bundle type unset, while "linux", "-x86_64", "linux-" and
    // "linux-x86_64-" are refused.
    size_t first = key.find('-');
    if (first == std::string::npos || first == 0)
        return std::nullopt;
    Platform p;
    p.target = key.substr(0, first);
    std::string rest = key.substr(first + 1);
    size_t second = rest.find('-');
    p.arch = rest.substr(0, second);
    if (second != std::string::npos)
        p.bundle_type = rest.substr(second + 1);
    if (p.arch.empty() || (second != std::string::npos && p.bundle_type.empty()))
        return std::nullopt;
    return p;
}

// The program's own settings: its signed-version rule and its transport rule.
struct Rules {
    // Read from the same configuration code as the program, so the tool has no second copy of
    // these rules to keep in step.
    config::UpdateSettings settings = config::make_config().updates;
    HttpOptions http;

    Rules() { http.allow_http = settings.insecure_transport; }
    RequireSignedVersion require_signed_version() const {
        return settings.require_signed_version ? RequireSignedVersion::Yes
                                               : RequireSignedVersion::No;
    }
};

// Why the program would not request this package URL; empty when it would.
std::string url_problem(const std::string& text, const Rules& rules) {
    auto url = url::Url::parse(text);
    if (!url)
        return "is not an absolute URL";
    std::string allowed = allowed_schemes(rules.http);
    // Walks a comma-separated list. For "http,https" (length 10) the first round compares "http"
    // and moves start to 5, the second finds no comma, takes "https" up to 10 and moves start to
    // 11, which ends the loop. Clamping end to the length is what makes the last item work.
    for (size_t start = 0; start <= allowed.size();) {
        size_t end = std::min(allowed.find(',', start), allowed.size());
        if (url->scheme() == allowed.substr(start, end - start))
            return "";
        start = end + 1;
    }
    return "is not an " + allowed + " URL: the program downloads its updates over " + allowed +
           " only";
}

// Reports on stdout, because for verify a failure is a result of the check like "due" and "not
// due". The other commands use error below, which keeps stdout free for the manifest.
int fail(const std::string& reason) {
    std::printf("failed: %s\n", reason.c_str());
    return EXIT_FAILED;
}

int error(const std::string& what) {
    std::fprintf(stderr, "pellwick-release: %s\n", what.c_str());
    return EXIT_FAILED;
}

// Why the program would refuse this entry before downloading it (its URL, the version its
// signature names); empty when it would not.
std::string entry_problem(const std::string& url, const std::string& signature,
                          const std::string& version, const Rules& rules) {
    if (auto problem = url_problem(url, rules); !problem.empty())
        return url + " " + problem;
    // The signature is expected in the form the manifest carries, the base64 of the whole .minisig
    // file. No key is at hand here, so this reads its structure and trusted comment and proves
    // nothing about the package.
    auto parsed = parse_signature(signature);
    if (!parsed)
        return parsed.error().message;
    if (auto ok =
            check_signed_version(parsed->trusted_comment, version, rules.require_signed_version());
        !ok)
        return ok.error().message + " (sign it with minisign -t \"version:" + version + "\")";
    return "";
}

// A share of installations as the maker writes it: a whole number from 0 to 100.
std::optional<int> percent_of(const std::string& text) {
    // The whole text has to be consumed: "25" gives 25, but "25%" stops at the percent sign and is
    // refused. So are "-1", "101", "+5" and a number too large for int, which from_chars reports
    // as an error.
    int value = -1;
    auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || err != std::errc() || end != text.data() + text.size() || value < 0 ||
        value > 100)
        return std::nullopt;
    return value;
}

int manifest(int argc, char** argv) {
    auto args = parse_args(argc, argv,
                           {"--version", "--url", "--signature", "--notes", "--pub-date",
                            "--rollout", "--platform", "--merge"},
                           {"--version", "--url", "--signature"});
    if (!args)
        return EXIT_USAGE;
    // Indexing this map inserts an empty value for an absent key, after which contains would
    // answer true. Optional options must therefore be tested with contains before they are read.
    auto& v = args->values;
    Rules rules;
    auto version = Version::parse(strip_leading_v(v["--version"]));
    if (!version)
        return error("--version is not a semantic version: " + v["--version"] +
                     " (write it as 0.2.1)");
    if (auto problem = url_problem(v["--url"], rules); !problem.empty())
        return error("--url " + problem + ": " + v["--url"]);
    auto signature_file = read_file(v["--signature"]);
    if (!signature_file)
        return error("cannot read the signature file " + v["--signature"]);
    std::string signature = base64(*signature_file);
    // The parsed version is used rather than the typed text, so the signature's version is
    // compared with the same form that verify uses.
    if (auto problem = entry_problem(v["--url"], signature, version->to_string(), rules);
        !problem.empty())
        return error(v["--signature"] + ": " + problem);
    if (v.contains("--pub-date") && !is_rfc3339(v["--pub-date"]))
        return error("--pub-date is not an RFC 3339 time: " + v["--pub-date"] +
                     " (such as 2026-12-19T08:00:00Z)");
    if (v.contains("--platform") && !platform_of(v["--platform"]))
        return error("--platform is not a target key such as linux-x86_64-folder: " +
                     v["--platform"]);
    if (v.contains("--merge") && !v.contains("--platform"))
        return error("--merge needs --platform, the key this package is added under");
    if (v.contains("--rollout") && !percent_of(v["--rollout"]))
        return error("--rollout is not a whole percent from 0 to 100: " + v["--rollout"]);

    nlohmann::ordered_json out;
    if (v.contains("--merge")) {
        // Another platform's release of the same version: its entries stay, this platform's is
        // added or replaced.
        const std::string& path = v["--merge"];
        auto text = read_file(path);
        if (!text)
            return error("cannot read the manifest " + path + " given to --merge");
        auto existing = parse_manifest(std::string_view(*text));
        if (!existing)
            return error(path + ": " + existing.error().message);
        if (!existing->platforms)
            return error(path + " is the single-package form (one package for every platform); "
                                "--merge adds to a manifest with \"platforms\"");
        if (*version != existing->version)
            return error("--version " + version->to_string() + " differs from the version " +
                         existing->version.to_string() + " of " + path +
                         ": one manifest offers one version on every platform");
        // Entries already in the file are held to the same rules as the new one, so a merge cannot
        // pass on a package for another platform that the program would refuse.
        for (const auto& [key, entry] : *existing->platforms)
            if (auto problem =
                    entry_problem(entry.url, entry.signature, version->to_string(), rules);
                !problem.empty())
                return error(path + ", platform " + key + ": " + problem);
        // Parsed again as plain JSON so that members the typed manifest does not hold survive the
        // merge; the ordered type also keeps their order. parse throws on malformed text, which is
        // why parse_manifest has to accept it first.
        out = nlohmann::ordered_json::parse(*text);
    } else {
        // Written as typed, not in the parsed form; the final parse_manifest call still has to
        // accept it.
        out["version"] = v["--version"];
    }
    if (v.contains("--notes"))
        out["notes"] = v["--notes"];
    // The nested braces make an object, {"percent": 25}. Without the option a merged manifest
    // keeps the rollout it had, and a new one has none.
    if (v.contains("--rollout"))
        out["rollout"] = {{"percent", *percent_of(v["--rollout"])}};
    // A merged manifest keeps its publication time unless a new one is given; a manifest without
    // one gets the current time.
    if (v.contains("--pub-date") || !out.contains("pub_date"))
        out["pub_date"] = v.contains("--pub-date") ? v["--pub-date"] : now_rfc3339();
    nlohmann::ordered_json entry = {{"url", v["--url"]}, {"signature", signature}};
    if (v.contains("--platform")) {
        // Creates "platforms" when it is absent, and replaces the whole entry when the key is
        // already there. Without --platform the URL and signature go to the top level, the
        // single-package form that --merge refuses.
        out["platforms"][v["--platform"]] = entry;
    } else {
        out["url"] = v["--url"];
        out["signature"] = signature;
    }
    std::string text = out.dump(2);
    // What is printed is what the program reads.
    if (auto check = parse_manifest(std::string_view(text)); !check)
        return error("the manifest would not be accepted: " + check.error().message);
    // The result goes to stdout only; the file named by --merge is not written.
    std::printf("%s\n", text.c_str());
    return 0;
}

// Raises, lowers or halts (0) a staged release in place: the manifest keeps everything else as
// it was, and is replaced whole, so the update host never serves half a file.
int rollout(int argc, char** argv) {
    // The arguments are positional, so the count includes the program, the command, the manifest
    // and the percent.
    if (argc != 4)
        return usage_error("rollout takes a manifest and a percent");
    const std::string path = argv[2];
    auto percent = percent_of(argv[3]);
    if (!percent)
        return error(std::string("the percent is not a whole number from 0 to 100: ") + argv[3]);
    auto text = read_file(path);
    if (!text)
        return error("cannot read the manifest " + path);
    // Checked before the change as well as after it, so a file that was already unacceptable is
    // reported as such and not blamed on the new percent.
    if (auto check = parse_manifest(std::string_view(*text)); !check)
        return error(path + ": " + check.error().message);
    nlohmann::ordered_json out = nlohmann::ordered_json::parse(*text);
    // Sets the whole member, adding it if the manifest had no staged rollout.
    out["rollout"] = {{"percent", *percent}};
    const std::string updated = out.dump(2) + "\n";
    if (auto check = parse_manifest(std::string_view(updated)); !check)
        return error("the manifest would not be accepted: " + check.error().message);
    if (auto written = base::write_file_atomically(path, updated); !written)
        return error(written.error().message);
    std::printf("%s offers %s to %d%% of installations\n", path.c_str(),
                out.value("version", std::string("?")).c_str(), *percent);
    return 0;
}

// Goes from the key to the manifest, then to the package and its signature, and only at the end to
// the question of whether the release is due. A "not due" answer therefore still means that the
// package verified.
int verify(int argc, char** argv) {
    auto args = parse_args(argc, argv,
                           {"--pubkey", "--manifest", "--package", "--running", "--platform",
                            "--allow-unsigned-version"},
                           {"--pubkey", "--manifest", "--package"});
    if (!args)
        return EXIT_USAGE;
    auto& v = args->values;
    Rules rules;
    // A minisign .pub file, or the setting's base64 text.
    std::string pubkey = v["--pubkey"];
    // A file is tried first, and its content is encoded to the base64 form the setting uses, so
    // the steps below handle a single form. Text that happens to name a regular file is read as
    // that file.
    if (auto file = read_file(pubkey))
        pubkey = base64(*file);
    else if (!decode_base64(pubkey))
        return fail("--pubkey " + pubkey +
                    " is neither a readable file nor base64 text; give the minisign .pub file or "
                    "the base64 text of PELLWICK_UPDATE_PUBKEY");
    if (auto key = parse_public_key(pubkey); !key)
        return fail("--pubkey: " + key.error().message);

    // Without --running the version configured in this tool's own build stands in for the
    // installed program's.
    std::string running_text =
        v.contains("--running") ? v["--running"] : config::make_config().version;
    auto running = Version::parse(strip_leading_v(running_text));
    if (!running)
        return fail("--running is not a semantic version: " + running_text);
    // Defaults to the machine the tool runs on; checking a package for another platform needs
    // --platform.
    Platform platform = Platform::running();
    if (v.contains("--platform")) {
        auto p = platform_of(v["--platform"]);
        if (!p)
            return fail("--platform is not a target key such as linux-x86_64-folder: " +
                        v["--platform"]);
        platform = *p;
    }

    auto manifest_text = read_file(v["--manifest"]);
    if (!manifest_text)
        return fail("cannot read the manifest " + v["--manifest"]);
    auto manifest = parse_manifest(std::string_view(*manifest_text));
    if (!manifest)
        return fail(manifest.error().message);
    // This platform's package is checked whatever the versions: a release that does not verify
    // is found now, not when a program old enough to want it tries it.
    auto entry = choose_entry(*manifest, platform);
    if (!entry)
        return fail(entry.error().message);
    std::string version = manifest->version.to_string();
    if (auto problem = url_problem(entry->url, rules); !problem.empty())
        return fail("the package URL " + entry->url + " " + problem);
    auto package = read_file(v["--package"]);
    if (!package)
        return fail("cannot read the package " + v["--package"]);
    // The flag can only loosen the version rule: without it the program's setting decides. The
    // byte view points into the package string, which has to stay alive for the call.
    auto verified = verify_package(
        {reinterpret_cast<const unsigned char*>(package->data()), package->size()},
        entry->signature, version, pubkey,
        args->allow_unsigned_version ? RequireSignedVersion::No : rules.require_signed_version());
    if (!verified)
        return fail(verified.error().message);

    // Three outcomes are nested here: an error, a successful answer with no offer, and an offer.
    // Both levels have to be tested before the version is read.
    auto offer = decide(*manifest, *running, AllowDowngrades::No, platform);
    if (!offer)
        return fail(offer.error().message);
    if (!*offer) {
        std::printf("not due: %s verifies but is not newer than %s (--running names the "
                    "program's version)\n",
                    version.c_str(), running->to_string().c_str());
        return EXIT_NOT_DUE;
    }
    std::printf("due %s\n", (*offer)->version.c_str());
    return EXIT_DUE;
}

} // namespace

int main(int argc, char** argv) {
    // With no arguments argv[1] is a null pointer, from which a std::string must not be built; the
    // empty command leads to "a command is required" below.
    std::string command = argc > 1 ? argv[1] : "";
    if (command == "manifest")
        return manifest(argc, argv);
    if (command == "verify")
        return verify(argc, argv);
    if (command == "rollout")
        return rollout(argc, argv);
    // Recognised only in place of a command; after one, parse_args treats --help as an unknown
    // option.
    if (command == "--help" || command == "-h") {
        std::fputs(USAGE, stdout);
        return 0;
    }
    return usage_error(command.empty() ? "a command is required" : "unknown command " + command);
}
