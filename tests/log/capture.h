// Redirects a standard descriptor so tests can read what the printer wrote.
#pragma once

#include "tests/support/capture.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>

// Points `fd` at a pipe that nobody reads until drain() starts, so writers
// block once the pipe is full.
class pipe_capture {
  public:
    explicit pipe_capture(int fd) : fd_(fd) {
        fflush(stdout);
        fflush(stderr);
        if (pipe(pipe_) != 0) {
            pipe_[0] = pipe_[1] = -1;
            return;
        }
        saved_ = dup(fd_);
        dup2(pipe_[1], fd_);
    }

    ~pipe_capture() { finish(); }

    bool ok() const { return pipe_[0] >= 0; }

    // Bytes written into the pipe and not read yet.
    size_t unread() const {
        int n = 0;
        return pipe_[0] >= 0 && ioctl(pipe_[0], FIONREAD, &n) == 0 ? (size_t) n : 0;
    }

    void drain() {
        if (reader_.joinable() || pipe_[0] < 0) {
            return;
        }
        reader_ = std::thread([this] {
            char    buf[65536];
            ssize_t n;
            while ((n = read(pipe_[0], buf, sizeof(buf))) > 0) {
                text_.append(buf, (size_t) n);
            }
        });
    }

    // Restores the descriptor; returns once every writer has let go of the pipe.
    std::string finish() {
        if (pipe_[0] < 0) {
            return text_;
        }
        drain();
        dup2(saved_, fd_);
        close(saved_);
        close(pipe_[1]);
        reader_.join();
        close(pipe_[0]);
        pipe_[0] = pipe_[1] = -1;
        return text_;
    }

  private:
    int         fd_;
    int         saved_   = -1;
    int         pipe_[2] = { -1, -1 };
    std::thread reader_;
    std::string text_;
};
