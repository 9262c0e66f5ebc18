// Captures what the process logger writes to stderr or stdout, and sets the
// verbosity threshold for the duration of a test.
#pragma once

#include "common/log.h"
#include "tests/support/capture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>

class log_capture {
  public:
    explicit log_capture(FILE * stream = stderr) : capture(drained_then_fd(stream)) {}

    // Drains the logger and returns everything written since construction.
    std::string finish() {
        if (!capture.active()) {
            return capture.finish();
        }
        common_log_main()->pause();
        const std::string text = capture.finish();
        common_log_main()->resume();  // keeps the logger usable
        return text;
    }

    ~log_capture() { finish(); }

  private:
    // The printer must exist before the stream is swapped, and lines queued
    // earlier (by another test) must be out before, not land in this capture.
    static int drained_then_fd(FILE * stream) {
        common_log_main()->pause();
        common_log_main()->resume();
        return fileno(stream);
    }

    fd_capture capture;
};

// What the process logger writes to standard error while `fn` runs.
inline std::string capture_log(const std::function<void()> & fn) {
    log_capture capture;
    fn();
    return capture.finish();
}

inline bool has_line(const std::string & log, const std::string & line) {
    return log.find(line + "\n") != std::string::npos;
}

// Expects every one of `lines` to stand in `log` as a whole line.
template <size_t N> void expect_lines(const std::string & log, const char * const (&lines)[N]) {
    for (const char * line : lines) {
        EXPECT_TRUE(has_line(log, line)) << line << "\n--- log:\n" << log;
    }
}

class verbosity_guard {
  public:
    explicit verbosity_guard(int thold) : saved(common_log_get_verbosity_thold()) {
        common_log_set_verbosity_thold(thold);
    }
    ~verbosity_guard() { common_log_set_verbosity_thold(saved); }

  private:
    int saved;
};
