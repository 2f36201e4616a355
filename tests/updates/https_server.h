// Local HTTPS servers for the update tests: a CA made at test time that only the test's client
// trusts, a server certificate from it for "localhost", and a listener that accepts and then says
// nothing.
#pragma once

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <httplib.h>
#include <netinet/in.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace pellwick::testing {

struct TestCa {
    std::filesystem::path ca_cert; // what the client is told to trust
    std::filesystem::path cert, key;
};

// A CA and a certificate it signed for DNS:localhost (not for the address 127.0.0.1).
inline TestCa make_test_ca(const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir);
    TestCa ca{dir / "ca.pem", dir / "server.pem", dir / "server.key"};
    std::string d = dir.string();
    std::string script =
        "set -e; cd '" + d +
        "'; openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=pellwick-test-ca"
        " -keyout ca.key -out ca.pem"
        " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign;"
        " openssl req -newkey rsa:2048 -nodes -subj /CN=localhost -keyout server.key -out "
        "server.csr;"
        " printf 'subjectAltName=DNS:localhost\\nbasicConstraints=CA:FALSE\\n' > ext.cnf;"
        " openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2"
        " -extfile ext.cnf -out server.pem";
    std::string command = "sh -c \"" + script + "\" >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0)
        throw std::runtime_error("openssl could not make the test certificates");
    return ca;
}

// An HTTPS server on a free loopback port, serving the routes set before start().
class HttpsServer {
public:
    explicit HttpsServer(const TestCa& ca) : m_server(ca.cert.c_str(), ca.key.c_str()) {
        if (!m_server.is_valid())
            throw std::runtime_error("the test HTTPS server has no usable certificate");
    }
    ~HttpsServer() {
        m_server.stop();
        if (m_thread.joinable())
            m_thread.join();
    }
    httplib::Server& routes() { return m_server; }
    int start() {
        m_port = m_server.bind_to_any_port("127.0.0.1");
        if (m_port <= 0)
            throw std::runtime_error("the test HTTPS server cannot bind");
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
        while (!m_server.is_running())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return m_port;
    }
    int port() const { return m_port; }
    std::string url(const std::string& path) const {
        return "https://localhost:" + std::to_string(m_port) + path;
    }

private:
    httplib::SSLServer m_server;
    std::thread m_thread;
    int m_port = 0;
};

// A route's handler that sends `body` in pieces of `piece` bytes, one every `interval`, as a server
// that crawls does; it stops when the client has gone.
inline httplib::Server::Handler paced(std::string body, size_t piece,
                                      std::chrono::milliseconds interval) {
    return [=](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider(
            "application/json", [=](size_t offset, httplib::DataSink& sink) {
                if (offset >= body.size()) {
                    sink.done();
                    return true;
                }
                std::this_thread::sleep_for(interval);
                return sink.write(body.data() + offset, std::min(piece, body.size() - offset));
            });
    };
}

// Accepts connections on a loopback port and never answers (not even the TLS handshake).
class SilentServer {
public:
    SilentServer() {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
            ::listen(m_fd, 16) != 0 ||
            ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            throw std::runtime_error("the silent server cannot listen");
        m_port = ntohs(addr.sin_port);
        m_thread = std::thread([this] {
            while (!m_stopping) {
                int c = ::accept(m_fd, nullptr, nullptr);
                if (c < 0)
                    break;
                m_accepted.push_back(c);
                ++m_connections;
            }
        });
    }
    ~SilentServer() {
        m_stopping = true;
        ::shutdown(m_fd, SHUT_RDWR);
        ::close(m_fd);
        m_thread.join();
        for (int c : m_accepted)
            ::close(c);
    }
    int port() const { return m_port; }
    int connections() const { return m_connections; }
    std::string url(const std::string& path) const {
        return "https://localhost:" + std::to_string(m_port) + path;
    }

private:
    int m_fd = -1;
    int m_port = 0;
    std::atomic<bool> m_stopping{false};
    std::atomic<int> m_connections{0};
    std::vector<int> m_accepted;
    std::thread m_thread;
};

} // namespace pellwick::testing
