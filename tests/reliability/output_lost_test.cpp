#include "worker/events.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <unistd.h>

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
