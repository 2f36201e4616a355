// devsite: a local stand-in for the Pellwick service at the development origin.
//
//   devsite [--host ADDRESS] [--port N]     (default 127.0.0.1:3100; port 0 picks a free one)
//
// Prints "devsite: listening on http://ADDRESS:PORT" once it accepts connections, then one line
// per request. SIGINT or SIGTERM stops it.
#include "server.h"

#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <pthread.h>
#include <string>
#include <string_view>
#include <thread>

namespace {

struct Options {
    std::string host = "127.0.0.1";
    int port = 3100;
};

void usage() {
    std::fputs("usage: devsite [--host ADDRESS] [--port N]\n"
               "  Serves the development site (default 127.0.0.1:3100; --port 0 picks a free "
               "port).\n",
               stderr);
}

bool parse_port(std::string_view text, int& port) {
    int value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value < 0 || value > 65535)
        return false;
    port = value;
    return true;
}

bool parse_options(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if ((arg == "--host" || arg == "--port") && i + 1 < argc) {
            std::string_view value = argv[++i];
            if (arg == "--host") {
                if (value.empty())
                    return false;
                options.host = value;
            } else if (!parse_port(value, options.port)) {
                return false;
            }
        } else {
            return false;
        }
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    Options options;
    if (!parse_options(argc, argv, options)) {
        usage();
        return 2;
    }

    // The signals go to one waiting thread, which stops the server; no handler runs mid-request.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    pellwick::devsite::Log log(stdout);
    pellwick::devsite::Server server(log);
    auto port = server.bind(options.host, options.port);
    if (!port) {
        std::fprintf(stderr, "devsite: %s\n", port.error().c_str());
        return 1;
    }
    log.note("devsite: listening on http://" + options.host + ":" + std::to_string(*port));

    std::thread waiter([&server, stop_signals] {
        int signal = 0;
        sigwait(&stop_signals, &signal);
        server.stop();
    });
    bool served = server.serve();
    // Wake the waiter if the server ended by itself.
    if (waiter.joinable()) {
        pthread_kill(waiter.native_handle(), SIGTERM);
        waiter.join();
    }
    return served ? 0 : 1;
}
