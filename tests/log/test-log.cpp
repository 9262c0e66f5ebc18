#include "common/log.h"
#include "tests/log/capture.h"
#include "tests/log/thread_start.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cwchar>
#include <functional>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

void add(common_log & log, ggml_log_level level, const char * fmt, ...) COMMON_LOG_PRINTF(3, 4);

void add(common_log & log, ggml_log_level level, const char * fmt, ...) {
    va_list args;
    va_start(args, fmt);
    log.add(level, fmt, args);
    va_end(args);
}

// Polls `flag` for up to `limit`.
bool becomes_true(const std::atomic<bool> & flag, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!flag && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(1ms);
    }
    return flag;
}


}  // namespace

TEST(Logger, WritesTextExactlyWithoutAddingAnything) {
    struct text_case {
        const char * text;
        std::string  expected;
    };
    const text_case cases[] = {
        { "no newline", "no newline" },
        { "one\n", "one\n" },
        { "two\n\n", "two\n\n" },
        { "\n", "\n" },
        { "", "" },
        { "in\nside", "in\nside" },
    };
    const ggml_log_level levels[] = { GGML_LOG_LEVEL_INFO, GGML_LOG_LEVEL_WARN, GGML_LOG_LEVEL_ERROR,
                                      GGML_LOG_LEVEL_CONT };
    verbosity_guard thold(0);  // the printer gates only debug entries
    for (ggml_log_level level : levels) {
        for (const text_case & c : cases) {
            fd_capture err(2);
            common_log log(8);
            add(log, level, "%s", c.text);
            log.pause();  // the entry queued just before pause still comes out
            EXPECT_EQ(err.finish(), c.expected) << "level " << level << " text '" << c.text << "'";
        }
    }
}

TEST(Logger, TextStopsAtEmbeddedNul) {
    fd_capture err(2);
    common_log log(8);
    add(log, GGML_LOG_LEVEL_INFO, "ab%cde\n", '\0');
    log.pause();
    EXPECT_EQ(err.finish(), "ab");
}

TEST(Logger, LevelNoneGoesToStandardOutput) {
    fd_capture out(1);
    fd_capture err(2);
    common_log log(8);
    add(log, GGML_LOG_LEVEL_NONE, "to stdout %d\n", 1);
    add(log, GGML_LOG_LEVEL_WARN, "to stderr %d\n", 2);
    log.pause();
    EXPECT_EQ(err.finish(), "to stderr 2\n");
    EXPECT_EQ(out.finish(), "to stdout 1\n");
}

TEST(Logger, DebugEntriesNeedThresholdFive) {
    const struct {
        int  thold;
        bool printed;
    } cases[] = { { -1, false }, { 0, false }, { 4, false }, { 5, true }, { 6, true } };
    for (const auto & c : cases) {
        verbosity_guard thold(c.thold);
        fd_capture  err(2);
        {
            common_log log(8);
            add(log, GGML_LOG_LEVEL_DEBUG, "debug\n");
            add(log, GGML_LOG_LEVEL_INFO, "info\n");
        }
        EXPECT_EQ(err.finish(), c.printed ? "debug\ninfo\n" : "info\n") << "threshold " << c.thold;
    }
}

TEST(Logger, SlotBufferGrowsToTextAndIsReused) {
    const std::string long_text(256, 'a');
    const std::string fits_text(255, 'b');

    fd_capture err(2);
    common_log log(2);  // two slots: messages alternate between slot 0 and slot 1
    EXPECT_EQ(log.buffer_size(0), 256u);

    add(log, GGML_LOG_LEVEL_INFO, "%s", long_text.c_str());  // slot 0
    EXPECT_EQ(log.buffer_size(0), 257u);
    add(log, GGML_LOG_LEVEL_INFO, "%s", fits_text.c_str());  // slot 1
    EXPECT_EQ(log.buffer_size(1), 256u);
    add(log, GGML_LOG_LEVEL_INFO, "|short|");  // slot 0 again
    EXPECT_EQ(log.buffer_size(0), 257u);
    log.pause();

    EXPECT_EQ(err.finish(), long_text + fits_text + "|short|");
}

TEST(Logger, FailedFormatLeavesEmptyTextAndLoggerUsable) {
    // A character that the C locale cannot encode makes vsnprintf fail after
    // it has written part of the text.
    const wchar_t unencodable[] = { 0x20AC, 0 };
    fd_capture    err(2);
    common_log    log(2);
    add(log, GGML_LOG_LEVEL_INFO, "partial %ls\n", unencodable);
    add(log, GGML_LOG_LEVEL_INFO, "next\n");
    add(log, GGML_LOG_LEVEL_INFO, "x%ls", unencodable);  // back in the first slot
    log.pause();
    EXPECT_EQ(err.finish(), "next\n");
}

