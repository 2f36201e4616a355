// Applying an update of about 500 MiB: download from a local HTTPS server with the program's
// client and verification on the fly, the verification left after the last byte, and the
// extraction; beside `minisign -V` and `tar xzf` on the same files in the same run.
//
//   build/bench/update_apply/update_apply [work-folder]     (default: the system's temporary one)
//
// The download runs in a process of its own (this program, "--download ..."), so that its peak
// RSS is the download's alone.
#include "updates/feed/http.h"
#include "updates/feed/verify.h"
#include "updates/https_server.h"
#include "updates/install/archive.h"
#include "updates/install/download_installer.h"
#include "updates/install/installation.h"

#include <archive.h>
#include <archive_entry.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace pellwick;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "update_apply: %s\n", what.c_str());
    std::exit(1);
}

int run(const std::vector<std::string>& args, bool quiet = true) {
    std::vector<char*> argv;
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (quiet)
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string read_file(const fs::path& path) {
    std::string out(fs::file_size(path), '\0');
    int fd = ::open(path.c_str(), O_RDONLY);
    size_t done = 0;
    while (done < out.size()) {
        ssize_t n = ::read(fd, out.data() + done, out.size() - done);
        if (n <= 0)
            die("cannot read " + path.string());
        done += size_t(n);
    }
    ::close(fd);
    return out;
}

std::string base64(const std::string& bytes) {
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                      bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);
    return out;
}

// A folder of mixed files: large incompressible binaries (libraries, resources), many small
// text files (scripts, data), written straight into a .tar.gz.
void build_package(const fs::path& path) {
    archive* a = archive_write_new();
    archive_write_add_filter_gzip(a);
    archive_write_set_format_pax_restricted(a);
    if (archive_write_open_filename(a, path.c_str()) != ARCHIVE_OK)
        die("cannot write the package");
    uint64_t state = 0x9E3779B97F4A7C15ull;
    auto next = [&] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    };
    static const char* words[] = {"pellwick", "keyword", "rank", "store", "search", "brainstorm",
                                  "alert",    "export",  "apps", "index", "window", "update"};
    auto add = [&](const std::string& name, const std::string& data, mode_t mode) {
        archive_entry* e = archive_entry_new();
        archive_entry_set_pathname(e, name.c_str());
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_perm(e, mode);
        archive_entry_set_size(e, la_int64_t(data.size()));
        archive_entry_set_mtime(e, 1700000000, 0);
        if (archive_write_header(a, e) != ARCHIVE_OK ||
            archive_write_data(a, data.data(), data.size()) < 0)
            die("cannot add " + name);
        archive_entry_free(e);
    };
    auto add_dir = [&](const std::string& name) {
        archive_entry* e = archive_entry_new();
        archive_entry_set_pathname(e, name.c_str());
        archive_entry_set_filetype(e, AE_IFDIR);
        archive_entry_set_perm(e, 0755);
        if (archive_write_header(a, e) != ARCHIVE_OK)
            die("cannot add " + name);
        archive_entry_free(e);
    };
    add_dir("pellwick-0.3.0");
    add_dir("pellwick-0.3.0/lib");
    for (int i = 0; i < 118; ++i) { // ~470 MiB of binaries
        std::string data(size_t(4) << 20, '\0');
        for (size_t j = 0; j + 8 <= data.size(); j += 8) {
            uint64_t v = next();
            std::memcpy(data.data() + j, &v, 8);
        }
        add("pellwick-0.3.0/lib/lib" + std::to_string(i) + ".so", data, 0755);
    }
    for (int d = 0; d < 40; ++d) { // ~200 MiB of text in 20,000 files
        std::string dir = "pellwick-0.3.0/share/d" + std::to_string(d);
        if (d == 0)
            add_dir("pellwick-0.3.0/share");
        add_dir(dir);
        for (int f = 0; f < 500; ++f) {
            std::string text;
            size_t size = 2000 + next() % 16000;
            while (text.size() < size) {
                text += words[next() % 12];
                text += (next() % 9 == 0) ? "\n" : " ";
            }
            add(dir + "/f" + std::to_string(f) + ".txt", text, 0644);
        }
    }
    if (archive_write_close(a) != ARCHIVE_OK)
        die("cannot finish the package");
    archive_write_free(a);
}

// The child: download with the program's client, verifying as the bytes arrive.
int download_mode(char** argv) {
    std::string url = argv[2], ca = argv[3], signature = read_file(argv[4]),
                pubkey = read_file(argv[5]);
    auto verifier = updates::PackageVerifier::create(base64(signature), "0.3.0", base64(pubkey),
                                                     updates::RequireSignedVersion::Yes);
    if (!verifier)
        die("verifier: " + verifier.error().message);
    updates::HttpOptions options;
    options.user_agent = "pellwick-updater/0.2.0";
    options.extra_ca_file = ca;
    options.body_limit = updates::PackageInstallerOptions{}.package_limit;
    std::vector<unsigned char> package;
    auto started = Clock::now();
    auto head = updates::HttpClient(options).get(
        url, "application/octet-stream",
        [&](const updates::ResponseHead& head, std::span<const unsigned char> chunk) {
            if (package.empty() && head.content_length)
                package.reserve(size_t(*head.content_length)); // as the program does
            package.insert(package.end(), chunk.begin(), chunk.end());
            verifier->update(chunk);
            return shell::Status{};
        });
    double download = seconds_since(started);
    if (!head || head->status != 200)
        die("download failed");
    auto finishing = Clock::now();
    auto verified = verifier->finish();
    double finish = seconds_since(finishing);
    if (!verified)
        die("verification failed: " + verified.error().message);
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("%.6f %.9f %ld %zu\n", download, finish, usage.ru_maxrss, package.size());
    return 0;
}

