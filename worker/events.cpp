#include "worker/events.h"

FILE *     event_stream = nullptr;
std::mutex & g_output_mutex = *new std::mutex;

void write_event(const nlohmann::ordered_json & event) {
    // serialise before locking, so the lock covers only one write and one flush
    std::string line = event.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    line += '\n';

    std::lock_guard<std::mutex> lock(g_output_mutex);
    if (event_stream == nullptr) {
        return;  // no stream could be opened: there is nowhere to report
    }
    fwrite(line.data(), 1, line.size(), event_stream);
    fflush(event_stream);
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
