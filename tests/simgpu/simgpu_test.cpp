// Tests of the simulated GPU plugin. Each CTest entry runs one suite in a
// process whose GGML_BACKEND_PATH and SIMGPU_MIB are set by CMakeLists.txt;
// the expectations below follow those settings.

#include "ggml-backend.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "simgpu_devices.h"

namespace {

// Units for the expected sizes; the plugin parses K as 1024 bytes and M as 1 << 20 bytes, so 3000
// * KiB matches "3000K".
constexpr size_t MiB = size_t(1) << 20;
constexpr size_t KiB = size_t(1) << 10;

using simgpu_test::free_of;
using simgpu_test::sim_devices;

// Freeing through ggml reaches the plugin's buffer_free, which returns the bytes to the device
// budget.
struct buffer_deleter {
    void operator()(ggml_backend_buffer_t b) const { ggml_backend_buffer_free(b); }
};
using buffer_ptr = std::unique_ptr<ggml_backend_buffer, buffer_deleter>;

// ---- registry and memory (SIMGPU_MIB="1024,512:256,0:0,3000K:2000K@igpu") ----

TEST(Registry, DevicesFollowTheConfiguration) {
    // One row per SIMGPU_MIB entry, in order; a missing free part makes free equal to total, as
    // for SimGPU0.
    struct expected {
        const char * name;
        size_t total, free;
        enum ggml_backend_dev_type type;
    };
    const expected table[] = {
        {"SimGPU0", 1024 * MiB, 1024 * MiB, GGML_BACKEND_DEVICE_TYPE_GPU},
        {"SimGPU1", 512 * MiB, 256 * MiB, GGML_BACKEND_DEVICE_TYPE_GPU},
        {"SimGPU2", 0, 0, GGML_BACKEND_DEVICE_TYPE_GPU},
        {"SimGPU3", 3000 * KiB, 2000 * KiB, GGML_BACKEND_DEVICE_TYPE_IGPU},
    };
    const auto devs = sim_devices();
    ASSERT_EQ(devs.size(), std::size(table));
    for (size_t i = 0; i < devs.size(); ++i) {
        SCOPED_TRACE(table[i].name);
        // Both start at 1, so SimGPU2's expected zeros pass only if the plugin writes them.
        size_t free = 1, total = 1;
        ggml_backend_dev_memory(devs[i], &free, &total);
        EXPECT_STREQ(ggml_backend_dev_name(devs[i]), table[i].name);
        EXPECT_EQ(total, table[i].total);
        EXPECT_EQ(free, table[i].free);
        EXPECT_EQ(ggml_backend_dev_type(devs[i]), table[i].type);
        // The description includes the total in whole MiB: for SimGPU3, 3000 KiB shifted right by
        // 20 gives 2.
        EXPECT_NE(std::string(ggml_backend_dev_description(devs[i])), "");

        ggml_backend_buffer_type_t buft = ggml_backend_dev_buffer_type(devs[i]);
        // Device buffers are reported as non-host memory even though they are ordinary heap
        // allocations.
        EXPECT_FALSE(ggml_backend_buft_is_host(buft));
        EXPECT_EQ(ggml_backend_buft_get_device(buft), devs[i]);
        // The buffer type reuses its device's name.
        EXPECT_STREQ(ggml_backend_buft_name(buft), table[i].name);
    }
    // A second load of the plugin hands back the same registry: no new devices.
    ggml_backend_load_all();
    // The count stays four: the plugin keeps its registry in a static, built once per process.
    EXPECT_EQ(sim_devices().size(), std::size(table));
}

// Device 1 has 512 MiB total but 256 MiB free, so a 100 MiB buffer leaves 156 MiB.
TEST(Buffers, AllocationTakesAndReturnsFreeMemory) {
    ggml_backend_dev_t dev = sim_devices().at(1);
    ggml_backend_buffer_type_t buft = ggml_backend_dev_buffer_type(dev);
    {
        buffer_ptr a(ggml_backend_buft_alloc_buffer(buft, 100 * MiB));
        ASSERT_TRUE(a);
        EXPECT_EQ(free_of(dev), 156 * MiB);
        EXPECT_FALSE(ggml_backend_buffer_is_host(a.get()));

        // Beyond what is left fails without touching the budget; exactly what is left works.
        EXPECT_EQ(ggml_backend_buft_alloc_buffer(buft, 156 * MiB + 1), nullptr);
        EXPECT_EQ(free_of(dev), 156 * MiB);
        // Reservation fails only when the request exceeds what is free, so an exact fit succeeds
        // and leaves zero.
        buffer_ptr b(ggml_backend_buft_alloc_buffer(buft, 156 * MiB));
        ASSERT_TRUE(b);
        EXPECT_EQ(free_of(dev), 0u);
    }
    // Both buffers are freed at the end of the block, which restores the 256 MiB.
    EXPECT_EQ(free_of(dev), 256 * MiB);
}

// Device 2 was configured as 0:0, so even a one-byte request exceeds its free memory.
TEST(Buffers, DeviceWithoutMemoryRefusesEveryAllocation) {
    ggml_backend_dev_t dev = sim_devices().at(2);
    EXPECT_EQ(ggml_backend_buft_alloc_buffer(ggml_backend_dev_buffer_type(dev), 1), nullptr);
}

TEST(Buffers, TensorDataRoundTrips) {
    ggml_backend_dev_t dev = sim_devices().at(0);
    // no_alloc is set, so the context holds only tensor headers and the tensor's data comes from
    // the simulated buffer allocated below.
    ggml_init_params params = {ggml_tensor_overhead() * 2, nullptr, true};
    ggml_context * ctx = ggml_init(params);
    ggml_tensor * t = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 64);
    buffer_ptr buf(ggml_backend_alloc_ctx_tensors_from_buft(ctx, ggml_backend_dev_buffer_type(dev)));
    ASSERT_TRUE(buf);

