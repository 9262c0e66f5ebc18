/*
 * Creates a pipe and forks a child that reads and discards whatever arrives until the write end
 * closes. The parent keeps only the write end. The destructor closes it, which ends the child's
 * read loop, and then reaps the child.
 */
#include "event_drain.h"

#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

event_drain::event_drain() {
    int p[2];
    // O_CLOEXEC keeps both ends from leaking into programs started later with exec.
    if (pipe2(p, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    child_ = fork();
    if (child_ < 0) {
        throw std::runtime_error("fork failed");
    }
    if (child_ == 0) {
        close(p[1]);
        // waits and reads like the benchmark's own reader of worker events
        char buf[65536];
        pollfd f{ p[0], POLLIN, 0 };
        while (poll(&f, 1, -1) >= 0 && read(p[0], buf, sizeof(buf)) > 0) {
        }
        _exit(0);
    }
    close(p[0]);
    write_fd_ = p[1];
}

event_drain::~event_drain() {
    close(write_fd_);
    int status = 0;
    waitpid(child_, &status, 0);
}
