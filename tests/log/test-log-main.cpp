#include "common/log.h"
#include "tests/log/capture.h"
#include "tty_stub.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

// Read before any test runs: the value the process starts with.
static const int initial_thold = common_log_get_verbosity_thold();

TEST(VerbosityThreshold, StartsAtThreeAndStoresAnyValue) {
    EXPECT_EQ(initial_thold, 3);

    const int saved = common_log_get_verbosity_thold();
    for (int v : { 2, 0, -7, 5, 1000 }) {
        common_log_set_verbosity_thold(v);
        EXPECT_EQ(common_log_get_verbosity_thold(), v);
        EXPECT_EQ(common_log_verbosity_thold, v);
    }
    common_log_set_verbosity_thold(saved);
}

TEST(ProcessLogger, RacingFirstCallsShareOneLogger) {
    const int                 n_threads = 8;
    std::atomic<bool>         go{ false };
    std::vector<common_log *> seen(n_threads, nullptr);
    std::vector<std::thread>  callers;
    for (int i = 0; i < n_threads; i++) {
        callers.emplace_back([&, i] {
            while (!go) {
                std::this_thread::yield();
            }
            seen[i] = common_log_main();
        });
    }
    go = true;
    for (auto & c : callers) {
        c.join();
    }

    ASSERT_NE(seen[0], nullptr);
    for (common_log * log : seen) {
        EXPECT_EQ(log, seen[0]);
    }
    EXPECT_EQ(common_log_main(), seen[0]);
    EXPECT_EQ(tty_can_use_colors_calls.load(), 1);
    EXPECT_EQ(seen[0]->capacity(), 512u);
    for (const char * colour : common_log_colour_table) {
        EXPECT_STREQ(colour, "");
    }
}

TEST(ProcessLogger, AddWritesFormattedTextToStandardError) {
    common_log * log = common_log_main();
    fd_capture   err(2);
    common_log_add(log, GGML_LOG_LEVEL_WARN, "fit: %s %d MiB\n", "short by", 42);
    log->pause();
    EXPECT_EQ(err.finish(), "fit: short by 42 MiB\n");
    log->resume();
}
