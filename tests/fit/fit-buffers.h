// The caller's parameter records and buffers of one fitting call, sized for
// every device the library allows and with a context of 1024.
#pragma once

#include "llama.h"

#include <cstddef>
#include <vector>

struct fit_buffers {
    llama_model_params                            mparams = llama_model_default_params();
    llama_context_params                          cparams = llama_context_default_params();
    std::vector<float>                            split   = std::vector<float>(16, 0.0f);
    std::vector<llama_model_tensor_buft_override> tbo =
        std::vector<llama_model_tensor_buft_override>(llama_max_tensor_buft_overrides(), {nullptr, nullptr});
    // the free memory to leave on each device
    std::vector<size_t> margins;

    explicit fit_buffers(size_t margin) : margins(16, margin) { cparams.n_ctx = 1024; }
};
