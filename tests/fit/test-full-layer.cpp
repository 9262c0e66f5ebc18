// Phase 2: converting dense-only layers of an expert model into full layers,
// front to back, with one overflowing layer per device.
//
// The synthetic expert model: blocks of 2 MiB dense weights and 18 MiB of
// experts (6 MiB each of up, gate and down), a 4 MiB output layer, 10 blocks.
// The partial layers of a device are its highest indices, so on the last
// device the output layer counts among them.
#include "tests/support/log_capture.h"
#include "synthetic.h"

#include <gtest/gtest.h>

namespace {

struct full_layer_fixture : placement_fixture {
    void SetUp() override { model.n_expert = 8; }

    // Starts phase 2 from `start`, measured as phase 1 would have left it.
    void convert(const std::vector<layer_placement> & start, const std::vector<int64_t> & targets) {
        for (size_t j = 0; j < start.size(); j++) {
            model.add_device(1024 * MiB);
        }
        run   = prepared_run(model, call, targets);
        ngl   = start;
        bufts.assign(start.size(), ggml_backend_cpu_buffer_type());
        mem   = measure_layer_placement(run, ngl, bufts);
        model.trials.clear();
        fit_convert_full_layers(run, ngl, mem, bufts);
    }
};

TEST_F(full_layer_fixture, nothing_to_convert_when_last_device_is_empty) {
    verbosity_guard verbosity(4);
    const std::string log = capture_log([&] { convert({{5, 5, 4}, {0, 0, 4}}, {100 * MiB, 100 * MiB}); });
    expect_placement(ngl, {{5, 5, 4}, {0, 0, 4}});
    EXPECT_TRUE(model.trials.empty());
    EXPECT_EQ(log.find("layers ("), std::string::npos); // no summary line
}

TEST_F(full_layer_fixture, one_device_converts_everything_then_records_the_extra_type) {
    verbosity_guard verbosity(4);
    const std::string log = capture_log([&] { convert({{11, 10, 4}}, {300 * MiB}); });
    // counts unchanged by the extra layer; the recorded type goes UP, then GATE
    expect_placement(ngl, {{11, 0, LAYER_FRACTION_GATE}});
    EXPECT_EQ(model.trials.size(), 3u);
    EXPECT_EQ(mem[0], 204 * MiB);
    const char * const expected[] = {
        "common_params_fit_impl: converting dense-only layers to full layers and filling them front-to-back with overflow to next device/system memory:",
        "common_params_fit_impl: set ngl_per_device[0].(n_layer, n_part)=(11, 0), id_dense_start=0",
        "common_params_fit_impl: trying to fit one extra layer with overflow_type=LAYER_FRACTION_UP",
        "common_params_fit_impl: set ngl_per_device[0].(n_layer, n_part, overflow_type)=(11, 0, UP), id_dense_start=1",
        "common_params_fit_impl: trying to fit one extra layer with overflow_type=LAYER_FRACTION_GATE",
        "common_params_fit_impl: set ngl_per_device[0].(n_layer, n_part, overflow_type)=(11, 0, GATE), id_dense_start=1",
        "common_params_fit_impl:   - SYN0: 11 layers ( 0 overflowing),    204 MiB used,    820 MiB free",
    };
    expect_lines(log, expected);
    llama_model_params P = llama_model_default_params();
    apply_layer_placement(run, ngl, bufts, P);
    EXPECT_TRUE(written_overrides(call).empty());
}

TEST_F(full_layer_fixture, first_device_takes_all_layers_equal_to_target) {
    convert({{0, 0, 4}, {11, 10, 4}}, {200 * MiB, 100 * MiB});
    expect_placement(ngl, {{10, 0, 4}, {1, 0, 4}});
    EXPECT_EQ(model.trials.size(), 2u); // one bound per pass, no extra layer
}

// One device holding the output layer and ten dense-only blocks (42 MiB).
// The search accepts blocks 0..3 as full layers (96 MiB) and fails at 0..4
// (114 MiB); the extra layer is block 4, which keeps attention and up on the
// device with UP (102 MiB), attention, up and gate with GATE (108 MiB), or
// attention alone with ATTN (96 MiB). Extra layers must stay strictly below.
TEST_F(full_layer_fixture, extra_layer_types_and_strict_comparison) {
    struct scenario {
        int64_t target_mib;
        int32_t type;
    };
    const scenario scenarios[] = {
        {96,  LAYER_FRACTION_MOE},  // search accepts 96 (equal), ATTN at 96 is not below
        {100, LAYER_FRACTION_ATTN},
        {102, LAYER_FRACTION_ATTN}, // UP at exactly the target does not fit
        {103, LAYER_FRACTION_UP},
        {110, LAYER_FRACTION_GATE},
    };
    for (const scenario & sc : scenarios) {
        SCOPED_TRACE(sc.target_mib);
        synth_model m;
        m.n_expert = 8;
        m.add_device(1024 * MiB);
        fit_call c;
        fit_run  r = prepared_run(m, c, {sc.target_mib * MiB});
        std::vector<layer_placement>            placement = {{11, 10, 4}};
        std::vector<ggml_backend_buffer_type_t> b         = {ggml_backend_cpu_buffer_type()};
        std::vector<int64_t>                    used      = measure_layer_placement(r, placement, b);
        m.trials.clear();
        fit_convert_full_layers(r, placement, used, b);
        expect_placement(placement, {{11, 7, sc.type}});
        EXPECT_EQ(m.trials.size(), 5u); // bound, two search steps, two extra-layer trials
        EXPECT_LE(used[0], sc.target_mib * MiB);
    }
}

// Two devices: device 0 fills with full layers taken from device 1, then
// gets one extra layer whose gate and down tensors overflow into device 1.
TEST_F(full_layer_fixture, extra_layer_overflows_into_next_device) {
    convert({{0, 0, 4}, {11, 10, 4}}, {150 * MiB, 100 * MiB});
    expect_placement(ngl, {{8, 1, LAYER_FRACTION_UP}, {3, 0, LAYER_FRACTION_GATE}});
    EXPECT_EQ(bufts[0], model.devices[1]->buft());
    EXPECT_EQ(bufts[1], ggml_backend_cpu_buffer_type());
    EXPECT_EQ(mem, (std::vector<int64_t>{148 * MiB, 56 * MiB}));
    EXPECT_EQ(model.trials.size(), 8u);

    llama_model_params P = llama_model_default_params();
    apply_layer_placement(run, ngl, bufts, P);
    const std::vector<std::pair<std::string, ggml_backend_buffer_type_t>> expected = {
        {"blk\\.7\\.ffn_(gate|gate_up|down).*", model.devices[1]->buft()}};
    EXPECT_EQ(written_overrides(call), expected);
}

TEST_F(full_layer_fixture, overflow_must_also_stay_below_the_next_target) {
    // with UP, device 1 would hold 26 MiB plus 12 MiB of overflow: 38 MiB
    const std::pair<int64_t, layer_placement> cases[] = {
        {39, {8, 1, LAYER_FRACTION_UP}},
        {38, {7, 0, LAYER_FRACTION_MOE}},
    };
    for (const auto & [target1, device0] : cases) {
        SCOPED_TRACE(target1);
        synth_model m;
        m.n_expert = 8;
        m.add_device(1024 * MiB);
        m.add_device(1024 * MiB);
        fit_call c;
        fit_run  r = prepared_run(m, c, {150 * MiB, target1 * MiB});
        std::vector<layer_placement>            placement = {{0, 0, 4}, {11, 10, 4}};
        std::vector<ggml_backend_buffer_type_t> b(2, ggml_backend_cpu_buffer_type());
        std::vector<int64_t>                    used = measure_layer_placement(r, placement, b);
        fit_convert_full_layers(r, placement, used, b);
        EXPECT_EQ(placement[0].n_layer, device0.n_layer);
        EXPECT_EQ(placement[0].n_part, device0.n_part);
        EXPECT_EQ(placement[0].overflow_type, device0.overflow_type);
        EXPECT_LE(used[1], target1 * MiB);
    }
}

// Device 1 holds three full blocks besides its dense-only ones; one search
// step takes all eight dense-only blocks and nothing is left to convert.
TEST_F(full_layer_fixture, search_that_takes_every_dense_only_layer_ends_the_passes) {
    verbosity_guard verbosity(4);
    const std::string log = capture_log([&] { convert({{0, 0, 4}, {11, 8, 4}}, {160 * MiB, 1000 * MiB}); });
    expect_placement(ngl, {{8, 0, 4}, {3, 0, 4}});
    EXPECT_EQ(model.trials.size(), 2u); // the bound and one step
    EXPECT_TRUE(has_line(log, "common_params_fit_impl: set ngl_per_device[0].(n_layer, n_part)=(8, 0), id_dense_start=2"));
    EXPECT_EQ(log.find("trying to fit one extra layer"), std::string::npos);
    EXPECT_EQ(log.find("SYN1:"), std::string::npos); // the device after the last pass gets no summary
}

TEST_F(full_layer_fixture, device_already_over_target_takes_one_step) {
    verbosity_guard verbosity(4);
    const std::string log = capture_log([&] { convert({{11, 10, 4}}, {30 * MiB}); });
    expect_placement(ngl, {{11, 10, 4}});
    // bound, one step to (11, 9), then UP and ATTN for the extra layer
    EXPECT_EQ(model.trials.size(), 4u);
    EXPECT_TRUE(has_line(log, "common_params_fit_impl: set ngl_per_device_high[0].(n_layer, n_part)=(11, 9), id_dense_start_high=0"));
}

// The whole core on an expert model: probe surplus, phase 1, phase 2, applied.
TEST(fit_expert_model, surplus_converts_and_applies_overflow) {
    synth_model model;
    model.n_expert = 8;
    model.add_device(100 * MiB);
    fit_call call;
    call.impl(model);
    EXPECT_EQ(call.mparams.n_gpu_layers, 11);
    EXPECT_EQ(call.mparams.tensor_buft_overrides, call.tbo.data());
    const ggml_backend_buffer_type_t cpu = ggml_backend_cpu_buffer_type();
    std::vector<std::pair<std::string, ggml_backend_buffer_type_t>> expected = {
        {"blk\\.4\\.ffn_(gate|up|gate_up|down).*", cpu}};
    for (int il = 5; il <= 10; il++) {
        expected.emplace_back("blk\\." + std::to_string(il) + "\\.ffn_(up|down|gate_up|gate)_(ch|)exps", cpu);
    }
    EXPECT_EQ(written_overrides(call), expected);
}

TEST(fit_expert_model, deficit_keeps_the_dense_only_placement) {
    synth_model model;
    model.n_expert = 8;
    model.add_device(20 * MiB);
    fit_call call;
    verbosity_guard verbosity(4);
    const std::string log = capture_log([&] { call.impl(model); });
    EXPECT_EQ(log.find("converting dense-only layers"), std::string::npos);
    EXPECT_TRUE(has_line(log, "common_params_fit_impl: filling dense-only layers back-to-front:"));
    EXPECT_EQ(call.mparams.n_gpu_layers, 1);
    EXPECT_TRUE(written_overrides(call).empty());
}

} // namespace
