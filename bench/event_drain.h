// A pipe whose far end a child process reads and discards, as a host reads
// a worker's events: lets the direct loop pay what streaming costs.
#pragma once

#include <sys/types.h>

class event_drain {
public:
    event_drain();
    ~event_drain();
    event_drain(const event_drain &)             = delete;
    event_drain & operator=(const event_drain &) = delete;

    int fd() const { return write_fd_; }

private:
    int   write_fd_ = -1;
    pid_t child_    = -1;
};
