#include "main/process_end.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <unistd.h>

namespace {

std::atomic<bool> g_sanitizer_reporting{false};

} // namespace

// The sanitizer runtimes call these as they begin a report; without a sanitizer nothing does. A
// report is written by the thread that found the fault, which then ends the process itself.
extern "C" void __asan_on_error() {
    g_sanitizer_reporting = true;
}
extern "C" void __ubsan_on_report() {
    g_sanitizer_reporting = true;
}
extern "C" void __tsan_on_report(void*) {
    g_sanitizer_reporting = true;
}

// Defined by LeakSanitizer (with AddressSanitizer) only.
extern "C" __attribute__((weak)) void __lsan_do_leak_check();

namespace pellwick {

void end_process(int status) {
    // A report cut off by the exit shows its first line only.
    for (int i = 0; i < 600 && g_sanitizer_reporting; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (__lsan_do_leak_check)
        __lsan_do_leak_check();
    std::fflush(nullptr);
    ::_exit(status);
}

} // namespace pellwick
