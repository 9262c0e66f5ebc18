// The extra model: measured once per context size, mapped onto the main
// model's devices and added to every main measurement.
#include "tests/support/log_capture.h"
#include "synthetic.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

// Two main devices, with run.measure swapped after prepared_run. Every measurement made through
// the run is therefore one of the extra model and is checked against the extra model's path.
struct extra_fixture : ::testing::Test {
    synth_model            main_model;
    // Measured by the extra model but unknown to the main one. Its 100 MiB in every field appear
    // in none of the expected sums.
    fake_device            stranger{"OTHER", "a device the main model does not use"};
    fit_call               call;
    fit_run                run;
    llama_model_params     extra_mparams = llama_model_default_params();
    llama_context_params   extra_cparams = llama_context_default_params();
    // The final false is ignore_weights, which one test sets to true.
    common_fit_extra_model extra{"extra.gguf", &extra_mparams, &extra_cparams, false};

    std::vector<uint32_t> extra_n_ctx; // context size of each extra measurement
    bool                  extra_fails = false;

    void SetUp() override {
        main_model.add_device(1024 * MiB);
        main_model.add_device(1024 * MiB);
        // run.cparams points at call.cparams, so the tests change the context size through call.
        run        = prepared_run(main_model, call, {0, 0});
        call.extra = &extra;
        run.extra  = &extra;
        // the extra model uses main device 1 and a device of its own
        run.measure = [this](const char * path, const llama_model_params &, const llama_context_params & cp,
                             std::vector<ggml_backend_dev_t> & devs, uint32_t &, uint32_t &, uint32_t &, ggml_log_level) {
            EXPECT_STREQ(path, "extra.gguf");
            extra_n_ctx.push_back(cp.n_ctx);
            if (extra_fails) {
                throw std::runtime_error("failed to load model");
            }
            // The extra model reports main device 1, then the stranger, and puts the host record
            // last.
            devs = {main_model.devices[1]->handle(), stranger.handle()};
            return std::vector<common_device_memory_data>{
                {7, 7, 1 * MiB, 2 * MiB, 3 * MiB},
                {7, 7, 100 * MiB, 100 * MiB, 100 * MiB},
                {7, 7, 10 * MiB, 20 * MiB, 30 * MiB},
            };
        };
    }
    // Three equal records: two devices and the host.
    std::vector<common_device_memory_data> main_measurement() {
        std::vector<common_device_memory_data> dmds(3);
        for (auto & d : dmds) {
            d = {1000 * MiB, 900 * MiB, 50 * MiB, 5 * MiB, 1 * MiB};
        }
        return dmds;
    }
};

TEST_F(extra_fixture, added_by_device_and_host) {
    auto dmds = main_measurement();
    add_extra_model_memory(run, dmds);
    // Device 1 gains the extra model's first record (50 + 1, 5 + 2 and 1 + 3 MiB), and the host
    // gains its last record (50 + 10, 5 + 20 and 1 + 30 MiB).
    const common_device_memory_data expected[] = {
        {1000 * MiB, 900 * MiB, 50 * MiB, 5 * MiB, 1 * MiB},  // device 0: not used by the extra model
        {1000 * MiB, 900 * MiB, 51 * MiB, 7 * MiB, 4 * MiB},  // device 1
        {1000 * MiB, 900 * MiB, 60 * MiB, 25 * MiB, 31 * MiB} // host; total and free untouched
    };
    for (size_t k = 0; k < 3; k++) {
        SCOPED_TRACE(k);
        EXPECT_EQ(dmds[k].total, expected[k].total);
        EXPECT_EQ(dmds[k].free, expected[k].free);
        EXPECT_EQ(dmds[k].model, expected[k].model);
        EXPECT_EQ(dmds[k].context, expected[k].context);
        EXPECT_EQ(dmds[k].compute, expected[k].compute);
    }
}

TEST_F(extra_fixture, ignore_weights_adds_only_context_and_compute) {
    // Model bytes stay at 50 MiB, while context and compute are still added: 5 + 2 on device 1 and
    // 1 + 30 on the host.
    extra.ignore_weights = true;
    auto dmds = main_measurement();
    add_extra_model_memory(run, dmds);
    EXPECT_EQ(dmds[1].model, 50 * MiB);
    EXPECT_EQ(dmds[1].context, 7 * MiB);
    EXPECT_EQ(dmds[2].model, 50 * MiB);
    EXPECT_EQ(dmds[2].compute, 31 * MiB);
}

TEST_F(extra_fixture, measured_once_per_context_size) {
    call.cparams.n_ctx = 1024;
    auto a = main_measurement();
    auto b = main_measurement();
    // The second call at the same context size reuses the first measurement.
    add_extra_model_memory(run, a);
    add_extra_model_memory(run, b);
    EXPECT_EQ(extra_n_ctx, (std::vector<uint32_t>{1024}));
    EXPECT_EQ(a[1].model, b[1].model);

    // A new size triggers another measurement and writes that size into the extra model's own
    // context parameters.
    call.cparams.n_ctx = 512;
    auto c = main_measurement();
    add_extra_model_memory(run, c);
    EXPECT_EQ(extra_n_ctx, (std::vector<uint32_t>{1024, 512}));
    EXPECT_EQ(extra_cparams.n_ctx, 512u);
    EXPECT_EQ(c[1].model, 51 * MiB);
}

// A failed measurement counts as done for its context size. The warning appears once, only one
// measurement is tried, and neither record changes.
TEST_F(extra_fixture, failure_warns_once_and_adds_nothing) {
    extra_fails = true;
    verbosity_guard verbosity(2);
    const std::string log = capture_log([&] {
        auto a = main_measurement();
        auto b = main_measurement();
        add_extra_model_memory(run, a);
        add_extra_model_memory(run, b);
        EXPECT_EQ(a[1].model, 50 * MiB);
        EXPECT_EQ(b[2].context, 5 * MiB);
    });
    EXPECT_EQ(log, "operator(): failed to measure the memory of the extra model, fitting without it: failed to load model\n");
    EXPECT_EQ(extra_n_ctx.size(), 1u);

    call.cparams.n_ctx = 512; // another size: tried again
    auto c = main_measurement();
    // At threshold 1 the warning from the retry is not printed.
    verbosity_guard quieter(1);
    const std::string quiet = capture_log([&] { add_extra_model_memory(run, c); });
    EXPECT_EQ(extra_n_ctx.size(), 2u);
    EXPECT_TRUE(quiet.empty());
}

TEST_F(extra_fixture, info_line_needs_threshold_four) {
    // The info line is printed only at threshold 4 and carries the context size that was asked
    // for.
    call.cparams.n_ctx = 2048;
    verbosity_guard verbosity(4);
    auto dmds = main_measurement();
    const std::string log = capture_log([&] { add_extra_model_memory(run, dmds); });
    EXPECT_EQ(log, "operator(): getting device memory data for the extra model at a context size of 2048:\n");
}

TEST_F(extra_fixture, no_extra_model_changes_nothing) {
    // Without an extra model, measure is never called and the records are left untouched.
    run.extra = nullptr;
    auto dmds = main_measurement();
    add_extra_model_memory(run, dmds);
    EXPECT_TRUE(extra_n_ctx.empty());
    EXPECT_EQ(dmds[1].model, 50 * MiB);
}

} // namespace
