#pragma once

// Trial loads: what a model and context would take, without allocating anything.

#include "common/fit/breakdown.h"

#include "ggml-backend.h"
#include "llama.h"

#include <cstdint>
#include <vector>

struct common_device_memory_data {
    uint64_t total   = 0;
    uint64_t free    = 0;
    uint64_t model   = 0;
    uint64_t context = 0;
    uint64_t compute = 0;
};

// Replaces the library log callback for its lifetime; messages below min_level pass on as debug.
// The library holds this object's address, so it is neither copied nor moved.
struct common_fit_log_scope {
    ggml_log_callback saved_callback  = nullptr;
    void *            saved_user_data = nullptr;
    ggml_log_level    min_level;

    explicit common_fit_log_scope(ggml_log_level min_level);
    ~common_fit_log_scope();

    common_fit_log_scope(const common_fit_log_scope &)             = delete;
    common_fit_log_scope & operator=(const common_fit_log_scope &) = delete;

    static void filter(ggml_log_level level, const char * text, void * user_data);
};

// Frees the model when it goes out of scope.
struct model_owner {
    llama_model * model = nullptr;

    explicit model_owner(llama_model * model = nullptr) : model(model) {}
    ~model_owner();

    model_owner(const model_owner &)             = delete;
    model_owner & operator=(const model_owner &) = delete;
};

// Frees the context when it goes out of scope.
struct context_owner {
    llama_context * ctx = nullptr;

    explicit context_owner(llama_context * ctx = nullptr) : ctx(ctx) {}
    ~context_owner();

    context_owner(const context_owner &)             = delete;
    context_owner & operator=(const context_owner &) = delete;
};

// Records for the given devices plus the host (last): breakdown entries attributed as for
// the rows (stray buffer types counted nowhere), total and free as each device reports them.
// Throws std::runtime_error("no CPU backend found") when cpu is null.
std::vector<common_device_memory_data> common_device_memory_from(
        const std::vector<ggml_backend_dev_t> & devices,
        const llama_memory_breakdown &          breakdown,
        ggml_backend_dev_t                      cpu);

// One record per model device in model order, then the host record (always last).
// Fills devices, n_layer, n_ctx_train and n_expert; throws std::runtime_error on failure,
// leaving the outputs untouched.
std::vector<common_device_memory_data> common_get_device_memory_data_impl(
        const char *                       path_model,
        const llama_model_params &         mparams,
        const llama_context_params &       cparams,
        std::vector<ggml_backend_dev_t> &  devices,
        uint32_t &                         n_layer,
        uint32_t &                         n_ctx_train,
        uint32_t &                         n_expert,
        ggml_log_level                     min_level);

// Breakdown rows of a trial context with the given parameters; null out-pointers are skipped.
// Throws std::runtime_error on failure.
std::vector<common_memory_breakdown_row> common_fit_measure(
        const char *                 path_model,
        const llama_model_params &   mparams,
        const llama_context_params & cparams,
        uint32_t *                   n_ctx_train,
        uint32_t *                   n_ctx,
        ggml_log_level               min_level);
