// Update checks behind the desktop's proxy: the proxy set in GNOME's settings (a memory settings
// backend in this process, read by GIO's GNOME resolver as on a GNOME desktop) carries the
// program's request to the update server, through a small local proxy that speaks HTTP CONNECT and
// SOCKS5 and records where each tunnel went.
#include "../updates/https_server.h"
#include "config/build_settings.h"
#include "environment.h"
#include "harness.h"
#include "updates/update_service.h"
#include "url/url.h"

#include <arpa/inet.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace pellwick::itest {
namespace {

// Accepts tunnels to 127.0.0.1 ports: "CONNECT host:port" or a SOCKS5 connect request.
class TunnelProxy {
public:
    // The port stays 0 in the zeroed address, so the kernel picks a free one and getsockname reads
    // it back into the same struct. The accept thread starts last, once the socket listens and the
    // port is known; a failure before that throws, and no thread is left to join.
    TunnelProxy() {
        m_listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (bind(m_listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            listen(m_listener, 16) != 0 ||
            getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("the proxy cannot listen");
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] { serve(); });
    }
    ~TunnelProxy() {
        // Shutting the listener down wakes the thread blocked in accept, which then fails and ends
        // serve(). Closing the descriptor alone would not reliably do that on Linux, and the join
        // below would hang.
        shutdown(m_listener, SHUT_RDWR);
        close(m_listener);
        // The accept thread must be joined first: it is the one that adds to m_tunnels, so after
        // this the vector can be walked without a lock.
        m_thread.join();
        for (auto& t : m_tunnels)
            t.join();
    }
    int port() const { return m_port; }
    // "http localhost:3443", "socks5 localhost:3443", one per tunnel.
    std::vector<std::string> tunnels() {
        // Tunnel threads append while the test reads, so the caller gets a copy made under the
        // lock.
        std::lock_guard lock(m_mutex);
        return m_seen;
    }

private:
    void serve() {
        for (;;) {
            int client = accept(m_listener, nullptr, nullptr);
            if (client < 0)
                return;
            // The descriptor is captured by value, as the loop reuses the variable's place for the
            // next client. tunnel() can return at many points, and closing here covers them all.
            m_tunnels.emplace_back([this, client] {
                tunnel(client);
                close(client);
            });
        }
    }
    // Loops because a stream read may return fewer bytes than asked for. End of stream and errors
    // both give false; a size of 0 gives true without reading.
    static bool read_exactly(int fd, void* data, size_t size) {
        auto* bytes = static_cast<unsigned char*>(data);
        while (size > 0) {
            ssize_t n = read(fd, bytes, size);
            if (n <= 0)
                return false;
            bytes += n;
            size -= size_t(n);
        }
        return true;
    }
    void tunnel(int client) {
        // The first byte tells the protocols apart: SOCKS5 opens with its version, 5, while an
        // HTTP request opens with a letter, the C of CONNECT.
        unsigned char first = 0;
        if (!read_exactly(client, &first, 1))
            return;
        std::string target;
        if (first == 5) { // SOCKS5: no authentication, then CONNECT to a name or an IPv4 address
            unsigned char count = 0, methods[255], request[4];
            // The offered methods are read only to get them out of the stream. The count is a
            // single byte, so 255 entries hold the longest list.
            if (!read_exactly(client, &count, 1) || !read_exactly(client, methods, count))
                return;
            (void)!write(client, "\x05\x00", 2);
            // The four bytes are version, command, a reserved one and address type. Command 1 is
            // CONNECT; a bind or UDP request is dropped without a reply.
            if (!read_exactly(client, request, 4) || request[1] != 1)
                return;
            if (request[3] == 3) {
                unsigned char length = 0;
                char name[256];
                if (!read_exactly(client, &length, 1) || !read_exactly(client, name, length))
                    return;
                // The name arrives with a length and no terminating zero, so it is assigned by
                // length.
                target.assign(name, length);
            } else if (request[3] == 1) {
                unsigned char ip[4];
                if (!read_exactly(client, ip, 4))
                    return;
                target = std::to_string(ip[0]) + "." + std::to_string(ip[1]) + "." +
                         std::to_string(ip[2]) + "." + std::to_string(ip[3]);
            } else {
                return;
            }
            unsigned char port[2];
            if (!read_exactly(client, port, 2))
                return;
            // The port comes high byte first: 3443 arrives as 13 and 115, and 13 << 8 | 115 is
            // 3328 + 115.
            target = "socks5 " + target + ":" + std::to_string(port[0] << 8 | port[1]);
        } else { // HTTP: "CONNECT host:port HTTP/1.1", headers, an empty line
            // The byte already taken to choose the protocol is put back at the front, or the
            // "CONNECT " test below would not match.
            std::string head(1, char(first));
            char c = 0;
            // Reading one byte at a time stops exactly after the empty line, so tunnel data sent
            // right behind the headers stays in the socket for the relay loop. The size limit ends
            // a request that has no empty line.
            while (!head.ends_with("\r\n\r\n") && head.size() < 8192 && read_exactly(client, &c, 1))
                head += c;
            if (!head.starts_with("CONNECT "))
                return;
            // For "CONNECT localhost:3443 HTTP/1.1" the second space is at index 22, so 22 - 8 =
            // 14 characters are taken: "localhost:3443".
            target = "http " + head.substr(8, head.find(' ', 8) - 8);
        }
        {
            // Recorded before the upstream connection and the reply, so a client that got its
            // tunnel is already in the list when the test compares it, and a tunnel that fails to
            // connect is listed too.
            std::lock_guard lock(m_mutex);
            m_seen.push_back(target);
        }
        int upstream = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Only the port of the target is used; the connection goes to the loopback address
        // whatever host was named. The last colon is searched for, since the text before it is
        // free-form.
        address.sin_port = htons(uint16_t(std::stoi(target.substr(target.rfind(':') + 1))));
        if (connect(upstream, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            close(upstream);
            return;
        }
        // Success is reported only now that the upstream is connected. When that fails, the client
        // just sees its connection close.
        if (first == 5)
            (void)!write(client, "\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10);
        else
            (void)!write(client, "HTTP/1.1 200 Connection established\r\n\r\n", 39);
        pollfd fds[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
        char buffer[16384];
        // Relays both ways, with 1 - i as the other end. It stops when either side ends, when a
        // write falls short, or after ten seconds without traffic, which also bounds how long the
        // destructor waits for a relaying tunnel.
        while (poll(fds, 2, 10000) > 0) {
            bool ended = false;
            for (int i = 0; i < 2; ++i) {
                // A hang-up counts as readable: the read then returns what is left or 0, and 0
                // ends the tunnel.
                if (!(fds[i].revents & (POLLIN | POLLHUP)))
                    continue;
                ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
                if (n <= 0 || write(fds[1 - i].fd, buffer, size_t(n)) != n)
                    ended = true;
            }
            if (ended)
                break;
        }
        close(upstream);
    }

    int m_listener = -1;
    int m_port = 0;
    std::thread m_thread;
    std::vector<std::thread> m_tunnels;
    std::mutex m_mutex;
    std::vector<std::string> m_seen;
};

// The proxy as GNOME's Network settings set it.
void set_desktop_proxy(const std::string& mode, const char* kind, int port) {
    GSettings* proxy = g_settings_new("org.gnome.system.proxy");
    g_settings_set_string(proxy, "mode", mode.c_str());
    const gchar* none[] = {nullptr};
    g_settings_set_strv(proxy, "ignore-hosts", none); // localhost is the update server here
    // All four kinds are rewritten on each call, so a proxy set by an earlier case does not
    // linger. A null kind clears them all.
    for (const char* each : {"http", "https", "ftp", "socks"}) {
        GSettings* child = g_settings_get_child(proxy, each);
        bool used = kind && std::string_view(each) == kind;
        g_settings_set_string(child, "host", used ? "127.0.0.1" : "");
        g_settings_set_int(child, "port", used ? port : 0);
        g_object_unref(child);
    }
    g_object_unref(proxy);
    // Waits until the pending writes have reached the settings backend.
    g_settings_sync();
}

TEST(UpdateChecks, GoThroughTheProxyOfTheDesktopsSettings) {
    auto url = url::Url::parse(build_settings::UPDATE_ENDPOINT);
    // The test must bind the very port the build's endpoint names, so it needs localhost and an
    // explicit port.
    if (!url || url->host() != "localhost" || !url->port())
        GTEST_SKIP() << "the update endpoint is not on localhost in this build";
    const int port = int(*url->port());
    const std::string target = "localhost:" + std::to_string(port);
    // A GNOME session: GIO then reads the proxy from GNOME's settings. The environment names a
    // proxy that is not there, which only a client that ignores the desktop would use.
    setenv("XDG_CURRENT_DESKTOP", "GNOME", 1);
    setenv("https_proxy", "http://127.0.0.1:9", 1);
    TunnelProxy proxy;

    SiteServer site;
    site.routes().Get("/login", status(200));
    site.routes().Get("/apps", html("<!DOCTYPE html><title>Apps</title>"));
    site.start();
    auto ca = testing::make_test_ca(home_dir() / "update-tls");
    httplib::SSLServer server(ca.cert.c_str(), ca.key.c_str());
    std::atomic<int> requests = 0;
    server.Get(std::string(url->path()), [&](const httplib::Request&, httplib::Response& res) {
        ++requests;
        res.status = 204; // no update
    });
    // Bound on the test's own thread, so a port already in use fails the test here, before there
    // is a serving thread to join.
    ASSERT_TRUE(server.bind_to_port("127.0.0.1", port));
    std::thread serving([&] { server.listen_after_bind(); });

    Program program;
    auto& updates = program.app().service<updates::UpdateService>();
    updates.override_http_for_testing({.extra_ca_file = ca.ca_cert});
    program.run([&] {
        ASSERT_TRUE(program.showing("http://localhost:3100/apps"));
        auto check = [&] {
            auto updater = updates.make_updater();
            EXPECT_TRUE(updater) << updater.error().message;
            auto result = (*updater)->check();
            EXPECT_TRUE(result) << result.error().message;
            // True only for a check that succeeded and found no update, which is what the server's
            // 204 stands for.
            return result && !*result;
        };
        // Manual, an HTTPS proxy; then a SOCKS proxy alone; then none (direct, not the
        // environment's).
        struct Case {
            const char* mode;
            const char* kind;
            std::vector<std::string> tunnels;
            const char* answer; // GIO's first answer once it has read the settings
        };
        auto first_answer = [&] {
            gchar** proxies = g_proxy_resolver_lookup(
                g_proxy_resolver_get_default(),
                std::string(build_settings::UPDATE_ENDPOINT).c_str(), nullptr, nullptr);
            // A failed lookup gives an empty string, which matches no expected answer, so the wait
            // below simply tries again.
            std::string first = proxies && proxies[0] ? proxies[0] : "";
            g_strfreev(proxies);
            return first;
        };
        // The tunnel lists accumulate over the cases. The last repeats the second's list: a direct
        // request adds no tunnel, while the request count still rises to 3.
        const Case cases[] = {
            {"manual", "https", {"http " + target}, "http://"},
            {"manual", "socks", {"http " + target, "socks5 " + target}, "socks"},
            {"none", nullptr, {"http " + target, "socks5 " + target}, "direct://"},
        };
        int answered = 0;
        for (const Case& c : cases) {
            set_desktop_proxy(c.mode, c.kind, proxy.port());
            // The resolver hears of the change on the main loop.
            ASSERT_TRUE(eventually([&] { return first_answer().starts_with(c.answer); }))
                << first_answer();
            EXPECT_TRUE(check()) << c.mode << " " << (c.kind ? c.kind : "");
            EXPECT_EQ(requests, ++answered);
            EXPECT_EQ(proxy.tunnels(), c.tunnels);
        }
    });
    // Stopping makes listen_after_bind return so the join can finish. Both must come before the
    // server and the counter, which the thread uses by reference, go out of scope.
    server.stop();
    serving.join();
}

} // namespace
} // namespace pellwick::itest
