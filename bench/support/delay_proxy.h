// A TCP proxy on the loopback that holds back every byte for a fixed time in each direction, so a
// site on this machine answers as one a round trip of twice that away does. Each chunk read is
// written on once its time has come; the order within a direction is kept, and an end of stream
// is passed on after the data before it. Bandwidth is not limited: only latency is added.
#pragma once

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace pellwick::bench {

class DelayProxy {
public:
    // Listens on 127.0.0.1:`listen_port` and forwards to 127.0.0.1:`target_port`, each direction
    // `one_way` late. Null when the port cannot be bound.
    static std::unique_ptr<DelayProxy> start(int listen_port, int target_port,
                                             std::chrono::microseconds one_way) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return nullptr;
        int on = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in address = loopback(listen_port);
        if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            listen(fd, 64) != 0) {
            close(fd);
            return nullptr;
        }
        auto proxy = std::unique_ptr<DelayProxy>(new DelayProxy(fd, target_port, one_way));
        proxy->m_acceptor = std::thread([p = proxy.get()] { p->accept_loop(); });
        return proxy;
    }

    ~DelayProxy() {
        m_stopping = true;
        shutdown(m_listener, SHUT_RDWR);
        close(m_listener);
        m_acceptor.join();
        std::vector<std::shared_ptr<Link>> links;
        {
            std::lock_guard lock(m_mutex);
            links.swap(m_links);
        }
        for (auto& link : links)
            link->stop();
    }

private:
    using Clock = std::chrono::steady_clock;

    static sockaddr_in loopback(int port) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return address;
    }

    // One direction of one connection: a reader queues what arrives with its due time, a writer
    // sends it on when due.
    struct Direction {
        int from = -1, to = -1;
        std::chrono::microseconds delay{};
        // Nothing arrives before this (the handshake's round trip a real link has first).
        Clock::time_point not_before{};
        std::mutex mutex;
        std::condition_variable changed;
        std::deque<std::pair<Clock::time_point, std::string>> queue; // empty string: end
        bool stopped = false;
        std::thread reader, writer;

        void read_loop() {
            char buffer[65536];
            for (;;) {
                ssize_t n = recv(from, buffer, sizeof buffer, 0);
                std::lock_guard lock(mutex);
                auto due = std::max(Clock::now(), not_before) + delay;
                if (n <= 0) {
                    queue.emplace_back(due, std::string());
                    changed.notify_all();
                    return;
                }
                queue.emplace_back(due, std::string(buffer, size_t(n)));
                changed.notify_all();
            }
        }
        void write_loop() {
            std::unique_lock lock(mutex);
            for (;;) {
                changed.wait(lock, [&] { return stopped || !queue.empty(); });
                if (stopped)
                    return;
                auto due = queue.front().first;
                if (Clock::now() < due) {
                    changed.wait_until(lock, due, [&] { return stopped; });
                    continue;
                }
                std::string chunk = std::move(queue.front().second);
                queue.pop_front();
                lock.unlock();
                if (chunk.empty()) {
                    shutdown(to, SHUT_WR);
                    return;
                }
                for (size_t sent = 0; sent < chunk.size();) {
                    ssize_t n = send(to, chunk.data() + sent, chunk.size() - sent, MSG_NOSIGNAL);
                    if (n <= 0) {
                        shutdown(from, SHUT_RD);
                        return;
                    }
                    sent += size_t(n);
                }
                lock.lock();
            }
        }
    };

    struct Link {
        int client = -1, server = -1;
        Direction up, down;
        void start(std::chrono::microseconds delay) {
            up.from = down.to = client;
            up.to = down.from = server;
            up.delay = down.delay = delay;
            up.not_before = Clock::now() + 2 * delay;
            for (Direction* d : {&up, &down}) {
                d->reader = std::thread([d] { d->read_loop(); });
                d->writer = std::thread([d] { d->write_loop(); });
            }
        }
        void stop() {
            shutdown(client, SHUT_RDWR);
            shutdown(server, SHUT_RDWR);
            for (Direction* d : {&up, &down}) {
                {
                    std::lock_guard lock(d->mutex);
                    d->stopped = true;
                    d->changed.notify_all();
                }
                d->reader.join();
                d->writer.join();
            }
            close(client);
            close(server);
        }
    };

    DelayProxy(int listener, int target_port, std::chrono::microseconds one_way)
        : m_listener(listener), m_target_port(target_port), m_delay(one_way) {}

    void accept_loop() {
        while (!m_stopping) {
            int client = accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) {
                if (m_stopping)
                    return;
                continue;
            }
            int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in target = loopback(m_target_port);
            if (server < 0 ||
                connect(server, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
                close(client);
                if (server >= 0)
                    close(server);
                continue;
            }
            int on = 1;
            setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            auto link = std::make_shared<Link>();
            link->client = client;
            link->server = server;
            link->start(m_delay);
            std::lock_guard lock(m_mutex);
            m_links.push_back(std::move(link));
        }
    }

    int m_listener;
    int m_target_port;
    std::chrono::microseconds m_delay;
    std::atomic<bool> m_stopping = false;
    std::thread m_acceptor;
    std::mutex m_mutex;
    std::vector<std::shared_ptr<Link>> m_links;
};

} // namespace pellwick::bench
