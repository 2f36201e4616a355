// Time as the program's budgets and waits read it: a steady clock behind an interface, so that
// their tests move it by hand instead of waiting for the wall clock (tests/support/test_clock.h).
//
//   const base::Clock& clock = base::steady_clock();
//   if (clock.now() - begun >= limit) ...
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace pellwick::base {

class Clock {
public:
    using duration = std::chrono::steady_clock::duration;
    using time_point = std::chrono::steady_clock::time_point;

    virtual ~Clock() = default;
    // Only moves forward.
    [[nodiscard]] virtual time_point now() const = 0;
    // Waits on `changed`, `lock` held around each look at `done`, until `done()` or this clock
    // reaches `deadline`; answers `done()`.
    virtual bool wait_until(std::condition_variable& changed, std::unique_lock<std::mutex>& lock,
                            time_point deadline, const std::function<bool()>& done) const = 0;
};

// std::chrono::steady_clock; lives as long as the process. Any thread.
[[nodiscard]] const Clock& steady_clock();

} // namespace pellwick::base
