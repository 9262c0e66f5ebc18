// Projection, context reduction, refusals and the expert probe of the core.
#include "tests/support/log_capture.h"
#include "synthetic.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

namespace {

// 10 blocks of 20 MiB and a 4 MiB output layer: 204 MiB with every layer offloaded.
constexpr int64_t FULL_MODEL = 204 * MiB;

// Each scenario leaves at least its margin free on every device with the whole model, so one
// measurement is enough and the placement fields stay null. For two devices, 220 - 120 and 184 -
// 84 both equal the 100 MiB margins, and equality counts as fitting.
TEST(fit_projection, no_change_needed) {
    struct scenario {
        const char *          name;
        std::vector<int64_t>  free;
        std::vector<int64_t>  margin;
    };
    const scenario scenarios[] = {
        {"one device, equal fits",      {FULL_MODEL + 96 * MiB},    {96 * MiB}},
        {"two devices, both fit",       {300 * MiB, 300 * MiB},     {100 * MiB, 100 * MiB}},
        {"two devices, equal fits",     {220 * MiB, 184 * MiB},     {100 * MiB, 100 * MiB}}, // 120 + 84 MiB used
    };
    for (const scenario & sc : scenarios) {
        SCOPED_TRACE(sc.name);
        // Model and call are rebuilt for each scenario, so trials from one scenario do not count
        // toward the next.
        synth_model model;
        fit_call    call;
        for (size_t j = 0; j < sc.free.size(); j++) {
            model.add_device(sc.free[j]);
            // Margins are indexed per device, in the order the devices were added.
            call.margins[j] = size_t(sc.margin[j]);
        }
        // Zero marks the context as unset, for the fit to fill in.
        call.cparams.n_ctx = 0;
        const llama_model_params before = call.mparams;
        ASSERT_EQ(call.fit(model), 0);
        EXPECT_EQ(model.trials.size(), 1u);
        EXPECT_EQ(call.cparams.n_ctx, model.n_ctx_train); // unset: the full context
        EXPECT_EQ(call.mparams.n_gpu_layers, before.n_gpu_layers);
        EXPECT_EQ(call.mparams.tensor_split, nullptr);
        EXPECT_EQ(call.mparams.tensor_buft_overrides, nullptr);
    }
}

// An unset context becomes n_ctx_train times n_seq_max only when the cache is not unified and
// n_seq_max is nonzero, and that larger size costs a second measurement. For example 4096 * 4
// gives 16384, while 2^31 * 4 = 2^33 is capped at 4294967295.
TEST(fit_projection, sequences_scale_an_unset_context) {
    struct scenario {
        bool     kv_unified;
        uint32_t n_seq_max;
        uint32_t n_ctx_train;
        uint32_t expected_n_ctx;
        size_t   measurements;
    };
    const scenario scenarios[] = {
        {true,  4, 4096,        4096,        1},
        {false, 0, 4096,        4096,        1},
        {false, 4, 4096,        16384,       2},
        {false, 4, 1u << 31,    4294967295u, 2}, // capped
    };
    for (const scenario & sc : scenarios) {
        SCOPED_TRACE(sc.expected_n_ctx);
        synth_model model;
        model.n_ctx_train = sc.n_ctx_train;
        model.add_device(1024 * MiB);
        fit_call call;
        call.cparams.n_ctx      = 0;
        call.cparams.kv_unified = sc.kv_unified;
        call.cparams.n_seq_max  = sc.n_seq_max;
        ASSERT_EQ(call.fit(model), 0);
        EXPECT_EQ(call.cparams.n_ctx, sc.expected_n_ctx);
        ASSERT_EQ(model.trials.size(), sc.measurements);
        // With a single measurement the last trial is the first one, which ran with the unset
        // context 0.
        EXPECT_EQ(model.trials.back().n_ctx, sc.measurements == 2 ? sc.expected_n_ctx : 0u);
    }
}

// One device, 10 KiB of KV cache per token: 1000 to 2000 tokens of context
// cost 10240 bytes per token on top of the weights.
struct reduction_fixture : ::testing::Test {
    synth_model model;
    fit_call    call;

