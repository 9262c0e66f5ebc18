/*
 * Checks that report_load_progress writes a progress event only when the percentage enters a new
 * band of five, and that it returns false once quit is requested.
 */
#include "tests/support/event_capture.h"

#include "worker/load.h"

#include <gtest/gtest.h>

TEST(ReportLoadProgress, OneEventPerBandOfFiveAndAbortOnQuit) {
    event_capture       cap;
    request_queue_state state;
    // The last reported value is global and outlives earlier calls, so it is reset first.
    g_last_progress = -1;

    // Traced: 0.0, 0.03 and 0.049 emit nothing. 0.05 reports 5 and 0.12 reports 12. 0.14 is still
    // within five of 12 and is skipped. 0.15 reports 15, and the repeated 1.0 reports 100 only
    // once.
    for (float p : { 0.0f, 0.03f, 0.049f, 0.05f, 0.12f, 0.14f, 0.15f, 1.0f, 1.0f }) {
        EXPECT_TRUE(report_load_progress(p, &state)) << p;
    }
    EXPECT_EQ(cap.lines(), (std::vector<std::string>{
                               R"({"ev":"progress","p":5})",
                               R"({"ev":"progress","p":12})",
                               R"({"ev":"progress","p":15})",
                               R"({"ev":"progress","p":100})",
                           }));

    // the call that aborts still reports its new band first
    g_last_progress = 40;
    state.quit_requested.store(true);
    EXPECT_FALSE(report_load_progress(0.5f, &state));
    EXPECT_EQ(cap.lines().back(), R"({"ev":"progress","p":50})");
    // 0.51 stays in the band of 50, so nothing new is written, yet the call still returns false.
    EXPECT_FALSE(report_load_progress(0.51f, &state));
    EXPECT_EQ(cap.lines().size(), 5u);
}
