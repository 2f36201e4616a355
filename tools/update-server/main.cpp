// update-server: a local HTTPS update server for development. It serves the files of one folder
// by path (an update manifest at the update endpoint's path and the packages it names) over TLS
// on the loopback interface, with a certificate made for this build tree.
//
//   update-server --cert FILE.pem --key FILE.key --root DIR [--port N]   (default port 3443)
//
// Prints "update-server: listening on https://localhost:PORT" once it accepts connections, then
// one line per request: method, path, status. SIGINT or SIGTERM stops it.
#include <charconv>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <httplib.h>
#include <map>
#include <optional>
#include <pthread.h>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

namespace {

struct Options {
    std::string cert, key;
    std::filesystem::path root;
    int port = 3443;
};

bool parse(int argc, char** argv, Options& options) {
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string_view name = argv[i], value = argv[i + 1];
        if (name == "--cert")
            options.cert = value;
        else if (name == "--key")
            options.key = value;
        else if (name == "--root")
            options.root = value;
        else if (name == "--port") {
            auto [end, ec] =
                std::from_chars(value.data(), value.data() + value.size(), options.port);
            if (ec != std::errc() || end != value.data() + value.size() || options.port < 0 ||
                options.port > 65535)
                return false;
        } else
            return false;
    }
    return argc % 2 == 1 && !options.cert.empty() && !options.key.empty() && !options.root.empty();
}

// The file under `root` that a request path names; nullopt for anything that would leave it.
std::optional<std::filesystem::path> file_for(const std::filesystem::path& root,
                                              const std::string& path) {
    if (path.empty() || path[0] != '/')
        return std::nullopt;
    std::filesystem::path relative = std::filesystem::path(path).relative_path();
    for (const auto& part : relative)
        if (part == ".." || part == ".")
            return std::nullopt;
    std::error_code ec;
    auto file = root / relative;
    if (!std::filesystem::is_regular_file(file, ec))
        return std::nullopt;
    return file;
}

std::string content_type(const std::filesystem::path& file) {
    static const std::map<std::string, std::string> types = {{".json", "application/json"},
                                                             {".minisig", "text/plain"}};
    auto found = types.find(file.extension().string());
    return found == types.end() ? "application/octet-stream" : found->second;
}

} // namespace

int main(int argc, char** argv) {
    Options options;
    if (!parse(argc, argv, options)) {
        std::fputs("usage: update-server --cert FILE.pem --key FILE.key --root DIR [--port N]\n",
                   stderr);
        return 2;
    }
    httplib::SSLServer server(options.cert.c_str(), options.key.c_str());
    if (!server.is_valid()) {
        std::fprintf(stderr, "update-server: cannot use the certificate %s and key %s\n",
                     options.cert.c_str(), options.key.c_str());
        return 1;
    }
    server.Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
        auto file = file_for(options.root, req.path);
        if (!file) {
            res.status = 404;
            return;
        }
        std::ifstream in(*file, std::ios::binary);
        std::ostringstream body;
        body << in.rdbuf();
        res.set_content(body.str(), content_type(*file));
    });
    server.set_logger([](const httplib::Request& req, const httplib::Response& res) {
        std::printf("%s %s %d\n", req.method.c_str(), req.path.c_str(), res.status);
        std::fflush(stdout);
    });

    // The signals are waited for on a thread of their own; the server's threads never see them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::thread([&] {
        int signal = 0;
        sigwait(&signals, &signal);
        server.stop();
    }).detach();

    // Not the library's SO_REUSEPORT, with which a second server would share the port.
    server.set_socket_options([](socket_t sock) {
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    int port = options.port == 0
                   ? server.bind_to_any_port("127.0.0.1")
                   : (server.bind_to_port("127.0.0.1", options.port) ? options.port : -1);
    if (port < 0) {
        std::fprintf(stderr, "update-server: cannot listen on 127.0.0.1:%d (is port %d in use?)\n",
                     options.port, options.port);
        return 1;
    }
    std::printf("update-server: listening on https://localhost:%d\n", port);
    std::fflush(stdout);
    return server.listen_after_bind() ? 0 : 1;
}
