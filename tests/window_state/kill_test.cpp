// A writer killed at random points must leave the old file or the new one, never a piece of
// either. Kept in its own executable: the child processes it forks must be the only thread.
#include "support/temp_dir.h"
#include "window_state/records.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <random>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace pellwick::window_state {
namespace {

namespace fs = std::filesystem;

TEST(AtomicWrite, KilledWriterLeavesOneWholeFile) {
    const testing::TempDir temp("window-state-kill");
    const fs::path& dir = temp.path();
    const fs::path file = dir / STATE_FILE_NAME;

    // Sets of very different sizes, so that a cut-short file cannot pass for either.
    const WindowRecords small{{"main", {2560, 1720, 10, 20, 0, 0, false, true, true, false}}};
    WindowRecords large;
    for (int i = 0; i < 300; ++i)
        large["window-" + std::to_string(i)] = {uint32_t(i), 700,  i,     -i,   0,
                                                0,           true, false, true, false};
    const std::string small_text = serialize_records(small);
    const std::string large_text = serialize_records(large);
    ASSERT_TRUE(write_records_file(file, small));

    const unsigned seed = std::random_device{}();
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> delay_us(0, 4000);
    for (int kill = 0; kill < 200; ++kill) {
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            for (unsigned n = 0;; ++n)
                (void)write_records_file(file, n % 2 == 0 ? large : small);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
        ASSERT_EQ(::kill(child, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status));

        std::ifstream in(file, std::ios::binary);
        std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        ASSERT_TRUE(text == small_text || text == large_text)
            << "after kill " << kill << " (seed " << seed << "): " << text.size() << " bytes";

        // At most the one temporary file that was in flight; it is cleared for the next round.
        int temporaries = 0;
        for (const auto& entry : fs::directory_iterator(dir)) {
            std::string name = entry.path().filename().string();
            if (name == STATE_FILE_NAME)
                continue;
            EXPECT_TRUE(name.starts_with(std::string(STATE_FILE_NAME) + ".")) << name;
            ++temporaries;
            fs::remove(entry.path());
        }
        ASSERT_LE(temporaries, 1) << "after kill " << kill;
    }
}

} // namespace
} // namespace pellwick::window_state
