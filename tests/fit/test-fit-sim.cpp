// The fitting against real trial loads on simulated GPUs: after a fit, a real
// load with the fitted parameters keeps every device within its target.
// Each CTest entry runs with its own SIMGPU_MIB (see CMakeLists.txt).
#include "common/fit/fit.h"
#include "common/log.h"
#include "fit-buffers.h"
#include "tests/support/log_capture.h"

#include "ggml-backend.h"
#include "llama.h"

#include "llama_test_util.h"
#include "simgpu_devices.h"
#include "test_models.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr size_t MiB = 1024 * 1024;

const auto * const g_env = ::testing::AddGlobalTestEnvironment(new backend_env);

using simgpu_test::free_of;
using simgpu_test::sim_devices;

// 8 blocks of 3.5 MiB; the output layer and the token embeddings are 16 MiB each.
mw_test_model_params dense_model() {
    mw_test_model_params p;
    p.kind        = test_model_kind::dense;
    p.n_layer     = 8;
    p.n_embd      = 256;
    p.n_ff        = 2048;
    p.n_ctx_train = 1024;
    p.type        = GGML_TYPE_F16;
    return p;
}

mw_test_model_params moe_model() {
    mw_test_model_params p = dense_model();
    p.kind          = test_model_kind::moe;
    p.n_ff          = 1024;
    p.n_expert      = 4;
    p.n_expert_used = 2;
    return p;
}

// The caller's side of one fit, shaped like the worker's.
struct fit_call : fit_buffers {
    fit_call() : fit_buffers(8 * MiB) {
        cparams.n_batch   = 256;
        cparams.n_ubatch  = 32; // keeps the logits' compute buffer small
        cparams.n_seq_max = 1;
    }
    int fit(const std::string & path) {
        return common_fit_params(path.c_str(), &mparams, &cparams, split.data(), tbo.data(), margins.data(),
            cparams.n_ctx, nullptr, GGML_LOG_LEVEL_ERROR);
    }
};

// Fits, then checks the fitted parameters with a trial load and a real load.
void fit_and_load(const mw_test_model_params & params, size_t n_devices) {
    const std::vector<ggml_backend_dev_t> devs = sim_devices();
    ASSERT_EQ(devs.size(), n_devices);
    const std::string path = mw_test_model(params);

    fit_call call;
    std::optional<verbosity_guard> verbose;
    if (std::getenv("FIT_SIM_VERBOSE") != nullptr) {
        verbose.emplace(4);
    }
    ASSERT_EQ(call.fit(path), 0);
    // partial placement: not every layer, or not every tensor of them, on the devices
    const bool all_layers = call.mparams.n_gpu_layers == params.n_layer + 1;
    const bool overrides  = call.mparams.tensor_buft_overrides != nullptr && call.tbo[0].pattern != nullptr;
    EXPECT_GT(call.mparams.n_gpu_layers, 0);
    EXPECT_TRUE(!all_layers || overrides) << "the model should not fit entirely";

    std::vector<ggml_backend_dev_t> model_devs;
    uint32_t n_layer_m = 0, n_ctx_train = 0, n_expert = 0;
    const std::vector<common_device_memory_data> dmds = common_get_device_memory_data_impl(
        path.c_str(), call.mparams, call.cparams, model_devs, n_layer_m, n_ctx_train, n_expert, GGML_LOG_LEVEL_ERROR);
    ASSERT_EQ(model_devs.size(), n_devices);
    for (size_t j = 0; j < n_devices; j++) {
        const uint64_t used = dmds[j].model + dmds[j].context + dmds[j].compute;
        EXPECT_LE(used + call.margins[j], dmds[j].free) << "device " << j;
    }

    llama_model_params load_params = call.mparams;
    load_params.progress_callback  = [](float, void *) { return true; };
    llama_model_ptr model(llama_model_load_from_file(path.c_str(), load_params));
    ASSERT_NE(model, nullptr);
    llama_context_ptr ctx(llama_init_from_model(model.get(), call.cparams));
    ASSERT_NE(ctx, nullptr);
    for (size_t j = 0; j < n_devices; j++) {
        EXPECT_GE(free_of(devs[j]), call.margins[j]) << "device " << j;
    }

    if (n_devices == 2) {
        // device 0 has more room than device 1
        EXPECT_GE(call.split[0], call.split[1]);
        EXPECT_EQ(uint32_t(call.split[0] + call.split[1]), uint32_t(call.mparams.n_gpu_layers));
    }
}

TEST(fit_sim_one, dense_model_partly_offloaded) {
    fit_and_load(dense_model(), 1);
}

TEST(fit_sim_one, expert_model_partly_offloaded) {
    fit_and_load(moe_model(), 1);
}

TEST(fit_sim_two, dense_model_split_across_devices) {
    fit_and_load(dense_model(), 2);
}

TEST(fit_sim_two, expert_model_split_across_devices) {
    fit_and_load(moe_model(), 2);
}

TEST(fit_sim_one, missing_model_is_an_error) {
    fit_call call;
    verbosity_guard verbosity(0);
    EXPECT_EQ(call.fit(mw_missing_model_path()), 2);
    EXPECT_EQ(call.mparams.n_gpu_layers, llama_model_default_params().n_gpu_layers);
}

// The real fit's own lines, by threshold: informational lines need 4.
TEST(fit_sim_one, log_lines_by_threshold) {
    ASSERT_EQ(sim_devices().size(), 1u);
    const std::string path = mw_test_model(dense_model());
    for (int thold : {4, 2}) {
        SCOPED_TRACE(thold);
        verbosity_guard verbosity(thold);
        int               result = -1;
        const std::string log    = capture_log([&] {
            fit_call call;
            result = call.fit(path);
        });

        EXPECT_EQ(result, 0);
        if (thold == 4) {
            for (const char * line : {
                     "common_params_fit_impl: getting device memory data for initial parameters:\n",
                     "common_params_fit_impl: filling dense layers back-to-front:\n",
                     "common_params_fit_impl: id=0, target=",
                     "common_fit_params: successfully fit params to free device memory\n",
                     "common_fit_params: fitting params to free memory took "}) {
                EXPECT_NE(log.find(line), std::string::npos) << line << "\n--- log:\n" << log;
            }
        } else {
            EXPECT_EQ(log, "");
        }
    }
}

} // namespace
