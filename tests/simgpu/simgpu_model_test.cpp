// Real loads of a generated model with layers on a simulated GPU
// (SIMGPU_MIB="1024,64K,1024,0:0").

#include "ggml-backend.h"
#include "llama-ext.h"
#include "llama.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "llama_test_util.h"
#include "simgpu_devices.h"
#include "test_models.h"

namespace {

// Null-terminated device list for llama_model_params::devices.
struct device_list {
    // The chosen devices, followed by the nullptr the constructor appends;
    // llama_model_params::devices points at data(), so a device_list must outlive every load that
    // uses it.
    std::vector<ggml_backend_dev_t> devs;
    explicit device_list(std::vector<ggml_backend_dev_t> d) : devs(std::move(d)) { devs.push_back(nullptr); }
};

// Loads through these parameters pass the given n_gpu_layers through unchanged, and the progress
// callback always returns true, so a load is never cancelled from here.
llama_model_params model_params(device_list & devices, int n_gpu_layers) {
    llama_model_params p = llama_model_default_params();
    p.devices = devices.devs.data();
    p.n_gpu_layers = n_gpu_layers;
    p.progress_callback = [](float, void *) { return true; };
    return p;
}

// Every context in these tests is built from these values, so the trial and real loads in
// BreakdownMatchesDeviceMemoryUse size their context and compute buffers identically; 256
// positions also cover the prompt plus 24 generated tokens.
llama_context_params context_params() {
    llama_context_params p = llama_context_default_params();
    p.n_ctx = 256;
    p.n_batch = 256;
    p.n_ubatch = 256;
    p.n_threads = 2;
    p.n_threads_batch = 2;
    return p;
}

// A failed load gives an empty pointer, which the tests check with ASSERT_TRUE or EXPECT_FALSE; a
// loaded model is freed when the pointer leaves scope.
llama_model_ptr load(const std::string & path, const llama_model_params & params) {
    return llama_model_ptr(llama_model_load_from_file(path.c_str(), params));
}

// Greedy generation of n_gen tokens after the prompt, end-of-generation included.
std::vector<llama_token> greedy(llama_context * ctx, const std::string & prompt, int n_gen) {
    // Special tokens are added to the prompt, but text in it that looks like a special token is
    // kept literal.
    const std::vector<llama_token> tokens = tokenize(llama_model_get_vocab(llama_get_model(ctx)), prompt, true, false);
    EXPECT_FALSE(tokens.empty());
    // With stop_at_eog false, exactly n_gen tokens come back even if an end-of-generation token is
    // drawn, so runs can be compared token for token.
    return greedy_generate(ctx, tokens, n_gen, /*stop_at_eog=*/false);
}

// The breakdown is keyed by buffer type, and each simulated device has one buffer type, so this
// finds the device's row; null means nothing was placed on it.
const llama_memory_breakdown_data * breakdown_of(const llama_memory_breakdown & mb, ggml_backend_dev_t dev) {
    auto it = mb.find(ggml_backend_dev_buffer_type(dev));
    return it == mb.end() ? nullptr : &it->second;
}

// SetUp takes the devices in the order of SIMGPU_MIB="1024,64K,1024,0:0": 1024 MiB, 64 KiB,
// another 1024 MiB, and one with zero total and free memory.
class Model : public ::testing::Test {
protected:
    void SetUp() override {
        path_ = mw_test_model();
        const auto devs = simgpu_test::sim_devices();
        ASSERT_EQ(devs.size(), 4u) << "simulated GPU plugin not loaded";
        big_ = devs[0];
        tiny_ = devs[1];
        other_ = devs[2];
        silent_ = devs[3];
    }