TEST(Logger, ManyProducersKeepOrderAndLoseNothing) {
    const int n_threads = 4;
    const int n_msgs    = 3000;

    fd_capture err(2);
    {
        common_log               log(512);
        std::vector<std::thread> producers;
        for (int t = 0; t < n_threads; t++) {
            producers.emplace_back([&log, t] {
                for (int i = 0; i < n_msgs; i++) {
                    add(log, GGML_LOG_LEVEL_INFO, "%d %d\n", t, i);
                }
            });
        }
        for (auto & p : producers) {
            p.join();
        }
    }
    std::istringstream lines(err.finish());

    std::vector<int> next(n_threads, 0);
    int              t;
    int              i;
    int              total = 0;
    while (lines >> t >> i) {
        ASSERT_TRUE(t >= 0 && t < n_threads);
        ASSERT_EQ(i, next[t]) << "thread " << t;
        next[t]++;
        total++;
    }
    EXPECT_EQ(total, n_threads * n_msgs);
}

TEST(Logger, ProducerWaitsOnFullRingUntilPrinterFreesRoom) {
    pipe_capture err(2);
    ASSERT_TRUE(err.ok());
    common_log log(512);

    // The first entry is larger than the pipe, so the printer is stuck in
    // its first batch and head stays at 0 until the pipe is drained.
    const std::string big(1 << 20, 'x');
    add(log, GGML_LOG_LEVEL_INFO, "%s\n", big.c_str());
    for (int i = 1; i < 511; i++) {
        add(log, GGML_LOG_LEVEL_INFO, "%d\n", i);
    }

    std::atomic<bool> added{ false };
    std::thread       producer([&] {
        add(log, GGML_LOG_LEVEL_INFO, "%d\n", 511);
        added = true;
    });
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(added) << "a 512th entry was accepted with 511 waiting";

    err.drain();
    EXPECT_TRUE(becomes_true(added, 10s));
    producer.join();
    log.pause();
    EXPECT_EQ(log.capacity(), 512u);

    std::string expected = big + "\n";
    for (int i = 1; i <= 511; i++) {
        expected += std::to_string(i) + "\n";
    }
    EXPECT_TRUE(err.finish() == expected) << "entries lost or reordered";
}

TEST(Logger, PausedLoggerDropsMessagesUnformatted) {
    fd_capture err(2);
    common_log log(8);

    log.pause();
    log.pause();  // already paused: nothing to do
    // The end marker took slot 0, so the next message would go to slot 1.
    const std::string long_text(1000, 'z');
    add(log, GGML_LOG_LEVEL_ERROR, "%s", long_text.c_str());
    EXPECT_EQ(log.buffer_size(1), 256u);

    log.resume();
    log.resume();  // already running: no second printer
    add(log, GGML_LOG_LEVEL_INFO, "after\n");
    log.pause();
    EXPECT_EQ(err.finish(), "after\n");
}

TEST(Logger, PauseOnFullRingKeepsQueuedEntry) {
    // With two slots one waiting entry fills the ring. Pause right after it
    // usually runs before the printer looks at the ring; the end marker must
    // not make that ring read as empty (which loses the entry and hangs pause).
    for (int i = 0; i < 200; i++) {
        fd_capture err(2);
        common_log log(2);
        add(log, GGML_LOG_LEVEL_INFO, "m%d\n", i);
        log.pause();
        ASSERT_EQ(err.finish(), "m" + std::to_string(i) + "\n");
    }
}

// With the printer's output on an unread pipe: a 1 MiB entry that the
// printer is stuck writing, then "a" and "b", which fill a ring of four (three
// slots wait). Returns the big entry's text.
std::string stall_printer_on_full_ring(common_log & log) {
    const std::string big(1 << 20, 'x');
    add(log, GGML_LOG_LEVEL_INFO, "%s\n", big.c_str());
    add(log, GGML_LOG_LEVEL_INFO, "a\n");
    add(log, GGML_LOG_LEVEL_INFO, "b\n");
    return big;
}

