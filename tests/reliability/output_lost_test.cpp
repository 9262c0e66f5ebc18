#include "worker/events.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

using json = nlohmann::ordered_json;

namespace {

int g_calls = 0;

// Writes an event of its own, as a handler that reports through the event
// writer would: must neither deadlock nor call the handler again.
void count_and_write(void *) {
    ++g_calls;
    write_event(json{ { "ev", "error" } });
}

json tok() {
    return json{ { "ev", "tok" }, { "t", "x" } };
}

}  // namespace

TEST(OutputLost, HandlerRunsOnceWhenTheReaderIsGoneAndLaterEventsAreDropped) {
    signal(SIGPIPE, SIG_IGN);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    FILE * saved = event_stream;
    event_stream = fdopen(fds[1], "w");
    g_calls      = 0;
    set_event_output_lost_handler(count_and_write, nullptr);

    write_event(tok());
    EXPECT_FALSE(event_output_lost());
    char buf[64];
    EXPECT_EQ(read(fds[0], buf, sizeof(buf)), 21);  // the whole line
    EXPECT_EQ(g_calls, 0);

    close(fds[0]);
    for (int i = 0; i < 3; ++i) {
        write_event(tok());
    }
    EXPECT_EQ(g_calls, 1);
    EXPECT_TRUE(event_output_lost());

    set_event_output_lost_handler(nullptr, nullptr);
    std::fclose(event_stream);
    event_stream = saved;
}

TEST(OutputLost, NoStreamAtAllCountsAsLost) {
    FILE * saved = event_stream;
    event_stream = nullptr;
    g_calls      = 0;
    set_event_output_lost_handler(count_and_write, nullptr);
    write_event(tok());
    write_event(tok());
    EXPECT_EQ(g_calls, 1);
    EXPECT_TRUE(event_output_lost());
    set_event_output_lost_handler(nullptr, nullptr);
    event_stream = saved;
}

namespace {

// A small non-blocking pipe as the event stream, as some hosts hand it over.
struct nonblocking_events {
    int    fds[2] = { -1, -1 };
    FILE * saved  = event_stream;

    nonblocking_events() {
        signal(SIGPIPE, SIG_IGN);
        if (pipe(fds) != 0) {
            return;
        }
        fcntl(fds[1], F_SETPIPE_SZ, 4096);
        fcntl(fds[1], F_SETFL, fcntl(fds[1], F_GETFL) | O_NONBLOCK);
        event_stream = fdopen(fds[1], "w");
        g_calls      = 0;
        set_event_output_lost_handler(count_and_write, nullptr);
    }

    ~nonblocking_events() {
        set_event_output_lost_handler(nullptr, nullptr);
        if (event_stream != saved) {
            std::fclose(event_stream);
        }
        event_stream = saved;
        if (fds[0] >= 0) {
            close(fds[0]);
        }
    }
};

const int n_events = 1000;  // about five times what the pipe holds

// Writes the events on a thread of its own.
struct event_writer {
    std::atomic<bool> done{ false };
    std::thread       thread{ [this] {
        for (int i = 0; i < n_events; ++i) {
            write_event(tok());
        }
        done = true;
    } };

    // A writer stuck for good cannot be recovered; end the run at once
    // rather than by the test timeout.
    void join() {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!done && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (!done) {
            std::fprintf(stderr, "the event writer is stuck\n");
            std::abort();
        }
        thread.join();
    }
};

}  // namespace

TEST(OutputLost, AFullStreamIsWaitedOnAndEveryLineArrivesOnce) {
    nonblocking_events events;
    ASSERT_NE(event_stream, nullptr);
    fcntl(events.fds[0], F_SETFL, fcntl(events.fds[0], F_GETFL) | O_NONBLOCK);
    event_writer writer;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the host is slow to read
    EXPECT_FALSE(writer.done);

    // read until the writer is done and the pipe is empty
    std::string text;
    char        buf[4096];
    for (;;) {
        const bool    finished = writer.done;
        const ssize_t n        = read(events.fds[0], buf, sizeof(buf));
        if (n > 0) {
            text.append(buf, (size_t) n);
        } else if (finished) {
            break;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    writer.join();
    EXPECT_EQ(g_calls, 0);
    EXPECT_FALSE(event_output_lost());
    std::string expected;
    for (int i = 0; i < n_events; ++i) {
        expected += tok().dump() + "\n";
    }
    EXPECT_TRUE(text == expected) << "lines lost, doubled or torn";
}

TEST(OutputLost, ReaderGoneWhileTheWriterWaitsCountsAsLost) {
    nonblocking_events events;
    ASSERT_NE(event_stream, nullptr);
    event_writer writer;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(writer.done);
    close(events.fds[0]);
    events.fds[0] = -1;
    writer.join();  // the waiting writer wakes up rather than waiting for ever
    EXPECT_EQ(g_calls, 1);
    EXPECT_TRUE(event_output_lost());
}
