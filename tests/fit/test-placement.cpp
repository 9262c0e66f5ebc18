// Applying a layer placement to model parameters and measuring it.
#include "synthetic.h"

#include <gtest/gtest.h>

namespace {

using overrides_t = std::vector<std::pair<std::string, ggml_backend_buffer_type_t>>;

// Builds the block-index prefix of an override regex, and the tests append MOE or UP to it:
// pattern(7, UP) gives "blk\\.7\\.ffn_(gate|gate_up|down).*".
std::string pattern(uint32_t il, const char * suffix) {
    return "blk\\." + std::to_string(il) + suffix;
}

// Suffix that the partial layers of type 4 receive in these tests, matching the up, down, gate and
// gate_up expert tensors of one block.
const char * const MOE  = "\\.ffn_(up|down|gate_up|gate)_(ch|)exps";
// Suffix for a first partial layer of type LAYER_FRACTION_UP: gate, gate_up and down go to the
// given buffer type, and the rest of the block stays with its device.
const char * const UP   = "\\.ffn_(gate|gate_up|down).*";

// Keeps the synthetic model, the caller's buffers and the prepared run together. devices() has to
// run first, because it prepares run, and cpu_bufts() sizes its result by run.devs.
struct placement_fixture : ::testing::Test {
    synth_model model;
    fit_call    call;
    fit_run     run;

