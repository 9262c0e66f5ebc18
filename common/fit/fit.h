// Memory fitting: chooses GPU layers, tensor split, buffer-type overrides and
// (when unset) the context size so that every device keeps a free margin.
#pragma once

#include "llama.h"

#include "common/fit/breakdown.h"
#include "common/fit/measure.h"

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

// Raised when the given parameters cannot be fitted (result 1); anything else
// that goes wrong is a plain std::runtime_error (result 2).
class common_params_fit_exception : public std::runtime_error {
public:
    explicit common_params_fit_exception(const char * msg) : std::runtime_error(msg) {}
    explicit common_params_fit_exception(const std::string & msg) : std::runtime_error(msg) {}
};

// A second model that shares the devices with the main one; its memory is
// added to every measurement of the main model.
struct common_fit_extra_model {
    const char                 * path_model;
    const llama_model_params   * mparams;
    llama_context_params       * cparams;        // n_ctx is overwritten with the main n_ctx
    bool                         ignore_weights; // count only context and compute bytes
};

// Rewrites mparams (and cparams->n_ctx when it is 0) in place.
// Returns 0 when fitted, 1 when the parameters cannot be fitted, 2 on error.
int common_fit_params(
        const char                       * path_model,
        llama_model_params               * mparams,
        llama_context_params             * cparams,
        float                            * tensor_split,          // >= one float per device
        llama_model_tensor_buft_override * tensor_buft_overrides, // llama_max_tensor_buft_overrides() entries
        size_t                           * margins,               // bytes to keep free per device
        uint32_t                           n_ctx_min,
        const common_fit_extra_model     * extra,
        ggml_log_level                     log_level);

// The fitting core: same arguments; reports failure only by raising.
void common_params_fit_impl(
        const char                       * path_model,
        llama_model_params               * mparams,
        llama_context_params             * cparams,
        float                            * tensor_split,
        llama_model_tensor_buft_override * tensor_buft_overrides,
        size_t                           * margins,
        uint32_t                           n_ctx_min,
        const common_fit_extra_model     * extra,
        ggml_log_level                     log_level);
