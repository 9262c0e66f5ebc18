// Event output: one JSON object per line on the event stream.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdio>
#include <mutex>
#include <string>
#include <utility>

// The stream events go to: a duplicate of the original standard output,
// opened once by start-up. Tests may point it at a file or pipe of their own.
extern FILE * event_stream;

// Keeps each event line whole between the main and the reader thread.
// A leaf lock: never held together with any other lock. Never destroyed,
// because the detached reader may still write while the process exits.
extern std::mutex & g_output_mutex;

// Serialises `event` on one line (invalid UTF-8 becomes U+FFFD), then writes
// it whole under g_output_mutex, waiting while the stream would block. A
// failed write is not reported to the caller; it calls the output-lost handler.
void write_event(const nlohmann::ordered_json & event);

// Called once, outside the output lock and on the writing thread, when an
// event cannot be delivered: the host closed its end of the event stream, or
// there was no stream to begin with. Nobody hears the worker from then on, so
// later events are dropped. Set before any other thread writes events.
using event_output_lost_handler = void (*)(void * data);
void set_event_output_lost_handler(event_output_lost_handler handler, void * data);

// True once an event could not be delivered since the handler was set.
bool event_output_lost();

// Writes {"ev":"error","code":...,"msg":...}: an error that belongs to no request.
void write_unbound_error_event(const std::string & code, const std::string & msg);

// Writes request-bound errors {"ev":"error","id":...,"code":...,"msg":...}.
// Made once per request with the request's "id" (null when it has none):
//     const write_error_event write_error(id);
//     write_error("decode", "...");
class write_error_event {
  public:
    explicit write_error_event(nlohmann::ordered_json id) : id_(std::move(id)) {}

    void operator()(const std::string & code, const std::string & msg) const;

    const nlohmann::ordered_json & id() const { return id_; }

  private:
    nlohmann::ordered_json id_;
};
