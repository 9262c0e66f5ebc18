#include "worker/events.h"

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

// Writes one line; false when the stream is missing or has failed (its error
// indicator stays set, so a failed stream is never written to again).
static bool deliver(const std::string & line) {
    if (event_stream == nullptr || ferror(event_stream)) {
        return false;
    }
    fwrite(line.data(), 1, line.size(), event_stream);
    fflush(event_stream);
    return !ferror(event_stream);
}

void write_event(const nlohmann::ordered_json & event) {
    // serialise before locking, so the lock covers only one write and one flush
    std::string line = event.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    line += '\n';

    event_output_lost_handler handler = nullptr;
    void *                    data    = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_output_mutex);
        if (deliver(line) || g_output_lost || g_lost_handler == nullptr) {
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
