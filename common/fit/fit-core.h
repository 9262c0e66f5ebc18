// Working state and stages of one fitting call. Internal to common/fit and
// its tests; callers use fit.h.
#pragma once

#include "common/fit/fit.h"
#include "common/log.h"

#include "ggml-backend.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// The messages of the fitting are tested against the verbosity threshold
// before anything is formatted (arguments included).
#define FIT_LOG_AT(min_thold, level, ...)                                        \
    do {                                                                         \
        if (common_log_get_verbosity_thold() >= (min_thold)) {                   \
            common_log_add(common_log_main(), (level), __VA_ARGS__);             \
        }                                                                        \
    } while (0)
#define FIT_LOG_INFO(...)  FIT_LOG_AT(4, GGML_LOG_LEVEL_INFO, __VA_ARGS__)
#define FIT_LOG_WARN(...)  FIT_LOG_AT(2, GGML_LOG_LEVEL_WARN, __VA_ARGS__)
#define FIT_LOG_ERROR(...) FIT_LOG_AT(1, GGML_LOG_LEVEL_ERROR, __VA_ARGS__)

// Bytes to whole MiB, truncating toward zero.
inline long long fit_mib(int64_t bytes) {
    return (long long) (bytes / 1048576);
}

// Bytes used by a record: weights, context and compute buffers.
inline int64_t fit_used(const common_device_memory_data & dmd) {
    return (int64_t) (dmd.model + dmd.context + dmd.compute);
}

// A quotient whose divisor is 0 is taken as 0.
inline int64_t fit_div(int64_t num, int64_t den) {
    return den == 0 ? 0 : num / den;
}

// One trial load: the signature of common_get_device_memory_data_impl. The
// core measures through this so that tests can substitute a synthetic model.
using fit_measure_fn = std::function<std::vector<common_device_memory_data>(
        const char *, const llama_model_params &, const llama_context_params &,
        std::vector<ggml_backend_dev_t> &, uint32_t &, uint32_t &, uint32_t &, ggml_log_level)>;

// The extra model's bytes, mapped onto the main model's devices, for one context size.
struct extra_model_cache {
    std::vector<common_device_memory_data> mem;
    uint32_t                               n_ctx = 0;
};

// Everything one fitting call works with.
struct fit_run {
    // the caller's arguments
    const char                       * path_model            = nullptr;
    llama_model_params               * mparams               = nullptr;
    llama_context_params             * cparams               = nullptr;
    float                            * tensor_split          = nullptr;
    llama_model_tensor_buft_override * tensor_buft_overrides = nullptr;
    const size_t                     * margins_in            = nullptr;
    uint32_t                           n_ctx_min             = 0;
    const common_fit_extra_model     * extra                 = nullptr;
    ggml_log_level                     log_level             = GGML_LOG_LEVEL_ERROR;

    fit_measure_fn measure;

    // what the latest measurement reported about the model
    std::vector<ggml_backend_dev_t> devs;
    uint32_t n_layer     = 0;
    uint32_t n_ctx_train = 0;
    uint32_t n_expert    = 0;

    size_t            n_overrides_max = 0; // llama_max_tensor_buft_overrides()
    extra_model_cache extra_cache;

    // set by the projection
    std::vector<common_device_memory_data> dmds_initial;
    std::vector<int64_t>                   margins;
    std::vector<int64_t>                   targets;
    std::vector<std::string>               device_names;
    bool                                   dense_only_deficit = false;
};

// Measures the main model with the given parameters and the run's context
// parameters; updates the run's device list and model facts.
std::vector<common_device_memory_data> fit_measure_model(fit_run & run, const llama_model_params & mparams);

// Adds the extra model's bytes (measured once per context size) to a main measurement.
void add_extra_model_memory(fit_run & run, std::vector<common_device_memory_data> & dmds);

// Measurement, projection, context reduction, preconditions, expert probe and
// targets. Returns true when the fit is complete without placing layers.
bool fit_project(fit_run & run);

// Core with a replaceable measurement; common_params_fit_impl passes the real one.
void common_params_fit_impl(
        const char                       * path_model,
        llama_model_params               * mparams,
        llama_context_params             * cparams,
        float                            * tensor_split,
        llama_model_tensor_buft_override * tensor_buft_overrides,
        size_t                           * margins,
        uint32_t                           n_ctx_min,
        const common_fit_extra_model     * extra,
        ggml_log_level                     log_level,
        const fit_measure_fn             & measure);

// Entry point with a replaceable measurement; common_fit_params passes the real one.
int common_fit_params(
        const char                       * path_model,
        llama_model_params               * mparams,
        llama_context_params             * cparams,
        float                            * tensor_split,
        llama_model_tensor_buft_override * tensor_buft_overrides,
        size_t                           * margins,
        uint32_t                           n_ctx_min,
        const common_fit_extra_model     * extra,
        ggml_log_level                     log_level,
        const fit_measure_fn             & measure);
