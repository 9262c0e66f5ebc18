#include "worker/events.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

FILE *     event_stream = nullptr;
std::mutex & g_output_mutex = *new std::mutex;

namespace {

// Guarded by g_output_mutex.
event_output_lost_handler g_lost_handler = nullptr;
void *                    g_lost_data    = nullptr;
bool                      g_output_lost  = false;

}  // namespace

void set_event_output_lost_handler(event_output_lost_handler handler, void * data) {
    std::lock_guard<std::mutex> lock(g_output_mutex);
    g_lost_handler = handler;
    g_lost_data    = data;
    g_output_lost  = false;
}

bool event_output_lost() {
    std::lock_guard<std::mutex> lock(g_output_mutex);
    return g_output_lost;
}

// Waits until `fd` takes more bytes; false when waiting itself failed.
static bool wait_writable(int fd) {
    pollfd p{ fd, POLLOUT, 0 };
    while (poll(&p, 1, -1) < 0) {
        if (errno != EINTR) {
            return false;
        }
    }
    return true;  // a closed reader or a bad descriptor shows in the next write
}

// Writes all of `line` to `fd`. A stream that would block (the host handed us
// a non-blocking pipe and is slow to read) or an interrupted write is not a
// lost host: wait and go on, so the line arrives whole. False only on a
// permanent failure (reader gone, bad descriptor, I/O error).
static bool write_all(int fd, const char * data, size_t size) {
    while (size > 0) {
        const ssize_t n = write(fd, data, size);
        if (n > 0) {
            data += n;
            size -= (size_t) n;
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!wait_writable(fd)) {
                return false;
            }
        } else {
            return false;
        }
    }
    return true;
}

// Writes one line; false when the stream is missing or has failed. The line
// goes straight to the stream's descriptor: after a write that would block,
// stdio may drop or keep buffered bytes, so it cannot finish a line reliably.
// Streams without a descriptor (in-memory ones) go through stdio; their
// error indicator stays set, so a failed stream is never written to again.
static bool deliver(const std::string & line) {
    if (event_stream == nullptr) {
        return false;
    }
    const int fd = fileno(event_stream);
    if (fd < 0) {
        if (ferror(event_stream)) {
            return false;
        }
        fwrite(line.data(), 1, line.size(), event_stream);
        fflush(event_stream);
        return !ferror(event_stream);
    }
    return write_all(fd, line.data(), line.size());
}

void write_event(const nlohmann::ordered_json & event) {
    // serialise before locking, so the lock covers only one write and one flush
    std::string line = event.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    line += '\n';

    event_output_lost_handler handler = nullptr;
    void *                    data    = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_output_mutex);
        if (g_output_lost) {
            return;  // nobody hears us any more; never finish a torn line
        }
        if (deliver(line) || g_lost_handler == nullptr) {
            return;
        }
        g_output_lost = true;
        handler       = g_lost_handler;
        data          = g_lost_data;
    }
    // outside the lock: the handler takes the request queue's mutex
    handler(data);
}

void write_unbound_error_event(const std::string & code, const std::string & msg) {
    nlohmann::ordered_json ev;
    ev["ev"]   = "error";
    ev["code"] = code;
    ev["msg"]  = msg;
    write_event(ev);
}

void write_error_event::operator()(const std::string & code, const std::string & msg) const {
    nlohmann::ordered_json ev;
    ev["ev"]   = "error";
    ev["id"]   = id_;
    ev["code"] = code;
    ev["msg"]  = msg;
    write_event(ev);
}
