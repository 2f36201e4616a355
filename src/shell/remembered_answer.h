// What the program keeps of the desktop services it asks over the session bus (the notification
// server, the file manager): a service may be absent, refuse, or hang without going away, and
// the program never waits for one. Each backend asks without blocking and tells these what came
// back; they decide when to ask again. Not thread-safe: the backend keeps them on one thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace pellwick::shell {

// How long a desktop service is given to answer a question the program waits on.
inline constexpr std::chrono::milliseconds DESKTOP_ANSWER_TIMEOUT{3000};
// How long a service that failed to answer is not asked again: one that hangs would otherwise
// be waited for on every use.
inline constexpr std::chrono::seconds DESKTOP_FAILURE_KEPT{60};

using DesktopClock = std::chrono::steady_clock;

// A failure of a desktop service, remembered for DESKTOP_FAILURE_KEPT.
class RecentFailure {
public:
    void failed(DesktopClock::time_point now) { m_at = now; }
    void forget() { m_at.reset(); }
    [[nodiscard]] bool recent(DesktopClock::time_point now) const {
        return m_at && now - *m_at < DESKTOP_FAILURE_KEPT;
    }

private:
    std::optional<DesktopClock::time_point> m_at;
};

// A desktop service's answer to one question (such as the notification server's capabilities):
// asked once and kept while the same owner holds the service's name; a failed question is not
// asked again for a while, and whoever waits meanwhile is told there is no answer.
template <typename T> class RememberedAnswer {
public:
    using Then = std::function<void(std::optional<T>)>;
    // Names a question asked: the answer to one asked of an earlier owner no longer counts.
    using Question = uint64_t;

    // `then` receives the answer (nullopt: the service did not give one): now when it is known or
    // a recent question failed, else when the question ends. Returns the question the caller is
    // to ask now, when none is in flight.
    [[nodiscard]] std::optional<Question> request(Then then, DesktopClock::time_point now) {
        if (m_answer || (!m_asking && m_failure.recent(now))) {
            then(m_answer);
            return std::nullopt;
        }
        m_waiting.push_back(std::move(then));
        if (m_asking)
            return std::nullopt;
        m_asking = true;
        return m_question;
    }

    // The end of `question`: the answer, or nullopt when it failed or timed out. Runs what waited.
    void answered(Question question, std::optional<T> answer, DesktopClock::time_point now) {
        if (question != m_question || !m_asking)
            return;
        m_asking = false;
        m_answer = std::move(answer);
        if (m_answer)
            m_failure.forget();
        else
            m_failure.failed(now);
        // Moved out first: a callback may make the next request.
        auto waiting = std::exchange(m_waiting, {});
        for (auto& then : waiting)
            then(m_answer);
    }

    // The service's name has a new owner, or none: what the old one said no longer holds. Returns
    // the question to ask on behalf of those still waiting.
    [[nodiscard]] std::optional<Question> owner_changed() {
        ++m_question;
        m_answer.reset();
        m_failure.forget();
        m_asking = !m_waiting.empty();
        return m_asking ? std::optional(m_question) : std::nullopt;
    }

private:
    std::optional<T> m_answer;
    RecentFailure m_failure;
    bool m_asking = false;
    Question m_question = 0;
    std::vector<Then> m_waiting;
};

} // namespace pellwick::shell
