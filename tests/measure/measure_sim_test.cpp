// Trial loads against simulated GPUs: rows and device records are attributed as
// the placement says, and agree with what a real load of the same parameters
// allocates. Each suite needs its own SIMGPU_MIB (see CMakeLists.txt).

#include "common/fit/measure.h"

#include "tests/support/log_capture.h"
#include "llama_test_util.h"
#include "simgpu_devices.h"
#include "test_models.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// the libraries' chatter would land in the captured log output
const auto * const g_env = ::testing::AddGlobalTestEnvironment(new backend_env(llama_log_shown::nothing));

// Context, batch and micro-batch are all 512; trial and real loads use the same values, so their
// context and compute bytes can be compared exactly.
llama_context_params small_context() {
    llama_context_params p = llama_context_default_params();
    p.n_ctx    = 512;
    p.n_batch  = 512;
    p.n_ubatch = 512;
    return p;
}

// -1 asks for every layer to be offloaded, so the placement decides which devices get them.
llama_model_params all_layers_on_gpus() {
    llama_model_params p = llama_model_default_params();
    p.n_gpu_layers = -1;
    return p;
}

// The bytes a row's own buffers take, which a device's free memory should drop by once the model
// is really loaded.
uint64_t self_bytes(const common_memory_breakdown_row & r) {
    return r.model + r.context + r.compute;
}

// Loads for real, keeps the rows of the live context, frees everything.
std::vector<common_memory_breakdown_row> real_load_rows(const std::string & path, llama_model_params mparams,
                                                        const llama_context_params & cparams) {
    mparams.load_mode = LLAMA_LOAD_MODE_NONE;  // no file mapping, so host weights are real buffers too
    model_owner model(llama_model_load_from_file(path.c_str(), mparams));
    if (model.model == nullptr) {
        ADD_FAILURE() << "real load failed";
        return {};
    }
    context_owner ctx(llama_init_from_model(model.model, cparams));
    if (ctx.ctx == nullptr) {
        ADD_FAILURE() << "real context failed";
        return {};
    }
    // The rows are read while the context and model are still alive; the owners release them only
    // on return.
    return common_memory_breakdown_rows(ctx.ctx);
}

// The trial measures what the real load takes: per row, and on each device
// as the drop of its free memory.
void expect_trial_matches_real_load(const std::string & path, const llama_model_params & mparams,
                                    const llama_context_params & cparams) {
    // The trial runs first, before the real load holds any device memory, so its free figures are
    // the unloaded ones.
    const auto trial = common_fit_measure(path.c_str(), mparams, cparams, nullptr, nullptr, GGML_LOG_LEVEL_ERROR);
    const auto real  = real_load_rows(path, mparams, cparams);
    // Both lists come in the same order, so rows are matched by index.
    ASSERT_EQ(trial.size(), real.size());
    for (size_t i = 0; i < trial.size(); i++) {
        SCOPED_TRACE(trial[i].name);
        EXPECT_EQ(trial[i].kind, real[i].kind);
        EXPECT_EQ(trial[i].name, real[i].name);
        EXPECT_EQ(trial[i].model, real[i].model);
        EXPECT_EQ(trial[i].context, real[i].context);
        EXPECT_EQ(trial[i].compute, real[i].compute);
        if (trial[i].kind == 0) {
            // Only device rows carry free memory; a device that had F free during the trial must
            // show F minus the row's model, context and compute bytes while the real load is
            // alive.
            EXPECT_EQ(trial[i].free - real[i].free, self_bytes(trial[i]));
        }
    }

    // the device measurement counts the same bytes; stray buffer types nowhere
    std::vector<ggml_backend_dev_t> devices;
    uint32_t n_layer = 0, n_ctx_train = 0, n_expert = 0;
    // Fills devices with the model devices and also sets the layer, training-context and expert
    // counts.
    const auto records = common_get_device_memory_data_impl(path.c_str(), mparams, cparams, devices, n_layer,
                                                            n_ctx_train, n_expert, GGML_LOG_LEVEL_ERROR);
    // One record per model device plus the host record; stray buffer types get none.
    ASSERT_EQ(records.size(), devices.size() + 1);
    for (size_t i = 0; i < records.size(); i++) {
        // Records and rows line up index for index, the host record with the host row that follows
        // the device rows.
        EXPECT_EQ(records[i].model, trial[i].model) << i;
        EXPECT_EQ(records[i].context, trial[i].context) << i;
        EXPECT_EQ(records[i].compute, trial[i].compute) << i;
        // Free and total are compared only for devices, since the host row carries none while the
        // host record does.
        if (i < devices.size()) {
            EXPECT_EQ(ggml_backend_dev_name(devices[i]), trial[i].name);
            EXPECT_EQ(records[i].free, trial[i].free);
            EXPECT_EQ(records[i].total, trial[i].total);
        }
    }
}

