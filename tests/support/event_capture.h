// Points event_stream at a temporary file and hands back the lines written.
#pragma once

#include "tests/support/capture.h"
#include "worker/events.h"

#include <cstdio>
#include <string>
#include <vector>

class event_capture {
  public:
    event_capture() : saved_(event_stream), file_(std::tmpfile()) { event_stream = file_; }

    ~event_capture() {
        event_stream = saved_;
        std::fclose(file_);
    }

    event_capture(const event_capture &)             = delete;
    event_capture & operator=(const event_capture &) = delete;

    // Everything written so far, byte for byte.
    std::string text() const { return read_from_start(file_); }

    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        const std::string        all = text();
        size_t                   pos = 0;
        for (size_t nl; (nl = all.find('\n', pos)) != std::string::npos; pos = nl + 1) {
            out.push_back(all.substr(pos, nl - pos));
        }
        return out;
    }

  private:
    FILE * saved_;
    FILE * file_;
};
