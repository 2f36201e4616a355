// A clock the test moves by hand (base/clock.h): what a budget or a wait decides follows from
// the time the test gives it, never from how fast the machine runs.
#pragma once

#include "base/clock.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

namespace pellwick::testing {

class TestClock final : public base::Clock {
public:
    time_point now() const override {
        std::lock_guard lock(m_mutex);
        return m_now;
    }
    void advance(duration by) {
        std::lock_guard lock(m_mutex);
        m_now += by;
    }
    // How many threads wait on this clock now.
    int waiting() const { return m_waiting.load(); }
    // Looks again every millisecond of real time: a waiter sees the clock moved, or its wake-up,
    // a moment after it happened.
    bool wait_until(std::condition_variable& changed, std::unique_lock<std::mutex>& lock,
                    time_point deadline, const std::function<bool()>& done) const override {
        ++m_waiting;
        while (!done() && now() < deadline)
            changed.wait_for(lock, std::chrono::milliseconds(1));
        --m_waiting;
        return done();
    }

private:
    mutable std::mutex m_mutex;
    time_point m_now = time_point{} + std::chrono::hours(1);
    mutable std::atomic<int> m_waiting{0};
};

} // namespace pellwick::testing