TEST(Logger, PauseWakesProducerBlockedOnFullRing) {
    pipe_capture err(2);
    ASSERT_TRUE(err.ok());
    common_log log(4);
    const std::string big = stall_printer_on_full_ring(log);

    std::atomic<bool> dropped_returned{ false };
    std::thread       producer([&] {
        add(log, GGML_LOG_LEVEL_INFO, "dropped\n");
        dropped_returned = true;
    });
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(dropped_returned);

    std::atomic<bool> paused{ false };
    std::thread       pauser([&] {
        log.pause();
        paused = true;
    });
    // The producer gives up while the printer is still stuck.
    EXPECT_TRUE(becomes_true(dropped_returned, 10s));
    EXPECT_FALSE(paused);

    err.drain();
    EXPECT_TRUE(becomes_true(paused, 10s));
    producer.join();
    pauser.join();

    log.resume();
    add(log, GGML_LOG_LEVEL_INFO, "resumed\n");
    log.pause();
    EXPECT_TRUE(err.finish() == big + "\na\nb\nresumed\n") << "entries lost around pause";
}

TEST(Logger, ResumeDuringPauseOnFullRingWaitsForThePrinterToEnd) {
    pipe_capture err(2);
    ASSERT_TRUE(err.ok());
    common_log log(4);
    const std::string big = stall_printer_on_full_ring(log);

    std::atomic<bool> dropped{ false };
    std::thread       producer([&] {
        add(log, GGML_LOG_LEVEL_INFO, "dropped\n");
        dropped = true;
    });
    std::atomic<bool> paused{ false };
    std::thread       pauser([&] {
        log.pause();
        paused = true;
    });
    // The blocked producer gives up only once pause has stopped accepting,
    // so from here on pause waits for room for its end marker.
    ASSERT_TRUE(becomes_true(dropped, 10s));
    producer.join();

    std::atomic<bool> resumed{ false };
    std::thread       resumer([&] {
        log.resume();
        resumed = true;
    });
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(paused);
    EXPECT_FALSE(resumed) << "a new printer started while the old one was still attached";

    err.drain();
    EXPECT_TRUE(becomes_true(resumed, 10s));
    pauser.join();
    resumer.join();
    EXPECT_TRUE(paused);

    add(log, GGML_LOG_LEVEL_INFO, "after\n");
    log.pause();
    EXPECT_TRUE(err.finish() == big + "\na\nb\nafter\n") << "entries lost, doubled or reordered around pause";
}

TEST(Logger, DebugGateIsJudgedWhenTheEntryIsPrinted) {
    const struct {
        int  thold_when_added;
        int  thold_when_printed;
        bool printed;
    } cases[] = { { 5, 2, false }, { 2, 5, true } };
    const std::string big(1 << 20, 'x');
    for (const auto & c : cases) {
        verbosity_guard thold(c.thold_when_added);
        pipe_capture err(2);
        ASSERT_TRUE(err.ok());
        common_log log(8);

        // Hold the printer in a batch of its own, so the debug entry is printed later.
        add(log, GGML_LOG_LEVEL_INFO, "%s\n", big.c_str());
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (err.unread() == 0 && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(1ms);
        }
        ASSERT_GT(err.unread(), 0u) << "the printer never started on its first entry";
        add(log, GGML_LOG_LEVEL_DEBUG, "debug\n");
        common_log_set_verbosity_thold(c.thold_when_printed);
        add(log, GGML_LOG_LEVEL_INFO, "info\n");  // its lock orders the change before the next batch
        err.drain();
        log.pause();
        EXPECT_TRUE(err.finish() == big + "\n" + (c.printed ? "debug\n" : "") + "info\n")
            << "added at " << c.thold_when_added << ", printed at " << c.thold_when_printed;
    }
}

TEST(Logger, PrinterThatFailsToStartLeavesLoggerPausedAndUsable) {
    const auto expect_start_failure = [](const std::function<void()> & fn) {
        try {
            fn();
            ADD_FAILURE() << "no error although no thread could start";
        } catch (const std::system_error & e) {
            EXPECT_EQ(std::string(e.what()).rfind("thread constructor failed", 0), 0u) << e.what();
        }
    };
    {
        failing_thread_starts failing;
        expect_start_failure([] { common_log log(8); });
    }

    fd_capture err(2);
    common_log log(8);
    log.pause();
    {
        failing_thread_starts failing;
        expect_start_failure([&] { log.resume(); });
    }
    add(log, GGML_LOG_LEVEL_INFO, "dropped\n");  // still paused
    log.resume();
    add(log, GGML_LOG_LEVEL_INFO, "after\n");
    log.pause();
    EXPECT_EQ(err.finish(), "after\n");
}
