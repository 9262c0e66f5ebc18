// The list of tensors a llama-architecture test model holds, in file order,
// with how each one is filled.
#pragma once

#include "test_model_params.h"

#include <cstdint>
#include <string>
#include <vector>

struct planned_tensor {
    std::string name;
    int n_dims = 1;
    int64_t ne[4] = {1, 1, 1, 1};
    ggml_type type = GGML_TYPE_F32;
    // Values are uniform in [-amplitude, amplitude]; 0 means all ones (norms).
    float amplitude = 0.0f;
};

std::vector<planned_tensor> plan_llama_tensors(const test_model_params & params, int64_t n_vocab);