// Fixture for a given number of simulated GPUs; the process environment decides how many there are
// and how big.
template <size_t N_GPUS>
class sim_suite : public ::testing::Test {
  protected:
    // Fails every test of the suite when the simulated device count differs from N_GPUS.
    void SetUp() override {
        // a wrong plugin path would silently leave us on the CPU
        ASSERT_EQ(simgpu_test::sim_devices().size(), N_GPUS) << "GGML_BACKEND_PATH / SIMGPU_MIB not as this suite expects";
    }

    std::string          path    = mw_test_model();
    llama_context_params cparams = small_context();
};

using SimOneGpu    = sim_suite<1>;
using SimTwoGpus   = sim_suite<2>;
using SimSilentGpu = sim_suite<2>;

}  // namespace

TEST_F(SimOneGpu, CpuOnlyPlacementHasNoDeviceRows) {
    llama_model_params mparams = all_layers_on_gpus();
    // No split and main_gpu -1 put nothing on a device, so rows start with the host and any later
    // row is a stray.
    mparams.split_mode = LLAMA_SPLIT_MODE_NONE;
    mparams.main_gpu   = -1;

    const auto rows = common_fit_measure(path.c_str(), mparams, cparams, nullptr, nullptr, GGML_LOG_LEVEL_ERROR);
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows[0].kind, 1);
    EXPECT_GT(rows[0].model, 0u);
    for (size_t i = 1; i < rows.size(); i++) {
        EXPECT_EQ(rows[i].kind, 2) << rows[i].name;  // e.g. a repacking buffer type of the CPU
    }
    expect_trial_matches_real_load(path, mparams, cparams);
}

TEST_F(SimOneGpu, AllLayersOnTheDevice) {
    const llama_model_params mparams = all_layers_on_gpus();
    const auto rows = common_fit_measure(path.c_str(), mparams, cparams, nullptr, nullptr, GGML_LOG_LEVEL_ERROR);
    ASSERT_GE(rows.size(), 2u);
    EXPECT_EQ(rows[0].kind, 0);
    EXPECT_EQ(rows[0].name, "SimGPU0");
    // 1024 << 20 bytes, i.e. 1024 MiB.
    EXPECT_EQ(rows[0].total, 1024u << 20);
    EXPECT_GT(rows[0].model, 0u);
    EXPECT_GT(rows[0].context, 0u);
    EXPECT_GT(rows[0].compute, 0u);
    EXPECT_EQ(rows[1].kind, 1);
    expect_trial_matches_real_load(path, mparams, cparams);
}

// Overriding one layer's feed-forward weights to the CPU moves exactly their
// bytes from the device row to host memory.
TEST_F(SimOneGpu, OverrideToHostMovesWeights) {
    const llama_model_params plain = all_layers_on_gpus();
    llama_model_params       moved = plain;
    // The list ends with a null pair; the pattern matches layer 0's up, gate and down weights and
    // sends them to the CPU buffer type.
    const llama_model_tensor_buft_override overrides[] = {
        { "blk\\.0\\.ffn_(up|gate|down)\\.weight", ggml_backend_cpu_buffer_type() },
        { nullptr, nullptr },
    };
    moved.tensor_buft_overrides = overrides;

    const auto before = common_fit_measure(path.c_str(), plain, cparams, nullptr, nullptr, GGML_LOG_LEVEL_ERROR);
    const auto after  = common_fit_measure(path.c_str(), moved, cparams, nullptr, nullptr, GGML_LOG_LEVEL_ERROR);
    ASSERT_GE(before.size(), 2u);
    ASSERT_GE(after.size(), 2u);
    ASSERT_EQ(after[1].kind, 1);

    const mw_test_model_params shape;  // the default model's sizes, f32 weights
    // Three f32 matrices of n_embd by n_ff, the bytes the override moves.
    const uint64_t ffn_bytes = 3ull * shape.n_embd * shape.n_ff * sizeof(float);
    // The same amount leaves the device row and arrives in the host row, so nothing else moved.
    EXPECT_EQ(before[0].model - after[0].model, ffn_bytes);
    EXPECT_EQ(after[1].model - before[1].model, ffn_bytes);
    expect_trial_matches_real_load(path, moved, cparams);
}

