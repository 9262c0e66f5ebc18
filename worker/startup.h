// Worker start-up: event stream, command line, library start, parameter
// records and the arrays the memory fitting fills.
#pragma once

#include "worker/state.h"

#include <llama.h>

#include <cstdint>
#include <memory>
#include <string>

// Command-line values, held by main for the whole run.
struct worker_options {
    std::string model_path;
    int32_t     n_ctx     = 16384;
    int32_t     n_threads = 0;  // 0: not given
    bool        cpu_only  = false;
    bool        measure   = false;
};

// Keeps events on the original standard output and sends everything else
// written to descriptor 1 to standard error.
void open_event_stream();

// Reads argv into `opts`. On a usage error returns false with the message in `error`.
bool parse_command_line(int argc, const char * const * argv, worker_options & opts, std::string & error);

// Library log sink: drops DEBUG and NONE, writes everything else unchanged to stderr.
void log_to_stderr(ggml_log_level level, const char * text, void * user_data);

// Connects the library log, sets the logger threshold, starts ggml and llama.cpp.
void start_libraries();

// The model and context parameter records as start-up sets them.
struct worker_params {
    llama_model_params   model;
    llama_context_params context;
};

worker_params make_worker_params(const worker_options & opts, request_queue_state * queue_state);

// Buffers the fitting writes into and points the model parameters at; they
// must outlive the model load. A library limit of 0 leaves its array null.
// Freed in reverse order: margins, overrides, tensor split.
struct worker_arrays {
    worker_arrays();

    size_t n_devices   = 0;
    size_t n_overrides = 0;
    std::unique_ptr<float[]>                            tensor_split;
    std::unique_ptr<llama_model_tensor_buft_override[]> overrides;
    std::unique_ptr<size_t[]>                           margins;
};