    std::vector<float> in(64), out(64, -1.0f);
    for (size_t i = 0; i < in.size(); ++i) {
        // Multiples of 0.5 are exact in float, so the round trip can be compared with EXPECT_EQ.
        in[i] = float(i) * 0.5f;
    }
    ggml_backend_tensor_set(t, in.data(), 0, ggml_nbytes(t));
    ggml_backend_tensor_get(t, out.data(), 0, ggml_nbytes(t));
    EXPECT_EQ(in, out);

    // Zeroes the first four floats only: out[3] becomes 0 while out[4] keeps its value.
    ggml_backend_tensor_memset(t, 0, 0, 4 * sizeof(float));
    ggml_backend_tensor_get(t, out.data(), 0, ggml_nbytes(t));
    EXPECT_EQ(out[3], 0.0f);
    EXPECT_EQ(out[4], in[4]);

    // Clearing the whole buffer zeroes all 64 floats.
    ggml_backend_buffer_clear(buf.get(), 0);
    ggml_backend_tensor_get(t, out.data(), 0, ggml_nbytes(t));
    EXPECT_EQ(out, std::vector<float>(64, 0.0f));
    buf.reset();
    ggml_free(ctx);
}

// The context's abort callback reaches the CPU backend that computes the graph.
TEST(Backend, AbortCallbackStopsTheGraph) {
    ggml_backend_dev_t dev = sim_devices().at(0);
    ggml_backend_t backend = ggml_backend_dev_init(dev, nullptr);
    ASSERT_NE(backend, nullptr);
    EXPECT_EQ(ggml_backend_get_device(backend), dev);

    // Room for the headers of a few tensors plus one graph; the tensor data again lives in the
    // device buffer.
    ggml_init_params params = {ggml_tensor_overhead() * 8 + ggml_graph_overhead(), nullptr, true};
    ggml_context * ctx = ggml_init(params);
    ggml_tensor * a = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 16);
    ggml_tensor * b = ggml_add(ctx, a, a);
    ggml_tensor * c = ggml_scale(ctx, b, 0.5f);
    ggml_cgraph * graph = ggml_new_graph(ctx);
    ggml_build_forward_expand(graph, c);
    buffer_ptr buf(ggml_backend_alloc_ctx_tensors_from_buft(ctx, ggml_backend_dev_buffer_type(dev)));
    ASSERT_TRUE(buf);
    // a is 3, b = a + a is 6, and c = b * 0.5 is 3 again, so the output must equal the input.
    std::vector<float> in(16, 3.0f), out(16);
    ggml_backend_tensor_set(a, in.data(), 0, ggml_nbytes(a));

    ggml_backend_reg_t reg = ggml_backend_dev_backend_reg(dev);
    // Both functions come from the plugin's registry by name; it forwards them to the private CPU
    // backend that computes the graph.
    auto set_n_threads = (ggml_backend_set_n_threads_t) ggml_backend_reg_get_proc_address(reg, "ggml_backend_set_n_threads");
    auto set_abort = (ggml_backend_set_abort_callback_t) ggml_backend_reg_get_proc_address(reg, "ggml_backend_set_abort_callback");
    ASSERT_TRUE(set_n_threads && set_abort);
    set_n_threads(backend, 2);
    EXPECT_EQ(ggml_backend_graph_compute(backend, graph), GGML_STATUS_SUCCESS);
    ggml_backend_tensor_get(c, out.data(), 0, ggml_nbytes(c));
    EXPECT_EQ(out, in);

    // A callback that always returns true makes the CPU backend abort the same graph.
    set_abort(backend, [](void *) { return true; }, nullptr);
    EXPECT_EQ(ggml_backend_graph_compute(backend, graph), GGML_STATUS_ABORTED);

    buf.reset();
    ggml_free(ctx);
    ggml_backend_free(backend);
}

// ---- a malformed configuration (SIMGPU_MIB="512,12X") registers nothing ----

TEST(Malformed, NoDevicesAndTheCpuRemains) {
    // "12X" has an unknown unit, so the whole configuration is rejected and the plugin registers
    // no devices, while the built-in CPU device is still found.
    EXPECT_TRUE(sim_devices().empty());
    EXPECT_NE(ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU), nullptr);
}

}  // namespace
