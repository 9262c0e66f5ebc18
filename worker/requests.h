// Request intake on standard input, the queue, and the request loop.
#pragma once

#include "worker/state.h"

#include <nlohmann/json.hpp>

#include <istream>
#include <string>

// The request's "op": empty when it is missing or not a string.
std::string request_op(const nlohmann::ordered_json & request);

// Ends intake as the end of input does: sets quit, then cancel, and wakes
// the request loop.
void request_quit(request_queue_state & state);

// Reads request lines from `in` until "quit", end of input or a read error;
// queues every request but "cancel" and "quit", then sets quit and cancel.
void read_requests(std::istream & in, request_queue_state & state);

// Body of the detached stdin reader thread.
void reader_thread_main(request_queue_state * state);

// Starts reader_thread_main on `state` and detaches it.
void start_reader_thread(request_queue_state & state);

using gen_handler = void (*)(generation_state & state, const nlohmann::ordered_json & request);

// Serves queued requests one at a time until quit is requested; requests
// still queued then are dropped without an event.
void run_request_loop(request_queue_state & state, generation_state & gen, gen_handler handle);
