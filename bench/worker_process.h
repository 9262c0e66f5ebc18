// A model-worker child process driven over its standard streams, with the
// time each request line was written and each event line arrived.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

struct timed_event {
    nlohmann::ordered_json ev;
    double                 t_ms = 0;  // when the line was read
};

using env_list = std::vector<std::pair<std::string, std::string>>;

class worker_process {
public:
    // Standard error of the worker goes to stderr_path (appended).
    worker_process(const std::string & exe, const std::vector<std::string> & args, const env_list & env,
                   const std::string & stderr_path);
    ~worker_process();

    worker_process(const worker_process &)             = delete;
    worker_process & operator=(const worker_process &) = delete;

    // Writes one request line; returns the time taken just before the write.
    double send(const nlohmann::ordered_json & request);

    // The next event line; throws std::runtime_error at end of output or after timeout_ms.
    timed_event next(double timeout_ms = 600000);

    // Skips events until one named `name`; an "error" event on the way throws.
    timed_event wait_for(const std::string & name, double timeout_ms = 600000);

    // Closes standard input (the worker then quits) and waits for the exit code.
    int finish(double timeout_ms = 60000);

    pid_t pid() const { return pid_; }

private:
    bool read_some(double timeout_ms);

    pid_t       pid_      = -1;
    int         to_child_ = -1;
    int         from_child_ = -1;
    std::string buffer_;
    double      buffer_t_ms_ = 0;
    int         exit_code_ = -1;
};

// Resident set of a process in bytes (VmRSS), 0 when it cannot be read.
unsigned long long process_rss_bytes(pid_t pid);

// A size field of /proc/<pid>/status in bytes (e.g. "RssAnon", "RssFile"), 0 when absent.
unsigned long long process_status_bytes(pid_t pid, const std::string & field);
