// pellwick-release: the maker's tool for update releases, built from the program's own update
// code.
//
//   pellwick-release manifest --version V --url U --signature FILE.minisig [--notes T]
//                             [--pub-date D] [--platform KEY]
//   pellwick-release verify --pubkey KEY --manifest latest.json --package FILE
//                           [--running VERSION] [--platform KEY] [--allow-unsigned-version]
#include "config/app_config.h"
#include "updates/manifest.h"
#include "updates/semver.h"
#include "updates/verify.h"
#include "url/url.h"

#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>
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

constexpr int EXIT_DUE = 0, EXIT_NOT_DUE = 1, EXIT_FAILED = 2, EXIT_USAGE = 64;

const char* USAGE =
    "usage: pellwick-release manifest --version V --url U --signature FILE.minisig\n"
    "                                 [--notes T] [--pub-date D] [--platform KEY]\n"
    "       pellwick-release verify --pubkey KEY --manifest latest.json --package FILE\n"
    "                               [--running VERSION] [--platform KEY] "
    "[--allow-unsigned-version]\n";

struct Args {
    std::map<std::string, std::string> values;
    bool allow_unsigned_version = false;
};

std::optional<Args> parse_args(int argc, char** argv, const std::vector<std::string>& allowed) {
    Args args;
    for (int i = 2; i < argc; ++i) {
        std::string name = argv[i];
        if (name == "--allow-unsigned-version" &&
            std::ranges::find(allowed, name) != allowed.end()) {
            args.allow_unsigned_version = true;
            continue;
        }
        if (std::ranges::find(allowed, name) == allowed.end() || i + 1 >= argc ||
            args.values.contains(name)) {
            std::fprintf(stderr, "pellwick-release: unexpected or incomplete option %s\n",
                         name.c_str());
            return std::nullopt;
        }
        args.values[name] = argv[++i];
    }
    return args;
}

std::optional<std::string> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string base64(std::string_view bytes) {
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                      bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    out.pop_back();
    return out;
}

std::string now_rfc3339() {
    std::time_t t = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&t, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

// "linux-x86_64-folder" or "linux-x86_64": the platform whose keys are tried.
std::optional<Platform> platform_of(const std::string& key) {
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

int fail(const std::string& reason) {
    std::printf("failed: %s\n", reason.c_str());
    return EXIT_FAILED;
}

int manifest(int argc, char** argv) {
    auto args = parse_args(
        argc, argv, {"--version", "--url", "--signature", "--notes", "--pub-date", "--platform"});
    if (!args || !args->values.contains("--version") || !args->values.contains("--url") ||
        !args->values.contains("--signature")) {
        std::fputs(USAGE, stderr);
        return EXIT_USAGE;
    }
    auto& v = args->values;
    auto error = [](const std::string& what) {
        std::fprintf(stderr, "pellwick-release: %s\n", what.c_str());
        return EXIT_FAILED;
    };
    if (!Version::parse(strip_leading_v(v["--version"])))
        return error("--version is not a semantic version: " + v["--version"]);
    if (!url::Url::parse(v["--url"]))
        return error("--url is not an absolute URL: " + v["--url"]);
    auto signature_file = read_file(v["--signature"]);
    if (!signature_file)
        return error("cannot read " + v["--signature"]);
    std::string signature = base64(*signature_file);
    if (auto parsed = parse_signature(signature); !parsed)
        return error(v["--signature"] + ": " + parsed.error().message);
    std::string pub_date = v.contains("--pub-date") ? v["--pub-date"] : now_rfc3339();
    if (!is_rfc3339(pub_date))
        return error("--pub-date is not an RFC 3339 time: " + pub_date);

    nlohmann::ordered_json out;
    out["version"] = v["--version"];
    if (v.contains("--notes"))
        out["notes"] = v["--notes"];
    out["pub_date"] = pub_date;
    nlohmann::ordered_json entry = {{"url", v["--url"]}, {"signature", signature}};
    if (v.contains("--platform")) {
        if (v["--platform"].empty())
            return error("--platform is empty");
        out["platforms"][v["--platform"]] = entry;
    } else {
        out["url"] = v["--url"];
        out["signature"] = signature;
    }
    std::string text = out.dump(2);
    // What is printed is what the program reads.
    if (auto check = parse_manifest(std::string_view(text)); !check)
        return error("the manifest would not be accepted: " + check.error().message);
    std::printf("%s\n", text.c_str());
    return 0;
}

int verify(int argc, char** argv) {
    auto args = parse_args(argc, argv,
                           {"--pubkey", "--manifest", "--package", "--running", "--platform",
                            "--allow-unsigned-version"});
    if (!args || !args->values.contains("--pubkey") || !args->values.contains("--manifest") ||
        !args->values.contains("--package")) {
        std::fputs(USAGE, stderr);
        return EXIT_USAGE;
    }
    auto& v = args->values;
    // A minisign .pub file, or the setting's base64 text.
    std::string pubkey = v["--pubkey"];
    if (auto file = read_file(pubkey))
        pubkey = base64(*file);

    std::string running_text =
        v.contains("--running") ? v["--running"] : config::make_config().version;
    auto running = Version::parse(running_text);
    if (!running)
        return fail("--running is not a semantic version: " + running_text);
    Platform platform = Platform::running();
    if (v.contains("--platform")) {
        auto p = platform_of(v["--platform"]);
        if (!p)
            return fail("--platform is not a target key: " + v["--platform"]);
        platform = *p;
    }

    auto manifest_text = read_file(v["--manifest"]);
    if (!manifest_text)
        return fail("cannot read " + v["--manifest"]);
    auto manifest = parse_manifest(std::string_view(*manifest_text));
    if (!manifest)
        return fail(manifest.error().message);
    auto offer = decide(*manifest, *running, AllowDowngrades::No, platform);
    if (!offer)
        return fail(offer.error().message);
    if (!*offer) {
        std::printf("not due\n");
        return EXIT_NOT_DUE;
    }
    auto package = read_file(v["--package"]);
    if (!package)
        return fail("cannot read " + v["--package"]);
    auto verified = verify_package(
        {reinterpret_cast<const unsigned char*>(package->data()), package->size()},
        (*offer)->signature, (*offer)->version, pubkey,
        args->allow_unsigned_version ? RequireSignedVersion::No : RequireSignedVersion::Yes);
    if (!verified)
        return fail(verified.error().message);
    std::printf("due %s\n", (*offer)->version.c_str());
    return EXIT_DUE;
}

} // namespace

int main(int argc, char** argv) {
    std::string command = argc > 1 ? argv[1] : "";
    if (command == "manifest")
        return manifest(argc, argv);
    if (command == "verify")
        return verify(argc, argv);
    std::fputs(USAGE, stderr);
    return EXIT_USAGE;
}
