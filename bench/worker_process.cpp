/*
 * Runs a child program connected by two pipes. Requests go to its stdin as one JSON line each, and
 * newline-separated JSON events come back on its stdout while its stderr is appended to a file.
 * next buffers partial reads until a whole line is available, and stamps each event with the
 * arrival time of the chunk that completed it. wait_for skips events until the named one arrives
 * and throws on "error". finish and the destructor close stdin and reap the child; the destructor
 * kills it if it has not exited after 20 s.
 */
#include "worker_process.h"

#include "clock.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

namespace {

[[noreturn]] void exec_child(const std::string & exe, const std::vector<std::string> & args, const env_list & env,
                             int in_fd, int out_fd, const std::string & stderr_path) {
    // The pipe ends become stdin and stdout; dup2 clears close-on-exec on the copies, so only
    // these survive execv.
    dup2(in_fd, 0);
    dup2(out_fd, 1);
    const int err_fd = open(stderr_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    // If the log cannot be opened, the child keeps the parent's stderr.
    if (err_fd >= 0) {
        dup2(err_fd, 2);
    }
    for (const auto & kv : env) {
        // Overwrite is set, so these values replace inherited ones.
        setenv(kv.first.c_str(), kv.second.c_str(), 1);
    }
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(exe.c_str()));
    for (const auto & a : args) {
        argv.push_back(const_cast<char *>(a.c_str()));
    }
    argv.push_back(nullptr);
    // the close-on-exec pipe ends of the parent go away here
    execv(exe.c_str(), argv.data());
    // Reached only when execv fails; _exit skips the parent's exit handlers and stdio buffers
    // copied by fork.
    _exit(127);
}

// Polls every 2 ms. The code is the exit status, or 128 plus the signal number, e.g. 137 after
// SIGKILL. Returns false on timeout or when waitpid fails.
bool wait_child(pid_t pid, double timeout_ms, int & code) {
    const double deadline = now_ms() + timeout_ms;
    while (true) {
        int status = 0;
        const pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return true;
        }
        if (r < 0 || now_ms() > deadline) {
            return false;
        }
        usleep(2000);
    }
}

}  // namespace

worker_process::worker_process(const std::string & exe, const std::vector<std::string> & args, const env_list & env,
                               const std::string & stderr_path) {
    int in_pipe[2];
    int out_pipe[2];
    // Close-on-exec keeps the child from inheriting the parent's write end of its own stdin, which
    // would otherwise stop it from ever seeing end of input.
    if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    pid_ = fork();
    if (pid_ < 0) {
        throw std::runtime_error("fork failed");
    }
    if (pid_ == 0) {
        exec_child(exe, args, env, in_pipe[0], out_pipe[1], stderr_path);
    }
    // The parent drops the child's ends, so that reads on from_child_ see end of file once the
    // child exits.
    close(in_pipe[0]);
    close(out_pipe[1]);
    to_child_   = in_pipe[1];
    from_child_ = out_pipe[0];
}

worker_process::~worker_process() {
    // Closing stdin first lets the child end on its own before it is waited for.
    if (to_child_ >= 0) {
        close(to_child_);
        to_child_ = -1;
    }
    // exit_code_ stays negative until finish has reaped the child.
    if (pid_ > 0 && exit_code_ < 0) {
        int code = 0;
        if (!wait_child(pid_, 20000, code)) {
            // After 20 s without exit, the child is killed and given up to 5 s more to be reaped.
            kill(pid_, SIGKILL);
            wait_child(pid_, 5000, code);
        }
    }
    if (from_child_ >= 0) {
        close(from_child_);
    }
}

double worker_process::send(const nlohmann::ordered_json & request) {
    const std::string line = request.dump() + "\n";
    // The returned time is taken before the first write and is the start point for the caller's
    // timings.
    const double t = now_ms();
    size_t done = 0;
    while (done < line.size()) {
        const ssize_t n = write(to_child_, line.data() + done, line.size() - done);
        // Interrupted writes are retried, and partial writes resume at done.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            throw std::runtime_error("the worker's input is closed");
        }
        done += (size_t) n;
    }
    return t;
}

bool worker_process::read_some(double timeout_ms) {
    pollfd p{from_child_, POLLIN, 0};
    // The timeout is truncated to whole milliseconds.
    const int r = poll(&p, 1, (int) timeout_ms);
    if (r <= 0) {
        return false;
    }
    char chunk[65536];
    const ssize_t n = read(from_child_, chunk, sizeof(chunk));
    // End of file or a read error returns false, the same as a timeout, so next then throws.
    if (n <= 0) {
        return false;
    }
    // Every event in this chunk shares this one arrival time.
    buffer_t_ms_ = now_ms();
    buffer_.append(chunk, (size_t) n);
    return true;
}

timed_event worker_process::next(double timeout_ms) {
    // A single deadline covers all the reads needed for one line.
    const double deadline = now_ms() + timeout_ms;
    size_t eol;
    while ((eol = buffer_.find('\n')) == std::string::npos) {
        const double left = deadline - now_ms();
        if (left <= 0 || !read_some(left)) {
            throw std::runtime_error("no event from the worker (ended or timed out)");
        }
    }
    timed_event e;
    e.t_ms = buffer_t_ms_;
    // Parsing without exceptions turns malformed text into a value that fails the is_object check
    // below.
    e.ev   = nlohmann::ordered_json::parse(buffer_.substr(0, eol), nullptr, false);
    buffer_.erase(0, eol + 1);
    if (!e.ev.is_object()) {
        throw std::runtime_error("the worker wrote a line that is not an event");
    }
    return e;
}

timed_event worker_process::wait_for(const std::string & name, double timeout_ms) {
    const double deadline = now_ms() + timeout_ms;
    while (true) {
        timed_event e = next(deadline - now_ms());
        // Events without an "ev" field read as "" and are skipped.
        const std::string ev = e.ev.value("ev", "");
        if (ev == name) {
            return e;
        }
        if (ev == "error") {
            throw std::runtime_error("worker error: " + e.ev.dump());
        }
    }
}

int worker_process::finish(double timeout_ms) {
    if (to_child_ >= 0) {
        close(to_child_);
        to_child_ = -1;
    }
    int code = -1;
    // Reaps at most once. On timeout it returns -1 and leaves exit_code_ unset, so the destructor
    // waits again.
    if (exit_code_ < 0 && wait_child(pid_, timeout_ms, code)) {
        exit_code_ = code;
    }
    return exit_code_;
}

// Lines of /proc/PID/status read like "VmRSS:  2048 kB"; the kB value is scaled to bytes, e.g.
// 2048 gives 2097152.
unsigned long long process_status_bytes(pid_t pid, const std::string & field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    while (in >> key) {
        if (key == field + ":") {
            unsigned long long kib = 0;
            in >> kib;
            return kib * 1024;
        }
        // Discards the rest of the line, so the next read gets the first word of the following
        // line.
        std::getline(in, key);
    }
    // Returns 0 when the field is absent or the file cannot be read, as after the process has
    // gone.
    return 0;
}

unsigned long long process_rss_bytes(pid_t pid) {
    return process_status_bytes(pid, "VmRSS");
}
