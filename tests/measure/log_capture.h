// Captures what the process logger writes to stderr or stdout, and sets the
// verbosity threshold for the duration of a test.
#pragma once

#include "common/log.h"

#include <cstdio>
#include <string>
#include <unistd.h>

class log_capture {
  public:
    explicit log_capture(FILE * stream = stderr) : stream(stream), fd(fileno(stream)) {
        common_log_main();  // the printer must exist before the stream is swapped
        fflush(stream);
        saved = dup(fd);
        tmp   = tmpfile();
        dup2(fileno(tmp), fd);
    }

    // Drains the logger and returns everything written since construction.
    std::string finish() {
        if (tmp == nullptr) {
            return text;
        }
        common_log_main()->pause();
        fflush(stream);
        dup2(saved, fd);
        close(saved);
        rewind(tmp);
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof(buf), tmp)) > 0) {
            text.append(buf, n);
        }
        fclose(tmp);
        tmp = nullptr;
        common_log_main()->resume();
        return text;
    }

    ~log_capture() { finish(); }

  private:
    FILE *      stream;
    int         fd;
    int         saved = -1;
    FILE *      tmp   = nullptr;
    std::string text;
};

class verbosity_guard {
  public:
    explicit verbosity_guard(int thold) : saved(common_log_get_verbosity_thold()) {
        common_log_set_verbosity_thold(thold);
    }
    ~verbosity_guard() { common_log_set_verbosity_thold(saved); }

  private:
    int saved;
};