double best_of(int runs, const std::function<double()>& once) {
    double best = 1e30;
    for (int i = 0; i < runs; ++i)
        best = std::min(best, once());
    return best;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 6 && std::string(argv[1]) == "--download")
        return download_mode(argv);
    if (sodium_init() < 0)
        die("libsodium");
    fs::path base = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path();
    fs::path work = base / ("update-apply-" + std::to_string(getpid()));
    fs::create_directories(work);
    fs::path package = work / "pellwick-0.3.0.tar.gz";

    std::printf("building the package...\n");
    std::fflush(stdout);
    auto building = Clock::now();
    build_package(package);
    const uint64_t size = fs::file_size(package);
    std::printf("package: %.1f MiB (built in %.1f s)\n", double(size) / 1048576,
                seconds_since(building));

    if (run({"minisign", "-G", "-W", "-p", (work / "key.pub").string(), "-s",
             (work / "key.sec").string()}) != 0 ||
        run({"minisign", "-S", "-s", (work / "key.sec").string(), "-m", package.string(), "-t",
             "timestamp:1\tversion:0.3.0"}) != 0)
        die("minisign could not make the key or the signature");
    fs::path signature = package.string() + ".minisig";

    // The server hands out the file from disk, so that it does not count against the child.
    auto ca = testing::make_test_ca(work / "ca");
    testing::HttpsServer server(ca);
    server.routes().Get("/p.tar.gz", [&](const httplib::Request&, httplib::Response& res) {
        auto file = std::make_shared<std::ifstream>(package, std::ios::binary);
        res.set_content_provider(size, "application/octet-stream",
                                 [file](size_t offset, size_t length, httplib::DataSink& sink) {
                                     std::vector<char> buffer(std::min<size_t>(length, 1 << 20));
                                     file->seekg(std::streamoff(offset));
                                     file->read(buffer.data(), std::streamsize(buffer.size()));
                                     return sink.write(buffer.data(), size_t(file->gcount()));
                                 });
    });
    server.start();

    // Download + verification, in a child.
    double download = 1e30, finish = 1e30;
    long rss_kib = 0;
    for (int i = 0; i < 2; ++i) {
        fs::path out = work / "download.out";
        std::string command = "'" + std::string(argv[0]) + "' --download '" +
                              server.url("/p.tar.gz") + "' '" + ca.ca_cert.string() + "' '" +
                              signature.string() + "' '" + (work / "key.pub").string() + "' > '" +
                              out.string() + "'";
        if (std::system(command.c_str()) != 0)
            die("the download child failed");
        std::ifstream in(out);
        double d, f;
        long rss;
        size_t n;
        in >> d >> f >> rss >> n;
        if (n != size)
            die("the download child received another size");
        download = std::min(download, d);
        finish = std::min(finish, f);
        rss_kib = std::max(rss_kib, rss);
    }

    double minisign = best_of(2, [&] {
        auto t = Clock::now();
        if (run({"minisign", "-V", "-q", "-p", (work / "key.pub").string(), "-m", package.string(),
                 "-x", signature.string()}) != 0)
            die("minisign -V failed");
        return seconds_since(t);
    });

    std::string bytes = read_file(package);
    auto as_bytes = std::as_bytes(std::span(bytes.data(), bytes.size()));
    int round = 0;
    auto fresh = [&] {
        fs::path dir = work / "x";
        dir += std::to_string(round++);
        fs::create_directories(dir);
        ::sync();
        return dir;
    };
    double tar = 1e30, ours = 1e30;
    for (int i = 0; i < 2; ++i) {
        fs::path dir = fresh();
        auto t = Clock::now();
        if (run({"tar", "xzf", package.string(), "-C", dir.string()}) != 0)
            die("tar xzf failed");
        tar = std::min(tar, seconds_since(t));
        fs::remove_all(dir);

        dir = fresh();
        t = Clock::now();
        auto status = updates::extract_package(as_bytes, dir);
        ours = std::min(ours, seconds_since(t));
        if (!status)
            die("extraction failed: " + status.error().message);
        fs::remove_all(dir);
    }

    std::printf("\n%-44s %12s\n", "step", "seconds");
    std::printf("%-44s %12.3f  (%.0f MiB/s)\n", "download + verify on the fly (HTTPS, local)",
                download, double(size) / 1048576 / download);
    std::printf("%-44s %12.6f  (%.3f ms)\n", "verification after the last byte (ED)", finish,
                finish * 1000);
    std::printf("%-44s %12.3f\n", "minisign -V on the file", minisign);
    std::printf("%-44s %12.3f\n", "extraction (libarchive, from memory)", ours);
    std::printf("%-44s %12.3f\n", "tar xzf on the file", tar);
    std::printf("\nratios: verification after the last byte / minisign -V = %.6f\n",
                finish / minisign);
    std::printf("        extraction / tar xzf = %.2fx   (goal <= 1.0x)\n", ours / tar);
    std::printf("peak RSS of the download: %.1f MiB for a %.1f MiB package (%.2fx)\n",
                double(rss_kib) / 1024, double(size) / 1048576,
                double(rss_kib) * 1024 / double(size));
    std::printf("goal: verification after the last byte < 1 ms: %s\n",
                finish < 0.001 ? "met" : "missed");
    fs::remove_all(work);
    return 0;
}