    void devices(size_t nd) {
        for (size_t j = 0; j < nd; j++) {
            model.add_device(1024 * MiB);
        }
        // Every target is zero because the tests here only apply or measure placements given by
        // hand.
        run = prepared_run(model, call, std::vector<int64_t>(nd, 0));
        call.split.assign(16, -1.0f); // untouched entries stay recognisable
    }
    // Each call starts from default parameters, so P shows only what apply_layer_placement writes.
    // The split and override entries land in call.split and call.tbo, and P then points to those
    // buffers.
    llama_model_params apply(const std::vector<layer_placement> & ngl, const std::vector<ggml_backend_buffer_type_t> & bufts) {
        llama_model_params P = llama_model_default_params();
        apply_layer_placement(run, ngl, bufts, P);
        return P;
    }
    // One entry per device. A device's entry is the buffer type its first partial layer overflows
    // into, as first_partial_layer_uses_device_type_and_buffer shows.
    std::vector<ggml_backend_buffer_type_t> cpu_bufts() {
        return std::vector<ggml_backend_buffer_type_t>(run.devs.size(), ggml_backend_cpu_buffer_type());
    }
};

// Eleven layers are the ten blocks plus the output layer, all of them full. No override is
// written, yet both pointers still lead to the caller's buffers.
TEST_F(placement_fixture, one_device_whole_model) {
    devices(1);
    const llama_model_params P = apply({{11, 0, 4}}, cpu_bufts());
    EXPECT_EQ(P.n_gpu_layers, 11);
    EXPECT_EQ(P.tensor_split, call.split.data());
    EXPECT_EQ(call.split[0], -1.0f); // one device: the buffer is not written
    EXPECT_EQ(P.tensor_buft_overrides, call.tbo.data());
    EXPECT_TRUE(written_overrides(call).empty());
}

// Layers go to devices in index order, and a device's partial layers are its highest ones. Device
// 0 gets 0..4, all partial; device 1 gets 5..10 with 6..10 partial, so block 5 alone has no
// override. The split holds each device's layer count.
TEST_F(placement_fixture, two_devices_all_partial) {
    devices(2);
    const ggml_backend_buffer_type_t cpu = ggml_backend_cpu_buffer_type();
    const llama_model_params P = apply({{5, 5, 4}, {6, 5, 4}}, cpu_bufts());
    EXPECT_EQ(P.n_gpu_layers, 11);
    EXPECT_EQ(call.split[0], 5.0f);
    EXPECT_EQ(call.split[1], 6.0f);
    overrides_t expected;
    for (uint32_t il : {0, 1, 2, 3, 4, 6, 7, 8, 9, 10}) {
        expected.emplace_back(pattern(il, MOE), cpu);
    }
    EXPECT_EQ(written_overrides(call), expected);
    // The entry after the ten overrides ends the list with a null buffer type.
    EXPECT_EQ(call.tbo[10].buft, nullptr);
}

TEST_F(placement_fixture, first_partial_layer_uses_device_type_and_buffer) {
    devices(2);
    const ggml_backend_buffer_type_t cpu  = ggml_backend_cpu_buffer_type();
    const ggml_backend_buffer_type_t next = model.devices[1]->buft();
    // Device 0 takes blocks 0..7, and 7 is partial as UP into device 1's type. Device 1 takes
    // 8..10 with 9 and 10 partial, and the first of these uses device 1's own entry, the CPU type.
    apply({{8, 1, LAYER_FRACTION_UP}, {3, 2, 4}}, {next, cpu});
    const overrides_t expected = {
        {pattern(7, UP), next},
        {pattern(9, MOE), cpu},
        {pattern(10, MOE), cpu},
    };
    EXPECT_EQ(written_overrides(call), expected);
}

TEST_F(placement_fixture, empty_placement) {
    devices(3);
    const llama_model_params P = apply({{}, {}, {}}, cpu_bufts());
    EXPECT_EQ(P.n_gpu_layers, 0);
    // With several devices every split entry is written, here each as zero; the single-device case
    // leaves the buffer alone.
    EXPECT_EQ(std::vector<float>(call.split.begin(), call.split.begin() + 3), std::vector<float>(3, 0.0f));
    EXPECT_TRUE(written_overrides(call).empty());
    EXPECT_EQ(P.tensor_buft_overrides, call.tbo.data());
}

TEST_F(placement_fixture, override_limit) {
    devices(1);
    // Room for four entries means three overrides plus the null entry that ends the list.
    run.n_overrides_max = 4;
    // 3 overrides fit with the null entry behind them
    llama_model_params P = apply({{4, 3, 4}}, cpu_bufts());
    EXPECT_EQ(written_overrides(call).size(), 3u);

    P = llama_model_default_params();
    try {
        // Four partial layers would need five entries, so this call throws. Afterwards the buffer
        // still reads as three overrides, and P already points to it.
        apply_layer_placement(run, {{5, 4, 4}}, cpu_bufts(), P);
        FAIL() << "no exception";
    } catch (const common_params_fit_exception & e) {
        EXPECT_STREQ(e.what(), "llama_max_tensor_buft_overrides() == 4 is insufficient for model");
    }
    EXPECT_EQ(written_overrides(call).size(), 3u);
    EXPECT_EQ(call.tbo[3].pattern, nullptr);
    EXPECT_EQ(P.tensor_buft_overrides, call.tbo.data());
}

TEST_F(placement_fixture, layer_index_limit) {
    devices(2);
    // With two offloaded layers the placement takes the last two indices: block 999 on device 0
    // and the output layer 1000 on device 1.
    run.n_layer = 1000; // indices 0..999 are blocks, 1000 is the output layer

    llama_model_params P = apply({{1, 1, 4}, {1, 0, 4}}, cpu_bufts());
    ASSERT_EQ(written_overrides(call).size(), 1u);
    EXPECT_EQ(written_overrides(call)[0].first, pattern(999, MOE));

    // Sentinels reveal which entries the next call touches. Making index 1000 partial has to raise
    // the generic runtime_error, not the fit exception, and n_gpu_layers is already set when it
    // does.
    for (auto & o : call.tbo) {
        o = {"sentinel", nullptr};
    }
    P = llama_model_default_params();
    try {
        apply_layer_placement(run, {{1, 1, 4}, {1, 1, 4}}, cpu_bufts(), P);
        FAIL() << "no exception";
    } catch (const common_params_fit_exception &) {
        FAIL() << "wrong exception";
    } catch (const std::runtime_error & e) {
        EXPECT_STREQ(e.what(), "at most 1000 model layers are supported");
    }
    // the override for 999 was written, no null entry after it, pointer unset
    EXPECT_EQ(std::string(call.tbo[0].pattern), pattern(999, MOE));
    EXPECT_STREQ(call.tbo[1].pattern, "sentinel");
    EXPECT_EQ(P.tensor_buft_overrides, nullptr);
    EXPECT_EQ(P.n_gpu_layers, 2);
}

TEST_F(placement_fixture, overflow_type_only_read_for_partial_layers) {
    devices(2);
    // Device 0 has no partial layer, so its type 99 is never checked. Device 1 takes blocks 3..10,
    // and only layer 10 is partial.
    apply({{3, 0, 99}, {8, 1, 4}}, cpu_bufts());
    EXPECT_EQ(written_overrides(call).size(), 1u);
}

TEST_F(placement_fixture, invalid_overflow_type_stops_the_process) {
    devices(1);
    // Type 0 on a partial layer ends the process, and the death test looks for the text "fatal
    // error" in its output.
    EXPECT_DEATH(apply({{3, 1, 0}}, cpu_bufts()), "fatal error");
}

TEST_F(placement_fixture, patterns_are_built_once) {
    devices(2);
    apply({{5, 5, 4}, {6, 5, 4}}, cpu_bufts());
    const overrides_t first = written_overrides(call);
    std::vector<const char *> ptrs;
    for (size_t k = 0; k < first.size(); k++) {
        ptrs.push_back(call.tbo[k].pattern);
    }
    // A second identical application must hand out the same pattern pointers, so the strings live
    // in storage that outlasts each call.
    apply({{5, 5, 4}, {6, 5, 4}}, cpu_bufts());
    for (size_t k = 0; k < ptrs.size(); k++) {
        EXPECT_EQ(call.tbo[k].pattern, ptrs[k]);
    }
    // The same type and layer give back the same stored string. GATE moves only down, while ATTN
    // moves gate, up, gate_up and down.
    EXPECT_EQ(&fit_override_pattern(LAYER_FRACTION_GATE, 12), &fit_override_pattern(LAYER_FRACTION_GATE, 12));
    EXPECT_EQ(fit_override_pattern(LAYER_FRACTION_GATE, 12), "blk\\.12\\.ffn_down.*");
    EXPECT_EQ(fit_override_pattern(LAYER_FRACTION_ATTN, 0), "blk\\.0\\.ffn_(gate|up|gate_up|down).*");
}

TEST_F(placement_fixture, measure_returns_device_bytes_only) {
    // Set before devices(), because devices() prepares the run from the model.
    model.n_expert = 8;
    devices(2);
    // device 0: blocks 5..9 with their experts in host memory, device 1: the output layer
    const std::vector<int64_t> mem = measure_layer_placement(run, {{5, 5, 4}, {1, 0, 4}}, cpu_bufts());
    ASSERT_EQ(mem.size(), 2u);
    EXPECT_EQ(mem[0], 5 * model.attn);
    EXPECT_EQ(mem[1], model.output);
    // the trial went through a copy: the caller's record is untouched
    EXPECT_EQ(call.mparams.n_gpu_layers, llama_model_default_params().n_gpu_layers);
    // One trial ran, with six offloaded layers and one override for each of device 0's five
    // partial blocks.
    ASSERT_EQ(model.trials.size(), 1u);
    EXPECT_EQ(model.trials[0].n_gpu_layers, 6);
    EXPECT_EQ(model.trials[0].overrides.size(), 5u);
}

} // namespace
