// The entry point: results, their log lines and the threshold gates.
#include "tests/support/log_capture.h"
#include "synthetic.h"

#include <gtest/gtest.h>

#include <new>
#include <regex>

namespace {

// The timing line must show the seconds with exactly two decimals and end the line.
const std::regex TIMING("common_fit_params: fitting params to free memory took \\d+\\.\\d\\d seconds\n");

// With one 1024 MiB device the model uses 10 × 20 + 4 = 204 MiB, so 820 MiB stay free and nothing
// changes. Only threshold 4 prints info lines; at 2 a success writes nothing.
TEST(fit_entry, success_is_silent_below_threshold_four) {
    for (int thold : {4, 2}) {
        SCOPED_TRACE(thold);
        synth_model model;
        model.add_device(1024 * MiB);
        fit_call call;
        verbosity_guard verbosity(thold);
        const std::string log = capture_log([&] { EXPECT_EQ(call.fit(model), 0); });
        if (thold == 4) {
            EXPECT_TRUE(has_line(log, "common_params_fit_impl: will leave 820 >= 0 MiB of free device memory, no changes needed"));
            const size_t ok = log.find("common_fit_params: successfully fit params to free device memory\n");
            std::smatch  m;
            ASSERT_NE(ok, std::string::npos);
            ASSERT_TRUE(std::regex_search(log, m, TIMING)) << log;
            // The timing line is expected after the success line.
            EXPECT_GT(size_t(m.position(0)), ok);
        } else {
            EXPECT_EQ(log, "");
        }
    }
}

TEST(fit_entry, refusal_is_result_one_with_a_warning) {
    synth_model model;
    model.add_device(1024 * MiB);
    fit_call call;
    // Tensor split mode is refused before any trial load, which is why no trials are recorded and
    // the result is 1.
    call.mparams.split_mode = LLAMA_SPLIT_MODE_TENSOR;
    verbosity_guard verbosity(2);
    const std::string log = capture_log([&] { EXPECT_EQ(call.fit(model), 1); });
    EXPECT_EQ(log, "common_fit_params: failed to fit params to free device memory: "
                   "llama_params_fit is not implemented for SPLIT_MODE_TENSOR, abort\n");
    EXPECT_TRUE(model.trials.empty());
}

TEST(fit_entry, measurement_failure_is_result_two_with_an_error) {
    // The error line needs threshold 1, and at 0 even a failure is silent. No device is needed,
    // since every measurement throws.
    for (int thold : {1, 0}) {
        SCOPED_TRACE(thold);
        synth_model model;
        model.fail_with = "failed to load model";
        fit_call call;
        verbosity_guard verbosity(thold);
        const std::string log = capture_log([&] { EXPECT_EQ(call.fit(model), 2); });
        EXPECT_EQ(log, thold == 1 ? "common_fit_params: encountered an error while trying to fit params to free device memory: "
                                    "failed to load model\n" : "");
    }
}

TEST(fit_entry, failures_log_timing_after_their_line) {
    synth_model model;
    model.fail_with = "failed to create llama_context from model";
    fit_call call;
    verbosity_guard verbosity(4);
    const std::string log = capture_log([&] { EXPECT_EQ(call.fit(model), 2); });
    const size_t err = log.find("encountered an error");
    std::smatch  m;
    ASSERT_NE(err, std::string::npos);
    ASSERT_TRUE(std::regex_search(log, m, TIMING));
    EXPECT_GT(size_t(m.position(0)), err);
}

// An exception that is not a runtime_error leaves common_fit_params unchanged, with no result code
// and no timing line.
TEST(fit_entry, other_exceptions_pass_through_without_timing) {
    synth_model model;
    model.add_device(1024 * MiB);
    fit_call call;
    verbosity_guard verbosity(4);
    const std::string log = capture_log([&] {
        EXPECT_THROW(common_fit_params("synthetic.gguf", &call.mparams, &call.cparams, call.split.data(), call.tbo.data(),
                         call.margins.data(), 0, nullptr, GGML_LOG_LEVEL_ERROR,
                         [](const char *, const llama_model_params &, const llama_context_params &,
                            std::vector<ggml_backend_dev_t> &, uint32_t &, uint32_t &, uint32_t &,
                            ggml_log_level) -> std::vector<common_device_memory_data> { throw std::bad_alloc(); }),
            std::bad_alloc);
    });
    EXPECT_EQ(log.find("took"), std::string::npos);
}

// A refusal after the context was reduced keeps the reduced size.
TEST(fit_entry, nothing_is_rolled_back) {
    // Clearing the devices leaves the host as the only record. Weights alone take 10 × 20 + 4 =
    // 204 MiB of the 210 MiB total. The KV cache adds 10 × 1024 bytes per token, about 19.5 MiB at
    // 2000 tokens and 9.8 MiB at 1000.
    synth_model model;
    model.devices.clear();
    model.host_total   = 210 * MiB;
    model.n_ctx_train  = 2000;
    model.kv_per_token = 1024;
    fit_call call;
    // A context of 0 starts from the training context of 2000, and the minimum lets it shrink to
    // 1000.
    call.cparams.n_ctx = 0;
    call.n_ctx_min     = 1000;
    verbosity_guard verbosity(0);
    EXPECT_EQ(call.fit(model), 1);
    // The reduced context stays in cparams even though the result is a refusal.
    EXPECT_EQ(call.cparams.n_ctx, 1000u);
}

} // namespace
