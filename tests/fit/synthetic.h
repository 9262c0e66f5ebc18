// A synthetic memory model for the fitting core: devices that exist only as
// handles, and a measurement whose bytes per device follow from the layers
// and tensors a placement puts there. No model is loaded.
#pragma once

#include "common/fit/fit-core.h"
#include "common/fit/placement.h"
#include "fit-buffers.h"

#include "ggml-backend-impl.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

constexpr int64_t MiB = 1024 * 1024;

// A device handle with a name, a description and a buffer type of its own.
struct fake_device {
    std::string         name;
    std::string         description;
    ggml_backend_device dev{};
    char                buft_tag = 0; // its address is the buffer type handle

    fake_device(std::string name, std::string description);
    fake_device(const fake_device &) = delete;

    ggml_backend_dev_t         handle() { return &dev; }
    ggml_backend_buffer_type_t buft() { return reinterpret_cast<ggml_backend_buffer_type_t>(&buft_tag); }
};

// What one trial load was asked to measure.
struct synth_trial {
    int32_t               n_gpu_layers = 0;
    std::vector<uint32_t> layers_per_device;
    std::vector<std::pair<std::string, ggml_backend_buffer_type_t>> overrides;
    uint32_t              n_ctx = 0;
};

struct synth_model {
    uint32_t n_layer     = 10;
    uint32_t n_ctx_train = 4096;
    uint32_t n_expert    = 0;   // with experts the ffn tensors are expert tensors

    // bytes of each repeating layer's tensors, of the output layer, of the KV
    // cache per token and layer, and of the compute buffer of a device with layers
    int64_t attn         = 2 * MiB;
    int64_t up           = 6 * MiB;
    int64_t gate         = 6 * MiB;
    int64_t down         = 6 * MiB;
    int64_t output       = 4 * MiB;
    int64_t kv_per_token = 0;
    int64_t compute      = 0;

    std::vector<std::unique_ptr<fake_device>> devices;
    std::vector<uint64_t>                     dev_free;
    std::vector<uint64_t>                     dev_total;
    uint64_t host_total = 64 * 1024 * MiB;
    uint64_t host_free  = 32 * 1024 * MiB;

    // when set, replaces the bytes of device j: a function of the trial
    std::function<int64_t(size_t j, const synth_trial &)> device_bytes;
    // when set, every measurement raises this text
    std::string fail_with;

    std::vector<synth_trial> trials;

    // A search that stops advancing measures forever: past this many trial
    // loads the run fails at once instead of by the test timeout.
    size_t max_measures = 1000;
    size_t n_measures   = 0;  // every measurement, also those of cleared trials

    // Adds a device with the given free bytes (total: twice that).
    fake_device & add_device(uint64_t free_bytes);

    std::vector<common_device_memory_data> measure(
            const llama_model_params & mparams, const llama_context_params & cparams,
            std::vector<ggml_backend_dev_t> & devs, uint32_t & n_layer_out,
            uint32_t & n_ctx_train_out, uint32_t & n_expert_out);

    fit_measure_fn fn();
};

// The caller's buffers and parameter records of one fitting call.
struct fit_call : fit_buffers {
    uint32_t                       n_ctx_min = 0;
    const common_fit_extra_model * extra     = nullptr;

    fit_call() : fit_buffers(0) {}

    // an emptied vector stands for a buffer the caller did not provide
    float * split_buffer() { return split.empty() ? nullptr : split.data(); }
    llama_model_tensor_buft_override * tbo_buffer() { return tbo.empty() ? nullptr : tbo.data(); }

    // common_params_fit_impl with the synthetic measurement
    void impl(synth_model & model);
    // common_fit_params with the synthetic measurement
    int fit(synth_model & model);
};

// A run of the core prepared as the projection would leave it: devices,
// targets and names from the model, every buffer of `call`.
fit_run prepared_run(synth_model & model, fit_call & call, const std::vector<int64_t> & targets);

// Overrides in the call's buffer up to the null entry.
std::vector<std::pair<std::string, ggml_backend_buffer_type_t>> written_overrides(const fit_call & call);

// Expects each device's placement (layers, partial layers, overflow type) to
// be the expected one.
void expect_placement(const std::vector<layer_placement> & ngl, const std::vector<layer_placement> & expected);

// What one placement phase works on: the synthetic model, the call, the run
// and the per-device placement, memory and buffer types.
struct placement_fixture : ::testing::Test {
    synth_model                             model;
    fit_call                                call;
    fit_run                                 run;
    std::vector<layer_placement>            ngl;
    std::vector<int64_t>                    mem;
    std::vector<ggml_backend_buffer_type_t> bufts;
};