TEST_F(SimTwoGpus, LayersSplitAcrossBothDevices) {
    const llama_model_params mparams = all_layers_on_gpus();
    const auto rows = common_fit_measure(path.c_str(), mparams, cparams, nullptr, nullptr, GGML_LOG_LEVEL_ERROR);
    ASSERT_GE(rows.size(), 3u);
    EXPECT_EQ(rows[0].name, "SimGPU0");
    EXPECT_EQ(rows[1].name, "SimGPU1");
    // The second simulated GPU has 512 MiB in this suite.
    EXPECT_EQ(rows[1].total, 512u << 20);
    EXPECT_GT(rows[0].model, 0u);
    EXPECT_GT(rows[1].model, 0u);
    EXPECT_EQ(rows[2].kind, 1);
    expect_trial_matches_real_load(path, mparams, cparams);
}

// Every device measurement logs the table of its trial context, gated by the threshold.
TEST_F(SimOneGpu, DeviceMeasurementLogsItsTable) {
    const llama_model_params mparams = all_layers_on_gpus();
    const auto rows = common_fit_measure(path.c_str(), mparams, cparams, nullptr, nullptr, GGML_LOG_LEVEL_ERROR);
    std::string want;
    // Rebuilds the expected log text from the table cells: cell 0 is the printf format, taking the
    // function name and then the eight cells.
    for (const auto & line : common_memory_breakdown_table(rows)) {
        char buf[512];
        snprintf(buf, sizeof(buf), line[0].c_str(), "common_memory_breakdown_print", line[1].c_str(),
                 line[2].c_str(), line[3].c_str(), line[4].c_str(), line[5].c_str(), line[6].c_str(),
                 line[7].c_str(), line[8].c_str());
        want += buf;
    }
    // The first line after the header is SimGPU0's row; only the start of its description is
    // matched.
    ASSERT_EQ(want.find("common_memory_breakdown_print: |   - SimGPU0 (Simulated GPU 0"), want.find('\n') + 1);

    // At 4 the measurement prints the table, at 3 nothing.
    for (int thold : { 4, 3 }) {
        verbosity_guard v(thold);
        log_capture     cap;
        std::vector<ggml_backend_dev_t> devices;
        uint32_t n_layer = 0, n_ctx_train = 0, n_expert = 0;
        common_get_device_memory_data_impl(path.c_str(), mparams, cparams, devices, n_layer, n_ctx_train, n_expert,
                                           GGML_LOG_LEVEL_ERROR);
        EXPECT_EQ(cap.finish(), thold >= 4 ? want : "") << "threshold " << thold;
    }
}

// SimGPU1 reports 0 free and 0 total.
TEST_F(SimSilentGpu, WarnsOncePerMeasurementFromThreshold2) {
    const llama_model_params mparams = all_layers_on_gpus();
    for (int thold : { 2, 1 }) {
        verbosity_guard v(thold);
        log_capture     cap;
        std::vector<ggml_backend_dev_t> devices;
        uint32_t n_layer = 0, n_ctx_train = 0, n_expert = 0;
        const auto records = common_get_device_memory_data_impl(path.c_str(), mparams, cparams, devices, n_layer,
                                                                n_ctx_train, n_expert, GGML_LOG_LEVEL_ERROR);
        // SimGPU1 keeps its 0 free and 0 total as reported, beside SimGPU0 and the host.
        ASSERT_EQ(records.size(), 3u);
        EXPECT_EQ(records[0].total, 1024u << 20);
        EXPECT_EQ(records[1].total, 0u);
        EXPECT_EQ(records[1].free, 0u);
        // Exactly one warning line per measurement from threshold 2 on; none at 1.
        const std::string want = thold >= 2 ?
            "common_get_device_memory_data_impl: device SimGPU1 did not report memory; --fit will not use it\n" : "";
        EXPECT_EQ(cap.finish(), want) << "threshold " << thold;
    }
}

