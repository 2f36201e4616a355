/*
 * Implements the Clock interface on std::chrono::steady_clock, handing waits to the condition
 * variable.
 */
#include "base/clock.h"

namespace pellwick::base {

namespace {

class SteadyClock final : public Clock {
public:
    time_point now() const override { return std::chrono::steady_clock::now(); }
    bool wait_until(std::condition_variable& changed, std::unique_lock<std::mutex>& lock,
                    time_point deadline, const std::function<bool()>& done) const override {
        return changed.wait_until(lock, deadline, done);
    }
};

} // namespace

const Clock& steady_clock() {
    // Built on the first call; the language makes that initialization safe across threads.
    static const SteadyClock clock;
    return clock;
}

} // namespace pellwick::base