    // Full context 2000 with a floor of 1000. At 1024 bytes per token in each of the ten blocks, a
    // token costs the 10240 bytes that free_for assumes.
    void SetUp() override {
        model.n_ctx_train  = 2000;
        model.kv_per_token = 1024;
        call.cparams.n_ctx = 0;
        call.n_ctx_min     = 1000;
    }
    // free bytes for which the interpolation lands exactly on n_ctx
    int64_t free_for(uint32_t n_ctx) const { return FULL_MODEL + 10240 * int64_t(n_ctx); }
};

// The fit measures at the full 2000 and at the floor 1000, interpolates the context that free
// memory buys, then rounds down to a multiple of 256 without going below the floor. 1200 and 1100
// both give 1024; 1020 gives 768, so the floor 1000 is taken instead.
TEST_F(reduction_fixture, interpolates_and_rounds_down_to_256) {
    const std::pair<uint32_t, uint32_t> cases[] = {
        {1200, 1024},
        {1100, 1024},
        {1020, 1000}, // 768 is below the floor
    };
    for (const auto & [interpolated, expected] : cases) {
        SCOPED_TRACE(interpolated);
        // A fresh model with only the fixture's context and cache settings copied over, so each
        // case starts with no devices and no trials.
        synth_model m = {};
        m.n_ctx_train  = model.n_ctx_train;
        m.kv_per_token = model.kv_per_token;
        m.add_device(free_for(interpolated));
        fit_call c;
        c.cparams.n_ctx = 0;
        c.n_ctx_min     = 1000;
        ASSERT_EQ(c.fit(m), 0);
        EXPECT_EQ(c.cparams.n_ctx, expected);
        ASSERT_EQ(m.trials.size(), 2u);             // projection, then the floor
        EXPECT_EQ(m.trials[1].n_ctx, 1000u);
        EXPECT_EQ(c.mparams.n_gpu_layers, -1);      // no layer placement
    }
}

// MiB figures are truncated. 204 MiB plus 20480000 bytes prints as 223; free_for(1200) is 204 MiB
// plus 12288000 bytes and prints as 215; their difference of about 7.8 MiB prints as 7. The target
// reads 0 MiB because no margin was set.
TEST_F(reduction_fixture, logs_the_reduction) {
    model.add_device(free_for(1200));
    verbosity_guard verbosity(4);
    const std::string log = capture_log([&] { ASSERT_EQ(call.fit(model), 0); });
    const char * const expected[] = {
        "common_params_fit_impl: getting device memory data for initial parameters:",
        "common_params_fit_impl: projected to use 223 MiB of device memory vs. 215 MiB of free device memory",
        "common_params_fit_impl: cannot meet free memory target of 0 MiB, need to reduce device memory by 7 MiB",
        // (20480000 - 10240000) / 1000 * (2000 - 1024) bytes
        "common_params_fit_impl: context size reduced from 2000 to 1024 -> need 9 MiB less memory in total",
        "common_params_fit_impl: entire model can be fit by reducing context",
        "common_fit_params: successfully fit params to free device memory",
    };
    expect_lines(log, expected);
}

// free_for(900) is less than the floor itself needs, so the context stops at 1000 and layer
// placement keeps fewer than all eleven layers on the device.
TEST_F(reduction_fixture, floor_that_still_does_not_fit_goes_on_to_placement) {
    model.add_device(free_for(900));
    ASSERT_EQ(call.fit(model), 0);
    EXPECT_EQ(call.cparams.n_ctx, 1000u);
    EXPECT_GE(model.trials.size(), 3u); // projection, floor, placement trials
    EXPECT_LT(call.mparams.n_gpu_layers, 11);
}

// Without a floor, the second measurement is taken at context 0.
TEST_F(reduction_fixture, no_floor_measures_context_zero) {
    model.add_device(free_for(900));
    call.n_ctx_min = 0;
    ASSERT_EQ(call.fit(model), 0);
    ASSERT_GE(model.trials.size(), 2u);
    EXPECT_EQ(model.trials[1].n_ctx, 0u);
    EXPECT_EQ(call.cparams.n_ctx, 0u); // the library's own choice: no gain, left at 0
}

// Reduction is skipped in two cases: a floor of 4294967295, read as a request for the full
// context, and a floor above n_ctx_train. Either way the unset context becomes 2000.
TEST_F(reduction_fixture, full_context_requested_or_floor_above_default) {
    const std::pair<uint32_t, const char *> cases[] = {
        {4294967295u, "common_params_fit_impl: user has requested full context size of 2000 -> no change"},
        {3000,        "common_params_fit_impl: default model context size is 2000 which is <= the min. context size of 3000 -> no change"},
    };
    verbosity_guard verbosity(4);
    for (const auto & [n_ctx_min, line] : cases) {
        synth_model m;
        m.n_ctx_train  = 2000;
        m.kv_per_token = 1024;
        m.add_device(free_for(1200));
        fit_call c;
        c.cparams.n_ctx = 0;
        c.n_ctx_min     = n_ctx_min;
        const std::string log = capture_log([&] { ASSERT_EQ(c.fit(m), 0); });
        EXPECT_TRUE(has_line(log, line)) << log;
        EXPECT_EQ(c.cparams.n_ctx, 2000u);
        for (size_t t = 1; t < m.trials.size(); t++) { // the first one ran with the unset size
            EXPECT_EQ(m.trials[t].n_ctx, 2000u);
        }
    }
}

TEST_F(reduction_fixture, context_given_by_caller_is_kept) {
    model.add_device(free_for(1200));
    // A context given by the caller is not reduced, and the shortfall is met by placing fewer
    // layers.
    call.cparams.n_ctx = 2000;
    verbosity_guard verbosity(4);
    const std::string log = capture_log([&] { ASSERT_EQ(call.fit(model), 0); });
    EXPECT_TRUE(has_line(log, "common_params_fit_impl: context size set by user to 2000 -> no change"));
    EXPECT_EQ(call.cparams.n_ctx, 2000u);
    EXPECT_LT(call.mparams.n_gpu_layers, 11);
}

// Two devices of 170 and 117 MiB with 16 MiB margins; 1 KiB per token and
// layer, so 10 KiB per token. The even split puts blocks 0..5 on device 0 and
// blocks 6..9 and the output layer on device 1. The budget keeps back room
// for whole layers: w = 204 MiB / 10 layers, reserve w * (2 devices + 1) / 2
// without experts, / 6 with. The context is what the rest buys, rounded down
// to 256: (287 - 32 - 204 MiB - reserve) / 10 KiB is 2089 -> 2048 without
// experts and 4177 -> 4096 with. The numbers are chosen so that a reserve a
// little off lands on another multiple of 256: without experts / 3, or
// w * 2 devices, gives 3133 -> 3072; with experts / 5 gives 3969 -> 3840 and
// w * 2 devices gives 4526 -> 4352.
TEST(fit_projection, two_devices_reduce_context_less_a_whole_layer_reserve) {
    struct scenario {
        uint32_t     n_expert;
        uint32_t     n_ctx;
        const char * reduced;
    };
    const scenario scenarios[] = {
        {0, 2048, "common_params_fit_impl: context size reduced from 8192 to 2048 -> need 60 MiB less memory in total"},
        {8, 4096, "common_params_fit_impl: context size reduced from 8192 to 4096 -> need 40 MiB less memory in total"},
    };
    for (const scenario & sc : scenarios) {
        SCOPED_TRACE(sc.n_expert);
        synth_model model;
        // 8192 is the full context that both reductions start from.
        model.n_ctx_train  = 8192;
        model.kv_per_token = 1024;
        model.n_expert     = sc.n_expert;
        model.add_device(170 * MiB);
        model.add_device(117 * MiB).description = "Synthetic GPU 1, wide"; // the other name is padded to it
        fit_call call;
        call.cparams.n_ctx = 0;
        call.n_ctx_min     = 1024;
        call.margins[0]    = 16 * MiB;
        call.margins[1]    = 16 * MiB;
        verbosity_guard   verbosity(4);
        const std::string log = capture_log([&] { ASSERT_EQ(call.fit(model), 0); });
        // Used 168 and 116 MiB leave 2 and 1 MiB free, 284 MiB in total, against 287 - 2 * 16 =
        // 255 MiB allowed, hence 29 MiB less. Cutting 8192 tokens to 2048 saves 6144 * 10 KiB = 60
        // MiB, and cutting to 4096 saves 40 MiB. The targets are free memory minus margin: 154 and
        // 101 MiB.
        const char * const expected[] = {
            "common_params_fit_impl: projected memory use with initial parameters [MiB]:",
            "common_params_fit_impl:   - SYN0 (Synthetic GPU 0)      :    340 total,    168 used,      2 free vs. target of     16",
            "common_params_fit_impl:   - SYN1 (Synthetic GPU 1, wide):    234 total,    116 used,      1 free vs. target of     16",
            "common_params_fit_impl: projected to use 284 MiB of device memory vs. 287 MiB of free device memory",
            "common_params_fit_impl: cannot meet free memory targets on all devices, need to use 29 MiB less in total",
            sc.reduced,
            "common_params_fit_impl: entire model should be fit across devices by reducing context",
            "common_params_fit_impl: id=0, target=154 MiB",
            "common_params_fit_impl: id=1, target=101 MiB",
        };
        expect_lines(log, expected);
        EXPECT_EQ(call.cparams.n_ctx, sc.n_ctx);
        // the layer placement followed the reduction
        EXPECT_EQ(call.mparams.tensor_split, call.split.data());
        EXPECT_GE(call.mparams.n_gpu_layers, 0);
    }
}

// Without devices the host's total memory is what counts, against the first margin.
TEST(fit_projection, host_only_success) {
    // No device is added, so the host's total memory is compared against margins[0]. In the first
    // case, 204 MiB plus 10 MiB of cache for 1024 tokens is 214, leaving 810 MiB over the 64 MiB
    // margin. The second case sizes total memory at 1200 tokens' worth plus the margin, 279 MiB
    // after truncation.
    struct scenario {
        const char *              name;
        uint64_t                  host_total;
        uint32_t                  n_ctx_given;
        uint32_t                  n_ctx;
        std::vector<const char *> lines;
    };
    const scenario scenarios[] = {
        {"fits as given", 1024 * MiB, 1024, 1024, {
            "common_params_fit_impl: projected to use 214 MiB of host memory vs. 1024 MiB of total host memory",
            "common_params_fit_impl: will leave 810 >= 64 MiB of system memory, no changes needed"}},
        // interpolated to 1200 tokens, rounded down to 1024
        {"fits with less context", FULL_MODEL + 10240 * 1200 + 64 * MiB, 0, 1024, {
            "common_params_fit_impl: projected to use 223 MiB of host memory vs. 279 MiB of total host memory",
            "common_params_fit_impl: cannot meet free memory target of 64 MiB, need to reduce device memory by 7 MiB",
            "common_params_fit_impl: context size reduced from 2000 to 1024 -> need 9 MiB less memory in total",
            "common_params_fit_impl: entire model can be fit by reducing context"}},
    };
    for (const scenario & sc : scenarios) {
        SCOPED_TRACE(sc.name);
        synth_model model;
        model.n_ctx_train  = 2000;
        model.kv_per_token = 1024;
        model.host_total   = sc.host_total;
        model.host_free    = 16 * MiB; // not what the host is measured against
        fit_call call;
        call.cparams.n_ctx = sc.n_ctx_given;
        call.n_ctx_min     = 1000;
        call.margins[0]    = 64 * MiB;
        verbosity_guard   verbosity(4);
        const std::string log = capture_log([&] { EXPECT_EQ(call.fit(model), 0); });
        for (const char * line : sc.lines) {
            EXPECT_TRUE(has_line(log, line)) << line << "\n--- log:\n" << log;
        }
        EXPECT_EQ(call.cparams.n_ctx, sc.n_ctx);
        // A host-only fit leaves layer placement alone: n_gpu_layers stays at -1 and no override
        // list is set.
        EXPECT_EQ(call.mparams.n_gpu_layers, -1);
        EXPECT_EQ(call.mparams.tensor_buft_overrides, nullptr);
    }
}

// Large context spans and byte counts: the interpolation product exceeds 64 bits.
TEST(fit_projection, interpolation_of_very_large_contexts) {
    // 2^24 context times 256 sequences is 2^32, capped at 4294967295, and the floor is 256 tokens
    // for each of the 256 sequences, 65536. The byte gap k * span is about 4.4e13, and multiplying
    // it by a span of about 4.3e9 goes past 2^64.
    synth_model model;
    model.n_ctx_train  = 1u << 24;
    model.kv_per_token = 1024;
    const int64_t  k        = 10240;                  // bytes per token
    const uint64_t span     = 4294967295u - 65536u;   // full (capped) minus floor
    const int64_t  used_min = FULL_MODEL + k * 65536;
    // Free memory is the use at the floor plus half of k * span, so the interpolation lands midway
    // along the span.
    model.add_device(uint64_t(used_min) + uint64_t(k / 2) * span);

    fit_call call;
    call.cparams.n_ctx     = 0;
    call.cparams.n_seq_max = 256;
    call.n_ctx_min         = 256;
    // 65536 + 2147450879 = 2147516415, and the nearest multiple of 65536 below it is 2^31.
    ASSERT_EQ(call.fit(model), 0);
    // floor + span / 2, rounded down to a multiple of 256 * 256
    EXPECT_EQ(call.cparams.n_ctx, 2147483648u);
}

// Device 0 cannot hold its even share, but the two devices together have room to spare. So no
// shortfall is logged, the context stays at n_ctx_train, and all eleven layers are placed.
TEST(fit_projection, total_surplus_places_layers_without_touching_context) {
    synth_model model;
    model.add_device(100 * MiB);  // holds 120 MiB with the even split
    model.add_device(400 * MiB);
    fit_call call;
    call.cparams.n_ctx = 0;
    call.n_ctx_min     = 1;
    verbosity_guard verbosity(4);
    const std::string log = capture_log([&] { ASSERT_EQ(call.fit(model), 0); });
    EXPECT_EQ(log.find("cannot meet"), std::string::npos);
    EXPECT_EQ(call.cparams.n_ctx, model.n_ctx_train);
    for (size_t t = 1; t < model.trials.size(); t++) { // the first one ran with the unset size
        EXPECT_EQ(model.trials[t].n_ctx, model.n_ctx_train);
    }
    EXPECT_EQ(call.mparams.n_gpu_layers, 11);
    EXPECT_EQ(call.mparams.tensor_split, call.split.data());
    EXPECT_LE(call.split[0], 5.0f); // 5 blocks = 100 MiB
}

// Each setup breaks one precondition. The measurement count shows when the refusal happens: tensor
// split mode before any trial, every other refusal after the first trial. The caller's context of
// 1024 is kept in each case.
TEST(fit_projection, refusals) {
    struct refusal {
        const char *                                     message;
        std::function<void(synth_model &, fit_call &)>   setup;
        size_t                                           measurements;
    };
    // A NaN split entry must also count as set by the user, just as a nonzero value does.
    const float nan = std::nanf("");
    // Static, so the capture-less lambdas can reach them; user_split[1] holds whatever the last
    // case to run wrote there.
    static llama_model_tensor_buft_override user_tbo[2] = {{"blk\\.0\\..*", nullptr}, {nullptr, nullptr}};
    static float user_split[2] = {0.0f, 0.0f};
    const refusal refusals[] = {
        {"llama_params_fit is not implemented for SPLIT_MODE_TENSOR, abort",
         [](synth_model &, fit_call & c) { c.mparams.split_mode = LLAMA_SPLIT_MODE_TENSOR; }, 0},
        {"was unable to fit model into system memory by reducing context, abort",
         [](synth_model & m, fit_call &) { m.devices.clear(); m.dev_free.clear(); m.dev_total.clear(); m.host_total = 100 * MiB; }, 1},
        {"n_gpu_layers already set by user to 5, abort",
         [](synth_model &, fit_call & c) { c.mparams.n_gpu_layers = 5; }, 1},
        {"did not provide a buffer to write the tensor_split to, abort",
         [](synth_model &, fit_call & c) { c.split.clear(); }, 1},
        {"model_params::tensor_split already set by user, abort",
         [](synth_model &, fit_call & c) { user_split[1] = 1.0f; c.mparams.tensor_split = user_split; }, 1},
        {"model_params::tensor_split already set by user, abort",
         [nan](synth_model &, fit_call & c) { user_split[1] = nan; c.mparams.tensor_split = user_split; }, 1},
        {"changing weight allocation for LLAMA_SPLIT_MODE_ROW not implemented, abort",
         [](synth_model &, fit_call & c) { c.mparams.split_mode = LLAMA_SPLIT_MODE_ROW; }, 1},
        {"did not provide buffer to set tensor_buft_overrides, abort",
         [](synth_model &, fit_call & c) { c.tbo.clear(); }, 1},
        {"model_params::tensor_buft_overrides already set by user, abort",
         [](synth_model &, fit_call & c) { c.mparams.tensor_buft_overrides = user_tbo; }, 1},
    };
    for (const refusal & r : refusals) {
        SCOPED_TRACE(r.message);
        synth_model model;
        model.add_device(50 * MiB);
        model.add_device(50 * MiB);
        fit_call call; // caller-given context: no reduction
        // setup runs after both 50 MiB devices exist, which is why the host-only case clears them
        // again.
        r.setup(model, call);
        try {
            call.impl(model);
            ADD_FAILURE() << "no refusal";
        } catch (const common_params_fit_exception & e) {
            EXPECT_STREQ(e.what(), r.message);
        }
        EXPECT_EQ(model.trials.size(), r.measurements);
        EXPECT_EQ(call.cparams.n_ctx, 1024u);
    }
}

// A split of all zeros and an override list that ends at its first entry both read as unset, so
// the fit goes ahead and replaces the split pointer with its own buffer.
TEST(fit_projection, caller_values_that_mean_unset_are_accepted) {
    static float                            zeros[2] = {0.0f, 0.0f};
    static llama_model_tensor_buft_override empty[1] = {{nullptr, nullptr}};
    synth_model model;
    model.add_device(100 * MiB);
    model.add_device(100 * MiB);
    fit_call call;
    call.mparams.tensor_split          = zeros;
    call.mparams.tensor_buft_overrides = empty;
    EXPECT_NO_THROW(call.impl(model));
    EXPECT_EQ(call.mparams.tensor_split, call.split.data());
}

// Experts: 2 MiB of dense weights and 18 MiB of experts per block.
TEST(fit_projection, expert_probe_moves_all_experts_to_host) {
    synth_model model;
    model.n_expert = 8;
    model.add_device(100 * MiB);
    fit_call call;
    verbosity_guard verbosity(4);
    const std::string log = capture_log([&] { call.impl(model); });
    // The second trial is the expert probe: one override sending every block's experts to the CPU
    // buffer type, with n_gpu_layers left at -1.
    ASSERT_GE(model.trials.size(), 2u);
    const std::vector<std::pair<std::string, ggml_backend_buffer_type_t>> probe = {
        {"blk\\.\\d+\\.ffn_(up|down|gate_up|gate)_(ch|)exps", ggml_backend_cpu_buffer_type()}};
    EXPECT_EQ(model.trials[1].overrides, probe);
    EXPECT_EQ(model.trials[1].n_gpu_layers, -1);
    // 24 MiB with experts in host memory leaves 76 MiB
    EXPECT_TRUE(has_line(log, "common_params_fit_impl: with only dense weights in device memory there is a total surplus of 76 MiB"));
    // The lone device's target equals its whole free memory because no margin was set.
    EXPECT_TRUE(has_line(log, "common_params_fit_impl: id=0, target=100 MiB"));
    EXPECT_EQ(call.mparams.tensor_buft_overrides, call.tbo.data());
}

// Dense weights of 10 * 2 + 4 = 24 MiB against 20 MiB free leave a 4 MiB deficit, so the
// conversion to full layers is skipped.
TEST(fit_projection, expert_probe_deficit) {
    synth_model model;
    model.n_expert = 8;
    model.add_device(20 * MiB);
    fit_call call;
    verbosity_guard verbosity(4);
    const std::string log = capture_log([&] { call.impl(model); });
    EXPECT_TRUE(has_line(log, "common_params_fit_impl: with only dense weights in device memory there is still a total deficit of 4 MiB"));
    EXPECT_EQ(log.find("converting dense-only layers"), std::string::npos);
}

} // namespace
