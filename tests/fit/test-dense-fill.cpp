// Phase 1: filling devices back to front with whole (or dense-only) layers.
#include "tests/support/log_capture.h"
#include "synthetic.h"

#include <gtest/gtest.h>

#include <map>

namespace {

struct dense_fill_fixture : placement_fixture {
    void fill(const std::vector<int64_t> & targets) {
        for (size_t j = 0; j < targets.size(); j++) {
            model.add_device(1024 * MiB);
        }
        run = prepared_run(model, call, targets);
        fit_fill_dense_layers(run, ngl, mem, bufts);
    }
    // layers per device that each trial asked for, on device j
    std::vector<uint32_t> trial_layers(size_t j) const {
        std::vector<uint32_t> out;
        for (const synth_trial & t : model.trials) {
            out.push_back(t.layers_per_device[j]);
        }
        return out;
    }
};

TEST_F(dense_fill_fixture, one_device_takes_everything_in_one_trial) {
    verbosity_guard verbosity(4);
    const std::string log = capture_log([&] { fill({204 * MiB}); });
    expect_placement(ngl, {{11, 0, 4}});
    EXPECT_EQ(trial_layers(0), (std::vector<uint32_t>{0, 11}));
    EXPECT_TRUE(has_line(log, "common_params_fit_impl: filling dense layers back-to-front:"));
    EXPECT_TRUE(has_line(log, "common_params_fit_impl: set ngl_per_device[0].n_layer=11"));
    EXPECT_EQ(log.find("start filling"), std::string::npos);

    llama_model_params P = llama_model_default_params();
    apply_layer_placement(run, ngl, bufts, P);
    EXPECT_EQ(P.n_gpu_layers, 11);
}

TEST_F(dense_fill_fixture, earlier_device_gets_nothing_when_the_last_takes_all) {
    verbosity_guard verbosity(4);
    const std::string log = capture_log([&] { fill({100 * MiB, 300 * MiB}); });
    expect_placement(ngl, {{0, 0, 4}, {11, 0, 4}});
    EXPECT_EQ(model.trials.size(), 2u); // nothing measured for device 0
    EXPECT_TRUE(has_line(log, "common_params_fit_impl:   - SYN0:  0 layers,      0 MiB used,   1024 MiB free"));
    EXPECT_TRUE(has_line(log, "common_params_fit_impl:   - SYN1: 11 layers,    204 MiB used,    820 MiB free"));
}

// Blocks of 20 MiB behind a 4 MiB output layer: n layers cost 4 + 20 (n - 1) MiB.
TEST_F(dense_fill_fixture, interpolated_search) {
    struct scenario {
        int64_t               target_mib;
        uint32_t              n_layer;
        std::vector<uint32_t> trials;
    };
    const scenario scenarios[] = {
        {110, 6, {0, 11, 5, 6, 7}},
        {104, 6, {0, 11, 5, 6, 7}}, // 104 MiB fits exactly
        {103, 5, {0, 11, 5, 6}},
        {4,   1, {0, 11, 1, 2}},
    };
    for (const scenario & sc : scenarios) {
        SCOPED_TRACE(sc.target_mib);
        synth_model m;
        fit_call    c;
        m.add_device(1024 * MiB);
        fit_run r = prepared_run(m, c, {sc.target_mib * MiB});
        fit_fill_dense_layers(r, ngl, mem, bufts);
        expect_placement(ngl, {{sc.n_layer, 0, 4}});
        std::vector<uint32_t> seen;
        for (const synth_trial & t : m.trials) {
            seen.push_back(t.layers_per_device[0]);
        }
        EXPECT_EQ(seen, sc.trials);
    }
}

TEST_F(dense_fill_fixture, device_over_target_with_no_layers) {
    // 50 MiB are used before any layer arrives; the target is 40 MiB
    model.device_bytes = [](size_t, const synth_trial & t) { return (50 + 20 * int64_t(t.layers_per_device[0])) * MiB; };
    verbosity_guard verbosity(4);
    const std::string log = capture_log([&] { fill({40 * MiB}); });
    expect_placement(ngl, {{0, 0, 4}});
    EXPECT_EQ(trial_layers(0), (std::vector<uint32_t>{0, 11, 1})); // upper bound and one step
    EXPECT_TRUE(has_line(log, "common_params_fit_impl: start filling device 0, delta=11"));
    EXPECT_TRUE(has_line(log, "common_params_fit_impl: set ngl_per_device_high[0].n_layer=1"));
}

TEST_F(dense_fill_fixture, experts_count_dense_only_layers) {
    // bytes by layer count, shaped so that a step of 1 is followed by a step of 4
    const std::map<uint32_t, int64_t> bytes = {{0, 90}, {11, 200}, {1, 10}, {5, 50}, {7, 150}, {6, 120}};
    model.n_expert     = 8;
    model.device_bytes = [&](size_t, const synth_trial & t) { return bytes.at(t.layers_per_device[0]) * MiB; };
    fill({100 * MiB});
    // n_part stays 0 after the first step of 1, then grows by one less than n_layer
    expect_placement(ngl, {{5, 3, 4}});
    EXPECT_EQ(trial_layers(0), (std::vector<uint32_t>{0, 11, 1, 5, 7, 6}));
    EXPECT_EQ(model.trials[1].overrides.size(), 10u); // the bound: n_part = 11 - 1
}

TEST_F(dense_fill_fixture, experts_on_two_devices) {
    model.n_expert = 8;
    fill({100 * MiB, 10 * MiB});
    // device 1: the output layer alone; device 0: ten dense-only blocks
    expect_placement(ngl, {{10, 10, 4}, {1, 0, 4}});
    EXPECT_EQ(mem, (std::vector<int64_t>{20 * MiB, 4 * MiB}));
    for (ggml_backend_buffer_type_t b : bufts) {
        EXPECT_EQ(b, ggml_backend_cpu_buffer_type());
    }
}

} // namespace
