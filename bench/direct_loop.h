// The library driven directly, in this process, the way the worker drives it:
// the baseline that the worker's figures are compared with.
#pragma once

#include "prompt_text.h"
#include "request_timing.h"

#include <llama.h>

#include <atomic>
#include <string>
#include <vector>

struct loop_settings {
    uint32_t n_ctx     = 4096;
    int      n_threads = 7;
};

class direct_loop {
public:
    direct_loop(const std::string & model_path, const loop_settings & settings);
    ~direct_loop();
    direct_loop(const direct_loop &)             = delete;
    direct_loop & operator=(const direct_loop &) = delete;

    // stream_fd >= 0: each token's text is also written there as a "tok" event line,
    // the way the worker writes it.
    request_timing run(const prompt & p, const sampling & s, int stream_fd = -1);

    // Time of emptying the memory, data included, as a cancelled prompt does.
    double clear_memory_ms();

    const llama_vocab * vocab() const { return vocab_; }

private:
    size_t keep_prefix(const std::vector<llama_token> & tokens);

    llama_model *            model_ = nullptr;
    llama_context *          ctx_   = nullptr;
    const llama_vocab *      vocab_ = nullptr;
    std::vector<llama_token> cache_;  // what sequence 0 holds, as in the worker
    std::atomic<bool>        cancel_{false};
};
