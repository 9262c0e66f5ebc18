// Redirects a standard descriptor into a temporary file so tests can read
// what was written to it.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

// Everything in `file` from its start (leaves the position at the end).
inline std::string read_from_start(FILE * file) {
    std::string text;
    std::rewind(file);
    char   buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), file)) > 0) {
        text.append(buf, n);
    }
    std::fseek(file, 0, SEEK_END);
    return text;
}

// Collects everything written to `fd` into a temporary file.
class fd_capture {
  public:
    explicit fd_capture(int fd) : fd_(fd) {
        flush_streams();
        tmp_   = tmpfile();
        saved_ = dup(fd_);
        dup2(fileno(tmp_), fd_);
    }

    ~fd_capture() { finish(); }

    fd_capture(const fd_capture &)             = delete;
    fd_capture & operator=(const fd_capture &) = delete;

    // False once finish() has restored the descriptor.
    bool active() const { return tmp_ != nullptr; }

    // Restores the descriptor and answers what was written meanwhile.
    std::string finish() {
        if (!tmp_) {
            return text_;
        }
        flush_streams();
        dup2(saved_, fd_);
        close(saved_);
        text_ = read_from_start(tmp_);
        fclose(tmp_);
        tmp_ = nullptr;
        return text_;
    }

  private:
    static void flush_streams() {
        fflush(stdout);
        fflush(stderr);
    }

    int         fd_;
    int         saved_ = -1;
    FILE *      tmp_   = nullptr;
    std::string text_;
};
