/*
 * Tests the process-wide logger: the verbosity threshold, a single instance from common_log_main
 * even with racing first callers, formatted text on standard error, a drain that waits until
 * everything queued is written, and recovery after a failed first creation. All but the last share
 * one logger, so each test that pauses it resumes it afterwards.
 */
#include "common/log.h"
#include "tests/log/capture.h"
#include "tests/log/thread_start.h"
#include "tty_stub.h"

#include <gtest/gtest.h>

#if defined(__SANITIZE_THREAD__)
#    define UNDER_THREAD_SANITIZER 1
#elif defined(__has_feature)
#    if __has_feature(thread_sanitizer)
#        define UNDER_THREAD_SANITIZER 1
#    endif
#endif

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

// Read before any test runs: the value the process starts with.
static const int initial_thold = common_log_get_verbosity_thold();

TEST(VerbosityThreshold, StartsAtThreeAndStoresAnyValue) {
    EXPECT_EQ(initial_thold, 3);

    const int saved = common_log_get_verbosity_thold();
    for (int v : { 2, 0, -7, 5, 1000 }) {
        // Any int is stored unclamped, and the exported variable always mirrors the getter.
        common_log_set_verbosity_thold(v);
        EXPECT_EQ(common_log_get_verbosity_thold(), v);
        EXPECT_EQ(common_log_verbosity_thold, v);
    }
    // Restoring the saved value keeps later tests at the starting threshold.
    common_log_set_verbosity_thold(saved);
}

TEST(ProcessLogger, RacingFirstCallsShareOneLogger) {
    const int                 n_threads = 8;
    std::atomic<bool>         go{ false };
    std::vector<common_log *> seen(n_threads, nullptr);
    std::vector<std::thread>  callers;
    for (int i = 0; i < n_threads; i++) {
        callers.emplace_back([&, i] {
            // Every thread spins on go, so all eight reach their first common_log_main call at
            // nearly the same moment.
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
    // A single counted call shows that creation ran once despite the race.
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
    // The shared logger must run again for the tests that follow.
    log->resume();
}

TEST(ProcessLogger, DrainReturnsOnlyOnceEverythingQueuedIsWritten) {
    using namespace std::chrono_literals;
    common_log * log = common_log_main();
    pipe_capture err(2);
    ASSERT_TRUE(err.ok());

    // The first entry outgrows the pipe, so the printer stalls until a reader
    // comes, and the rest waits in the ring meanwhile.
    const std::string big(1 << 20, 'x');
    std::string       expected = big + "\n";
    // The 1 MiB entry is larger than the pipe, so the printer blocks on it until the late reader
    // starts 200 ms later. The drain must wait through that stall and the 100 lines behind it.
    common_log_add(log, GGML_LOG_LEVEL_WARN, "%s\n", big.c_str());
    for (int i = 0; i < 100; i++) {
        common_log_add(log, GGML_LOG_LEVEL_ERROR, "line %d\n", i);
        expected += "line " + std::to_string(i) + "\n";
    }
    std::thread late_reader([&] {
        std::this_thread::sleep_for(200ms);
        err.drain();
    });
    common_log_main_drain();
    late_reader.join();
    // standard error goes back now: whatever the printer wrote after the
    // drain returned would miss the pipe
    const std::string text = err.finish();
    log->resume();
    EXPECT_TRUE(text == expected) << "drain returned with entries still unwritten";
}

// The process-wide logger can be created only once per process, so the
// failing first creation runs in a fresh child process.
TEST(ProcessLoggerDeathTest, FirstCreationFailsWhenNoThreadStartsAndALaterCallWorks) {
#if defined(UNDER_THREAD_SANITIZER)
    // ThreadSanitizer's once-only interception hangs when the first try throws
    GTEST_SKIP() << "std::call_once retried after an exception hangs under ThreadSanitizer";
#endif
    // The threadsafe style re-runs the test binary for the child, so the child begins with no
    // process logger created yet.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto child = [] {
        {
            failing_thread_starts failing;
            try {
                // While thread starts fail, creation must throw a system_error with this message
                // prefix. Returning normally or another message exits with code 1.
                common_log_main();
                std::fprintf(stderr, "created without a printer thread\n");
                std::_Exit(1);
            } catch (const std::system_error & e) {
                if (std::string(e.what()).rfind("thread constructor failed", 0) != 0) {
                    std::fprintf(stderr, "unexpected text: %s\n", e.what());
                    std::_Exit(1);
                }
            }
        }
        // The guard has restored thread creation, so this call must succeed, showing the failed
        // first try did not stick.
        common_log * log = common_log_main();
        common_log_add(log, GGML_LOG_LEVEL_WARN, "second call: logged\n");
        common_log_main_drain();
        std::_Exit(0);
    };
    // The child must exit with code 0 and its standard error must match the logged line.
    EXPECT_EXIT(child(), testing::ExitedWithCode(0), "second call: logged");
}
