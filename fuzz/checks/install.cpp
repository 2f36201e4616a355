// Package installation as the update service runs it once the download verified: arbitrary
// archives are unpacked and swapped in below a private temporary folder. Nothing may appear
// outside the folders the installation owns, and the installed folder changes only when a
// verified archive installed.
//
// Run it where a fault cannot reach the system: scripts/fuzz gives it a read-only root and a
// private /tmp.

#include "checks.h"
#include "signing.h"
#include "updates/feed/verify.h"
#include "updates/install/archive.h"
#include "updates/install/installation.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <sys/stat.h>
#include <system_error>
#include <zlib.h>

namespace pellwick::fuzz {

namespace {

namespace fs = std::filesystem;

// What a folder holds, entry by entry: type, permission bits, and the content, a link's target
// or nothing for a directory. Directory times move with their entries and are left out.
using Tree = std::map<std::string, std::string>;

Tree tree(const fs::path& root) {
    Tree out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
         it.increment(ec)) {
        const fs::path& path = it->path();
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0)
            continue;
        std::string value = std::to_string(st.st_mode);
        if (S_ISREG(st.st_mode)) {
            std::ifstream in(path, std::ios::binary);
            value += ' ' + std::to_string(st.st_mtime) + ' ';
            value.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        } else if (S_ISLNK(st.st_mode)) {
            value += ' ' + fs::read_symlink(path, ec).string();
        }
        out[fs::relative(path, root, ec).string()] = std::move(value);
    }
    return out;
}

std::vector<std::string> names(const fs::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec))
        out.push_back(entry.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

std::string gzip(std::string_view bytes) {
    z_stream z{};
    if (deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        std::abort();
    std::string out(deflateBound(&z, bytes.size()) + 32, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    z.avail_in = static_cast<uInt>(bytes.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    if (deflate(&z, Z_FINISH) != Z_STREAM_END)
        std::abort();
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// A private folder for the whole process:
//   apps/Pellwick  the installed folder, rebuilt for every input
//   tmp, home      the installation's temporary and home folders, empty between inputs
//   x/extract      where the extraction alone unpacks
struct Place {
    Place() {
        std::string pattern =
            (fs::temp_directory_path() / "pellwick-install-check-XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            std::abort();
        base = pattern;
        for (const char* dir : {"apps", "tmp", "home", "x"})
            fs::create_directory(base / dir);
    }
    // At the process's end: an atexit handler registered here would run after this destructor.
    ~Place() {
        std::error_code ignored;
        fs::remove_all(base, ignored);
    }
    static Place& place();

    fs::path installed() const { return base / "apps" / "Pellwick"; }
    fs::path extract() const { return base / "x" / "extract"; }

    void reset() {
        fs::remove_all(installed());
        fs::remove_all(extract());
        fs::create_directories(installed() / "resources");
        std::ofstream(installed() / "pellwick") << "the running program\n";
        std::ofstream(installed() / "resources" / "start.html") << "<p>start</p>\n";
        fs::create_symlink("resources/start.html", installed() / "index.html");
        fs::create_directory(extract());
    }

    // Everything outside the two folders an input may change, as the folders' parents see it.
    Finding outside_untouched(const char* step) const {
        const std::vector<std::string> expected_base = {"apps", "home", "tmp", "x"};
        if (names(base) != expected_base ||
            names(base / "apps") != std::vector<std::string>{"Pellwick"} ||
            names(base / "x") != std::vector<std::string>{"extract"} ||
            !names(base / "tmp").empty() || !names(base / "home").empty())
            return std::string(step) + " left something outside its folder";
        return std::nullopt;
    }

    fs::path base;
};

Place& Place::place() {
    static Place p;
    return p;
}

} // namespace

Finding check_install(std::string_view input) {
    Place& place = Place::place();
    place.reset();
    const Tree original = tree(place.installed());

    // The fuzzer works on the tar bytes; a gzip stream of its own is taken as it is.
    const std::string package = input.starts_with("\x1f\x8b") ? std::string(input) : gzip(input);
    const auto bytes = std::as_bytes(std::span(package.data(), package.size()));

    // The extraction alone.
    const auto extracted = updates::extract_package(bytes, place.extract());
    if (auto finding = place.outside_untouched("extraction"))
        return finding;
    if (tree(place.installed()) != original)
        return std::string("extraction changed the installed folder");
    const Tree unpacked = tree(place.extract());

    // Verified (signed by the key) or not (signed over other bytes), then installed if verified.
    const bool tampered = input.size() % 5 == 0;
    const std::string signed_bytes = tampered ? package + '\n' : package;
    const std::string signature =
        signature_text(bytes_of(signed_bytes), true, "timestamp:1\tversion:0.3.0");
    const auto verified =
        updates::verify_package(bytes_of(package), signature, OFFERED_VERSION, public_key_text(),
                                updates::RequireSignedVersion::Yes);
    if (verified.has_value() == tampered)
        return std::string(
            "a package verified against a signature over other bytes, or failed its own");
    bool installed = false;
    if (verified) {
        updates::InstallOptions options;
        options.temp_dir = place.base / "tmp";
        options.home_dir = place.base / "home";
        options.pkexec = place.base / "no-pkexec";
        options.swap_helper = place.base / "no-swap-helper";
        installed = updates::install_package(bytes, place.installed(), options).has_value();
    }
    if (auto finding = place.outside_untouched("installation"))
        return finding;

    const Tree now = tree(place.installed());
    if (!installed) {
        if (now != original)
            return std::string("an installation that failed changed the installed folder");
        return std::nullopt;
    }
    if (!extracted)
        return "an archive that does not unpack installed: " + extracted.error().message;
    if (now != unpacked)
        return std::string("the installed folder is not what the archive unpacks to");
    return std::nullopt;
}

} // namespace pellwick::fuzz
