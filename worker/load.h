// Model load with progress events, the inference context and the ready event.
#pragma once

#include "worker/state.h"

#include <llama-cpp.h>

#include <cstdint>
#include <string>

// Whole percentage of the last progress event; -1 before the first.
extern int32_t g_last_progress;

// Load progress callback; `user_data` is the request_queue_state. Writes a
// progress event whenever the percentage enters a new band of five, and
// aborts the load (false) once quit has been requested.
bool report_load_progress(float progress, void * user_data);

// What main owns once the load has succeeded; freed context first.
struct loaded_model {
    llama_model_ptr   model;
    llama_context_ptr ctx;
};

// Loads the model, creates the context, fills `gen` and writes the ready
// event. Returns 0 when ready, or the exit code after the error event:
// 4 when the load failed or was aborted, 5 when the context failed.
int load_model_and_report_ready(const std::string & model_path, llama_model_params model_params,
                                const llama_context_params & context_params, request_queue_state & queue_state,
                                generation_state & gen, loaded_model & loaded);