    std::string path_;
    ggml_backend_dev_t big_ = nullptr;
    ggml_backend_dev_t tiny_ = nullptr;
    ggml_backend_dev_t other_ = nullptr;
    ggml_backend_dev_t silent_ = nullptr;  // reports no memory
};

// An empty device list (only the trailing nullptr) with no GPU layers gives the CPU reference run;
// on failure it returns no tokens, so the caller's size check fails instead of comparing garbage.
std::vector<llama_token> cpu_only_tokens(const std::string & path) {
    device_list none({});
    llama_model_ptr model = load(path, model_params(none, 0));
    EXPECT_TRUE(model);
    if (!model) {
        return {};
    }
    llama_context_ptr ctx(llama_init_from_model(model.get(), context_params()));
    EXPECT_TRUE(ctx);
    return ctx ? greedy(ctx.get(), "Once upon a time", 24) : std::vector<llama_token>{};
}

TEST_F(Model, GreedyTokensMatchACpuOnlyRun) {
    const auto expected = cpu_only_tokens(path_);
    ASSERT_EQ(expected.size(), 24u);

    device_list sim({big_});
    llama_model_ptr model = load(path_, model_params(sim, -1));
    ASSERT_TRUE(model);
    // One device in the model shows the layers went to the simulated GPU and not only to the CPU.
    ASSERT_EQ(llama_model_n_devices(model.get()), 1);
    llama_context_ptr ctx(llama_init_from_model(model.get(), context_params()));
    ASSERT_TRUE(ctx);
    EXPECT_EQ(greedy(ctx.get(), "Once upon a time", 24), expected);
}

// Layers split over two devices: activations cross from one simulated device
// to the other, and both hold model bytes.
TEST_F(Model, LayersSplitOverTwoDevicesMatchACpuOnlyRun) {
    const auto expected = cpu_only_tokens(path_);
    ASSERT_EQ(expected.size(), 24u);

    device_list sim({big_, other_});
    llama_model_params params = model_params(sim, -1);
    // tensor_split is read as one weight per device up to llama_max_devices(); weights 1.0 and 1.0
    // for the first two devices share the layers between them, and the zeros leave the rest out.
    std::vector<float> split(llama_max_devices(), 0.0f);
    split[0] = split[1] = 1.0f;
    params.tensor_split = split.data();
    llama_model_ptr model = load(path_, params);
    ASSERT_TRUE(model);
    ASSERT_EQ(llama_model_n_devices(model.get()), 2);
    llama_context_ptr ctx(llama_init_from_model(model.get(), context_params()));
    ASSERT_TRUE(ctx);

    // Both devices must have a row with model bytes, which shows each of them received layers.
    const auto mb = llama_get_memory_breakdown(ctx.get());
    for (ggml_backend_dev_t dev : {big_, other_}) {
        const auto * row = breakdown_of(mb, dev);
        ASSERT_NE(row, nullptr) << ggml_backend_dev_name(dev);
        EXPECT_GT(row->model, 0u) << ggml_backend_dev_name(dev);
    }
    EXPECT_EQ(greedy(ctx.get(), "Once upon a time", 24), expected);
}

// The device's free memory drops by exactly what the breakdown reports for its
// buffer type, and a no_alloc trial load predicts those bytes without using any.
TEST_F(Model, BreakdownMatchesDeviceMemoryUse) {
    device_list sim({big_});
    // Read before any load, so both scopes below can be compared against the untouched budget.
    const size_t free_before = simgpu_test::free_of(big_);

    llama_model_params trial = model_params(sim, -1);
    // These two settings make the load build the model and context without reading weights or
    // allocating device buffers, so free memory must stay at free_before while the breakdown still
    // reports sizes.
    trial.load_mode = LLAMA_LOAD_MODE_NONE;
    trial.no_alloc = true;
    llama_memory_breakdown_data predicted;
    {
        llama_model_ptr model = load(path_, trial);
        ASSERT_TRUE(model);
        llama_context_ptr ctx(llama_init_from_model(model.get(), context_params()));
        ASSERT_TRUE(ctx);
        EXPECT_EQ(simgpu_test::free_of(big_), free_before);
        const auto mb = llama_get_memory_breakdown(ctx.get());
        const auto * row = breakdown_of(mb, big_);
        ASSERT_NE(row, nullptr);
        // Copied out because mb and the context are gone at the end of this scope.
        predicted = *row;
    }
    EXPECT_GT(predicted.model, 0u);
    EXPECT_GT(predicted.context, 0u);
    EXPECT_GT(predicted.compute, 0u);  // the scheduler runs the layers here

    {
        // A real load in its own scope, so its buffers are freed before the final check after the
        // block.
        llama_model_ptr model = load(path_, model_params(sim, -1));
        ASSERT_TRUE(model);
        llama_context_ptr ctx(llama_init_from_model(model.get(), context_params()));
        ASSERT_TRUE(ctx);
        const auto mb = llama_get_memory_breakdown(ctx.get());
        const auto * row = breakdown_of(mb, big_);
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(row->model, predicted.model);
        EXPECT_EQ(row->context, predicted.context);
        EXPECT_EQ(row->compute, predicted.compute);
        // Every device byte is reserved by the plugin's buffer allocation, so the drop in free
        // memory must equal the row's total.
        EXPECT_EQ(free_before - simgpu_test::free_of(big_), row->total());
    }
    // Once model and context are freed, each buffer has returned its bytes to the budget.
    EXPECT_EQ(simgpu_test::free_of(big_), free_before);
}

// Partial offload of a quantized model: the CPU keeps a layer while the others
// run here. Tokens equal the CPU-only run's when the CPU computes its layer with
// the same kernels, i.e. unless it repacked the weights into an extra buffer type.
TEST_F(Model, PartialOffloadOfAQuantizedModelGenerates) {
    // A Q8_0 model with three layers; loading it with two GPU layers leaves one layer on the CPU.
    mw_test_model_params mp;
    mp.type = GGML_TYPE_Q8_0;
    mp.n_layer = 3;
    const std::string path = mw_test_model(mp);
    const auto expected = cpu_only_tokens(path);

    device_list sim({big_});
    llama_model_ptr model = load(path, model_params(sim, 2));
    ASSERT_TRUE(model);
    llama_context_ptr ctx(llama_init_from_model(model.get(), context_params()));
    ASSERT_TRUE(ctx);

    const auto mb = llama_get_memory_breakdown(ctx.get());
    const auto * row = breakdown_of(mb, big_);
    ASSERT_NE(row, nullptr);
    EXPECT_GT(row->model, 0u);
    size_t cpu_model_bytes = 0;
    bool cpu_repacked = false;
    // Every buffer type not belonging to the simulated device counts as CPU-side; one that holds
    // model bytes yet is not host memory is a repacked weight buffer, and then the CPU runs its
    // layer with other kernels, so exact token equality is only checked without it.
    for (const auto & [buft, data] : mb) {
        if (ggml_backend_buft_get_device(buft) != big_) {
            cpu_model_bytes += data.model;
            cpu_repacked = cpu_repacked || (data.model > 0 && !ggml_backend_buft_is_host(buft));
        }
    }
    EXPECT_GT(cpu_model_bytes, 0u);

    const auto got = greedy(ctx.get(), "Once upon a time", 24);
    EXPECT_EQ(got.size(), 24u);
    // Without repacking, the CPU layer uses the same kernels as the reference run, so the tokens
    // must match.
    if (!cpu_repacked) {
        EXPECT_EQ(got, expected);
    }
}

// A device that reports no memory still takes layers in a trial load, which
// allocates nothing; a real load on it fails.
TEST_F(Model, DeviceWithoutMemoryIsMeasuredButCannotLoad) {
    // Device 3 has zero total and free memory.
    device_list sim({silent_});
    llama_model_params trial = model_params(sim, -1);
    trial.load_mode = LLAMA_LOAD_MODE_NONE;
    trial.no_alloc = true;
    {
        llama_model_ptr model = load(path_, trial);
        ASSERT_TRUE(model);
        llama_context_ptr ctx(llama_init_from_model(model.get(), context_params()));
        ASSERT_TRUE(ctx);
        const auto mb = llama_get_memory_breakdown(ctx.get());
        const auto * row = breakdown_of(mb, silent_);
        ASSERT_NE(row, nullptr);
        EXPECT_GT(row->model, 0u);
    }
    // A real load needs device buffers, and any allocation of one byte or more exceeds a zero
    // budget, so the load fails.
    EXPECT_FALSE(load(path_, model_params(sim, -1)));
}

// Device 1 has only 64 KiB, too little for the model's layers.
TEST_F(Model, LoadFailsWhenTheDeviceIsTooSmall) {
    device_list sim({tiny_});
    const size_t free_before = simgpu_test::free_of(tiny_);
    EXPECT_FALSE(load(path_, model_params(sim, -1)));
    // Whatever the failed load reserved has been given back, leaving the budget as it was.
    EXPECT_EQ(simgpu_test::free_of(tiny_), free_before);
}

}  // namespace
