// One libFuzzer target per check: PELLWICK_FUZZ_CHECK names the check this build runs. A finding
// is printed with the input (escaped) and ends the process, which libFuzzer keeps as a crash.

#include "checks/checks.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    if (auto finding = pellwick::fuzz::PELLWICK_FUZZ_CHECK(input)) {
        std::string shown;
        for (unsigned char c : input.substr(0, 4096)) {
            if (c >= 0x20 && c < 0x7F && c != '\\') {
                shown += static_cast<char>(c);
            } else {
                char escape[8];
                std::snprintf(escape, sizeof escape, "\\x%02X", c);
                shown += escape;
            }
        }
        std::fprintf(stderr, "finding: %s\n  input: %s\n", finding->c_str(), shown.c_str());
        std::abort();
    }
    return 0;
}
