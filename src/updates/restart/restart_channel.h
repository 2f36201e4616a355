// What a program restarting into an update tells the instance it starts, and that instance's word
// back that its window shows. The two share a socket pair whose one end the new instance inherits:
// no page and no other launch can write to it, and what it carries is read once.
//
//   auto channel = RestartChannel::inherit();          // first thing at start
//   if (channel) resume(channel->handover().resume_url);
//   ...; channel->report_started();                    // the window shows the start page
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace pellwick::updates {

// Names the inherited descriptor in the new instance's environment.
inline constexpr std::string_view RESTART_CHANNEL_VARIABLE = "PELLWICK_RESTART_CHANNEL";
inline constexpr int RESTART_CHANNEL_FD = 3;
// The most a handover may hold; more is not read.
inline constexpr size_t HANDOVER_LIMIT = 16 * 1024;
// What the new instance answers once its window shows.
inline constexpr std::string_view STARTED_WORD = "started\n";

struct Handover {
    // The main window's page when the old instance ended, as it was; the new instance decides
    // whether to open it.
    std::optional<std::string> resume_url;
    // Set when the version started after an update did not start and this one was put back.
    std::optional<std::string> rolled_back_version;
    std::string rollback_reason;
    bool operator==(const Handover&) const = default;
};

// One "name value" line per field; newlines inside values become spaces.
[[nodiscard]] std::string encode_handover(const Handover& handover);
// Unknown lines are ignored.
[[nodiscard]] Handover decode_handover(std::string_view text);

class RestartChannel {
public:
    // The end named by the environment, when there is one and it is a socket: the name is removed
    // from the environment, the descriptor kept from every program this one starts, and the
    // handover read (up to HANDOVER_LIMIT, 2 s at most). Any other descriptor the name gives
    // (above standard error) is closed. Call before any thread starts.
    [[nodiscard]] static std::shared_ptr<RestartChannel> inherit();
    // Over an end of the caller's own (tests).
    [[nodiscard]] static std::shared_ptr<RestartChannel> adopt(int fd);
    ~RestartChannel();
    RestartChannel(const RestartChannel&) = delete;
    RestartChannel& operator=(const RestartChannel&) = delete;

    const Handover& handover() const { return m_handover; }
    // Any thread; the first call answers, later ones do nothing. A gone peer is no error.
    void report_started();

private:
    explicit RestartChannel(int fd);
    int m_fd;
    Handover m_handover;
    bool m_reported = false;
};

} // namespace pellwick::updates
