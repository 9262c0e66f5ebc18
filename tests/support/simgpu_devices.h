// The devices of the simulated GPU plugin (tests/support/simgpu), for tests
// that run with GGML_BACKEND_PATH naming it.
#pragma once

#include "ggml-backend.h"

#include <string>
#include <vector>

namespace simgpu_test {

// The devices of the simulated GPU registry, in registry order.
inline std::vector<ggml_backend_dev_t> sim_devices() {
    std::vector<ggml_backend_dev_t> out;
    for (size_t i = 0; i < ggml_backend_dev_count(); ++i) {
        ggml_backend_dev_t dev = ggml_backend_dev_get(i);
        if (std::string(ggml_backend_reg_name(ggml_backend_dev_backend_reg(dev))) == "SimGPU") {
            out.push_back(dev);
        }
    }
    return out;
}

inline size_t free_of(ggml_backend_dev_t dev) {
    size_t free = 0, total = 0;
    ggml_backend_dev_memory(dev, &free, &total);
    return free;
}

}  // namespace simgpu_test
