// What the process logger writes to standard error while a function runs.
#pragma once

#include "common/log.h"

#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

inline std::string capture_log(const std::function<void()> & fn) {
    fflush(stderr);
    FILE * tmp   = tmpfile();
    int    saved = dup(2);
    dup2(fileno(tmp), 2);

    fn();
    // pausing drains the printer; resuming keeps the logger usable
    common_log_main()->pause();
    common_log_main()->resume();

    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    rewind(tmp);
    std::string text;
    char        buf[4096];
    size_t      n;
    while ((n = fread(buf, 1, sizeof(buf), tmp)) > 0) {
        text.append(buf, n);
    }
    fclose(tmp);
    return text;
}

inline bool has_line(const std::string & log, const std::string & line) {
    return log.find(line + "\n") != std::string::npos;
}
