#include "updates/restart/restart_channel.h"

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pellwick::updates {

namespace {

constexpr std::string_view RESUME = "resume";
constexpr std::string_view ROLLED_BACK = "rolled-back";
constexpr std::string_view REASON = "reason";

std::string one_line(std::string_view value) {
    std::string out(value);
    for (char& c : out)
        if (c == '\n' || c == '\r')
            c = ' ';
    return out;
}

std::mutex& report_mutex() {
    static std::mutex mutex;
    return mutex;
}

} // namespace

std::string encode_handover(const Handover& handover) {
    std::string out;
    auto line = [&](std::string_view name, std::string_view value) {
        out += name;
        out += ' ';
        out += one_line(value);
        out += '\n';
    };
    if (handover.resume_url)
        line(RESUME, *handover.resume_url);
    if (handover.rolled_back_version) {
        line(ROLLED_BACK, *handover.rolled_back_version);
        line(REASON, handover.rollback_reason);
    }
    return out;
}

Handover decode_handover(std::string_view text) {
    Handover handover;
    while (!text.empty()) {
        size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        size_t space = line.find(' ');
        if (space == std::string_view::npos)
            continue;
        std::string_view name = line.substr(0, space), value = line.substr(space + 1);
        if (name == RESUME)
            handover.resume_url = std::string(value);
        else if (name == ROLLED_BACK)
            handover.rolled_back_version = std::string(value);
        else if (name == REASON)
            handover.rollback_reason = std::string(value);
    }
    return handover;
}

std::shared_ptr<RestartChannel> RestartChannel::inherit() {
    const char* named = std::getenv(std::string(RESTART_CHANNEL_VARIABLE).c_str());
    if (!named)
        return nullptr;
    std::string text = named;
    ::unsetenv(std::string(RESTART_CHANNEL_VARIABLE).c_str());
    // Whatever the name points at was handed to this program alone: nothing it starts (the web
    // engine's processes, a handler of a link) may inherit it, whether or not it is taken.
    int fd = -1;
    if (auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), fd);
        err != std::errc() || end != text.data() + text.size() || fd <= STDERR_FILENO)
        return nullptr;
    struct stat st;
    if (fd != RESTART_CHANNEL_FD || ::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) {
        ::close(fd);
        return nullptr;
    }
    return adopt(RESTART_CHANNEL_FD);
}

std::shared_ptr<RestartChannel> RestartChannel::adopt(int fd) {
    (void)::fcntl(fd, F_SETFD, FD_CLOEXEC);
    std::shared_ptr<RestartChannel> channel(new RestartChannel(fd));
    // The old instance wrote everything and shut its sending side before this one started.
    std::string text;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    char buffer[4096];
    while (text.size() < HANDOVER_LIMIT) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd ready{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&ready, 1, int(left.count())) <= 0)
            break;
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        text.append(buffer, size_t(n));
    }
    if (text.size() > HANDOVER_LIMIT)
        text.resize(HANDOVER_LIMIT);
    // A last line cut short is not taken.
    if (auto end = text.rfind('\n'); end != std::string::npos)
        text.resize(end + 1);
    else
        text.clear();
    channel->m_handover = decode_handover(text);
    return channel;
}

RestartChannel::RestartChannel(int fd) : m_fd(fd) {}

RestartChannel::~RestartChannel() {
    ::close(m_fd);
}

void RestartChannel::report_started() {
    std::lock_guard lock(report_mutex());
    if (m_reported)
        return;
    m_reported = true;
    // No SIGPIPE when the old instance is gone already.
    (void)!::send(m_fd, STARTED_WORD.data(), STARTED_WORD.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::shutdown(m_fd, SHUT_WR);
}

} // namespace pellwick::updates
