#include "worker/requests.h"

#include "worker/events.h"

#include <algorithm>
#include <iostream>
#include <thread>
#include <utility>

using json = nlohmann::ordered_json;

std::string request_op(const json & request) {
    const auto it = request.find("op");
    if (it == request.end() || !it->is_string()) {
        // a non-string op must not raise in the reader: it is just no known op
        return std::string();
    }
    return it->get<std::string>();
}

// Deepest nesting of arrays and objects in a JSON text, strings skipped.
static size_t json_nesting_depth(const std::string & text) {
    size_t depth   = 0;
    size_t deepest = 0;
    bool   in_string = false;
    bool   escaped   = false;
    for (const char c : text) {
        if (in_string) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            deepest = std::max(deepest, ++depth);
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return deepest;
}

// Copying and serialising a JSON value recurse once per level, so a request
// nested deeper than this (its "id" is copied and echoed) would overflow the
// stack. No real request comes anywhere near it.
static constexpr size_t max_request_depth = 512;

// Queues a request and wakes the request loop.
static void enqueue_request(request_queue_state & state, json request) {
    std::lock_guard<std::mutex> lock(state.queue_mutex);
    state.pending_requests.push_back(std::move(request));
    state.queue_cv.notify_one();
}

// Under the lock, so the loop cannot miss the wake-up between check and wait.
void request_quit(request_queue_state & state) {
    std::lock_guard<std::mutex> lock(state.queue_mutex);
    state.quit_requested.store(true);
    state.cancel_requested.store(true);
    state.queue_cv.notify_one();
}

void read_requests(std::istream & in, request_queue_state & state) {
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty()) {
            continue;
        }
        json request = json_nesting_depth(line) > max_request_depth
                           ? json()
                           : json::parse(line, nullptr, /*allow_exceptions=*/false, /*ignore_comments=*/false);
        if (!request.is_object()) {
            write_unbound_error_event("bad_request", "not a JSON object");
            continue;
        }
        const std::string op = request_op(request);
        if (op == "cancel") {
            state.cancel_requested.store(true);
            continue;
        }
        if (op == "quit") {
            break;
        }
        enqueue_request(state, std::move(request));
    }
    request_quit(state);
    // the state may be destroyed from here on
}

void reader_thread_main(request_queue_state * state) {
    read_requests(std::cin, *state);
}

void start_reader_thread(request_queue_state & state) {
    std::thread(reader_thread_main, &state).detach();
}

// Waits for the next request; false once quit is requested.
static bool take_request(request_queue_state & state, json & request) {
    std::unique_lock<std::mutex> lock(state.queue_mutex);
    state.queue_cv.wait(lock, [&] { return state.quit_requested.load() || !state.pending_requests.empty(); });
    // quit wins over queued requests
    if (state.quit_requested.load()) {
        return false;
    }
    request = std::move(state.pending_requests.front());
    state.pending_requests.pop_front();
    return true;
}

static void dispatch_gen(generation_state & gen, const json & request, gen_handler handle) {
    try {
        handle(gen, request);
    } catch (const std::exception & e) {
        const auto it = request.find("id");
        const write_error_event write_error(it == request.end() ? json(nullptr) : *it);
        write_error("bad_request", e.what());
    }
}

void run_request_loop(request_queue_state & state, generation_state & gen, gen_handler handle) {
    json request;
    while (take_request(state, request)) {
        if (request_op(request) == "gen") {
            dispatch_gen(gen, request, handle);
        } else {
            write_unbound_error_event("bad_request", "unknown op");
        }
        request = json();
    }
}
