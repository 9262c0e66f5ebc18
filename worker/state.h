// State shared between the worker's stages and threads.
#pragma once

#include <llama.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

// Shared by the stdin reader thread, the request loop, the load progress
// callback and the decode abort callback. Every flag access is seq_cst.
// Members are destroyed in reverse order: queue, condition variable, mutex.
struct request_queue_state {
    std::mutex                              queue_mutex;
    std::condition_variable                 queue_cv;
    std::deque<nlohmann::ordered_json>      pending_requests;  // moved in and out, never copied
    std::atomic<bool>                       cancel_requested{false};
    std::atomic<bool>                       quit_requested{false};  // only set under queue_mutex
};

// What every generation request works on; owned by main.
struct generation_state {
    llama_model *              model = nullptr;  // freed by main at shutdown
    llama_context *            ctx   = nullptr;
    const llama_vocab *        vocab = nullptr;
    // token_cache[i] is the token at position i of sequence 0 in the context memory
    std::vector<llama_token>   token_cache;
    request_queue_state *      queue_state = nullptr;
};

// Context abort callback: answers cancel_requested of the request_queue_state
// passed as data. Called from any compute thread, so it only loads the flag.
bool decode_abort_requested(void * data);
