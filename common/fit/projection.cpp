/*
 * Decides whether a model load keeps its memory margins before any layer placement is searched,
 * and prepares the run for that search when it does not. fit_project measures the model with the
 * caller's parameters, builds per-device margins and padded names, then asks project whether every
 * margin is kept. On a total deficit, reduce_context may shrink an unset context size. When work
 * remains, the caller's parameters are checked, probe_experts measures whether a dense-only
 * placement leaves a surplus, and per-device byte targets are stored for the later phases. Every
 * measurement goes through fit_measure_model, which forwards the run's model path, context
 * parameters and devices to run.measure.
 */
#include "common/fit/fit-core.h"

#include <algorithm>
#include <string>

static const char * const FN = "common_params_fit_impl";

namespace {

// Saturates instead of wrapping: for example, 131072 tokens times 65536 sequences exceeds 32 bits
// and gives UINT32_MAX.
uint32_t cap_u32(uint64_t v) {
    return v > UINT32_MAX ? UINT32_MAX : uint32_t(v);
}

// Matches every expert tensor of every layer; lives until process exit.
const std::string & expert_pattern() {
    // Regex for the ffn_up, ffn_down, ffn_gate_up and ffn_gate expert tensors of any block, each
    // with or without "ch" before "exps". The string is static, so the c_str handed to an override
    // entry stays valid.
    static const std::string pattern = "blk\\.\\d+\\.ffn_(up|down|gate_up|gate)_(ch|)exps";
    return pattern;
}

// Bytes used by the devices of a measurement, or by the host when there are none.
int64_t sum_used(const std::vector<common_device_memory_data> & dmds, size_t nd) {
    // With no devices, the host's figures are the last element of the measurement.
    if (nd == 0) {
        return fit_used(dmds.back());
    }
    int64_t used = 0;
    for (size_t j = 0; j < nd; j++) {
        used += fit_used(dmds[j]);
    }
    return used;
}

void build_margins_and_names(fit_run & run) {
    const size_t nd = run.devs.size();
    run.margins.clear();
    // Margins are copied for max(nd, 1) entries, so a host-only run still has margins[0].
    // margins_in must hold that many values.
    for (size_t j = 0; j < std::max<size_t>(nd, 1); j++) {
        run.margins.push_back(int64_t(run.margins_in[j]));
    }
    run.device_names.clear();
    size_t width = 0;
    for (ggml_backend_dev_t dev : run.devs) {
        run.device_names.push_back(std::string(ggml_backend_dev_name(dev)) + " (" + ggml_backend_dev_description(dev) + ")");
        width = std::max(width, run.device_names.back().size());
    }
    // Names are padded with spaces to the longest one, so the columns of the multi-device table
    // line up.
    for (std::string & name : run.device_names) {
        name.resize(width, ' ');
    }
}

// Logs the projection; returns true when every margin is kept. `surplus` is
// what is left in total after the margins (negative: the deficit).
bool project(const fit_run & run, const std::vector<common_device_memory_data> & dmds, int64_t & surplus) {
    const size_t nd = run.devs.size();
    if (nd == 0) {
        const common_device_memory_data & host = dmds.back();
        const int64_t used  = fit_used(host);
        const int64_t total = int64_t(host.total);
        FIT_LOG_INFO("%s: projected to use %lld MiB of host memory vs. %lld MiB of total host memory\n",
            FN, fit_mib(used), fit_mib(total));
        // Host-only runs compare against total host memory, not free memory.
        if (total - used >= run.margins[0]) {
            FIT_LOG_INFO("%s: will leave %lld >= %lld MiB of system memory, no changes needed\n",
                FN, fit_mib(total - used), fit_mib(run.margins[0]));
            return true;
        }
        surplus = total - used - run.margins[0];
        return false;
    }

    if (nd >= 2) {
        FIT_LOG_INFO("%s: projected memory use with initial parameters [MiB]:\n", FN);
    }
    int64_t sum_used_b = 0, sum_free = 0, sum_proj = 0, sum_margin = 0;
    bool    all_fit = true;
    for (size_t j = 0; j < nd; j++) {
        const int64_t used = fit_used(dmds[j]);
        const int64_t free = int64_t(dmds[j].free);
        // proj is what would stay free on this device after the load; it is negative when the load
        // does not fit.
        const int64_t proj = free - used;
        if (nd >= 2) {
            FIT_LOG_INFO("%s:   - %s: %6lld total, %6lld used, %6lld free vs. target of %6lld\n",
                FN, run.device_names[j].c_str(), fit_mib(int64_t(dmds[j].total)), fit_mib(used),
                fit_mib(proj), fit_mib(run.margins[j]));
        }
        sum_used_b += used;
        sum_free   += free;
        sum_proj   += proj;
        sum_margin += run.margins[j];
        // Each device must keep its own margin; a surplus on one device does not cover another
        // device's shortfall.
        all_fit     = all_fit && proj >= run.margins[j];
    }
    FIT_LOG_INFO("%s: projected to use %lld MiB of device memory vs. %lld MiB of free device memory\n",
        FN, fit_mib(sum_used_b), fit_mib(sum_free));

    if (nd == 1) {
        const int64_t proj = int64_t(dmds[0].free) - fit_used(dmds[0]);
        if (proj >= run.margins[0]) {
            FIT_LOG_INFO("%s: will leave %lld >= %lld MiB of free device memory, no changes needed\n",
                FN, fit_mib(proj), fit_mib(run.margins[0]));
            return true;
        }
    } else if (all_fit) {
        FIT_LOG_INFO("%s: targets for free memory can be met on all devices, no changes needed\n", FN);
        return true;
    }
    // Example: free 8000 and 8000 MiB, used 7000 and 9500, margins 1024 each; projections 1000 and
    // -1500 give a surplus of -500 - 2048 = -2548 MiB. The surplus can also be positive when the
    // total fits but one device does not.
    surplus = sum_proj - sum_margin;
    return false;
}

// Shrinks an unset context size toward n_ctx_floor. Returns true when that
// alone makes the model fit (single device or host only).
bool reduce_context(fit_run & run, uint32_t n_ctx_given, uint32_t n_seq, uint32_t n_ctx_full, uint32_t n_ctx_floor,
                    const std::vector<common_device_memory_data> & dmds) {
    const size_t nd = run.devs.size();
    // A context size given by the caller is never changed.
    if (n_ctx_given != 0) {
        FIT_LOG_INFO("%s: context size set by user to %u -> no change\n", FN, n_ctx_given);
        return false;
    }
    // An n_ctx_min of UINT32_MAX caps the floor at UINT32_MAX, which is never below the full size,
    // so this branch reads as the user asking for the full context.
    if (n_ctx_floor >= n_ctx_full) {
        if (run.n_ctx_min == UINT32_MAX) {
            FIT_LOG_INFO("%s: user has requested full context size of %u -> no change\n", FN, n_ctx_full);
        } else {
            FIT_LOG_INFO("%s: default model context size is %u which is <= the min. context size of %u -> no change\n",
                FN, n_ctx_full, n_ctx_floor);
        }
        return false;
    }

    // what the devices (or the host) can give, less room for whole-layer granularity
    int64_t budget = 0;
    if (nd == 0) {
        budget = int64_t(dmds.back().total) - run.margins[0];
    } else {
        for (size_t j = 0; j < nd; j++) {
            budget += int64_t(dmds[j].free) - run.margins[j];
        }
    }
    if (nd >= 2) {
        int64_t sum_model = 0;
        for (size_t j = 0; j < nd; j++) {
            sum_model += int64_t(dmds[j].model);
        }
        const uint32_t n_layer_gpu = std::min(run.n_layer, uint32_t(run.mparams->n_gpu_layers));
        const int64_t  w           = fit_div(sum_model, int64_t(n_layer_gpu));
        // Reserve for whole-layer granularity, from w, the average model bytes per offloaded
        // layer. Example: w = 400 MiB and two devices give 400 * 3 / 2 = 600 MiB, or 200 MiB when
        // the model has experts.
        const uint64_t reserve     = (uint64_t(w) * nd + uint64_t(w)) / (run.n_expert != 0 ? 6 : 2);
        budget -= int64_t(reserve);
    }
    const int64_t used_full = sum_used(dmds, nd);

    // n_ctx is left at the floor. If even the floor does not fit, this is the value kept.
    run.cparams->n_ctx = n_ctx_floor;
    std::vector<common_device_memory_data> dmds_min = fit_measure_model(run, *run.mparams);
    add_extra_model_memory(run, dmds_min);
    const int64_t used_min = sum_used(dmds_min, nd);

    // The floor alone exceeds the budget; the layer placement must make up the rest.
    if (budget - used_min <= 0) {
        FIT_LOG_INFO("%s: context size reduced from %u to %u -> need %lld MiB less memory in total\n",
            FN, n_ctx_full, n_ctx_floor, fit_mib(used_full - used_min));
        return false;
    }

    // linear between the floor and the full size; the product is widened
    // because context sizes and byte counts may both be large
    const uint32_t ctx_span = n_ctx_full - n_ctx_floor;
    const int64_t  used_span = used_full - used_min;
    // Example: floor 4096, full 32768, used_min 6000 MiB, used_full 10000 MiB, budget 8000 MiB.
    // This gives x = 2000 * 28672 / 4000 = 14336 and n = 18432, already a multiple of 256 for one
    // sequence.
    const int64_t  x = used_span == 0 ? 0 :
        int64_t(__int128(budget - used_min) * int64_t(ctx_span) / used_span);
    const uint32_t granule = 256 * n_seq;
    uint32_t n = n_ctx_floor + uint32_t(x);
    // Rounds down to a multiple of 256 tokens per sequence; the next check lifts a result below
    // the floor back to it.
    n = granule == 0 ? 0 : n / granule * granule;
    if (n <= n_ctx_floor) {
        n = n_ctx_floor;
    }
    run.cparams->n_ctx = n;
    FIT_LOG_INFO("%s: context size reduced from %u to %u -> need %lld MiB less memory in total\n",
        FN, n_ctx_full, n, fit_mib(fit_div(used_span, int64_t(ctx_span)) * int64_t(n_ctx_full - n)));

    // With several devices, a fitting total does not prove that each device keeps its margin, so
    // the layer search still runs.
    if (nd <= 1) {
        FIT_LOG_INFO("%s: entire model can be fit by reducing context\n", FN);
        return true;
    }
    FIT_LOG_INFO("%s: entire model should be fit across devices by reducing context\n", FN);
    return false;
}

// Refusals: the caller's parameters leave the layer placement no room.
void check_preconditions(const fit_run & run, const llama_model_params & defaults) {
    const size_t               nd = run.devs.size();
    const llama_model_params & mp = *run.mparams;
    // Host-only runs have no layers to move, so context reduction was the only means left.
    if (nd == 0) {
        throw common_params_fit_exception("was unable to fit model into system memory by reducing context, abort");
    }
    // Any n_gpu_layers that differs from the library default is treated as set by the user.
    if (mp.n_gpu_layers != defaults.n_gpu_layers) {
        throw common_params_fit_exception("n_gpu_layers already set by user to " + std::to_string(mp.n_gpu_layers) + ", abort");
    }
    if (nd >= 2) {
        if (run.tensor_split == nullptr) {
            throw common_params_fit_exception("did not provide a buffer to write the tensor_split to, abort");
        }
        if (mp.tensor_split != nullptr) {
            for (size_t j = 0; j < nd; j++) {
                // Written as a negated equality, so a NaN entry also counts as set.
                if (!(mp.tensor_split[j] == 0.0f)) {
                    throw common_params_fit_exception("model_params::tensor_split already set by user, abort");
                }
            }
        }
        if (mp.split_mode == LLAMA_SPLIT_MODE_ROW) {
            throw common_params_fit_exception("changing weight allocation for LLAMA_SPLIT_MODE_ROW not implemented, abort");
        }
    }
    if (run.tensor_buft_overrides == nullptr) {
        throw common_params_fit_exception("did not provide buffer to set tensor_buft_overrides, abort");
    }
    // An override list counts as empty when its first entry is the null terminator.
    if (mp.tensor_buft_overrides != nullptr &&
        (mp.tensor_buft_overrides[0].pattern != nullptr || mp.tensor_buft_overrides[0].buft != nullptr)) {
        throw common_params_fit_exception("model_params::tensor_buft_overrides already set by user, abort");
    }
}

// With every expert tensor in host memory: is there device memory to spare?
void probe_experts(fit_run & run) {
    // Dense models have no expert tensors to move, so they are marked as having a deficit without
    // measuring.
    if (run.n_expert == 0) {
        run.dense_only_deficit = true;
        return;
    }
    llama_model_tensor_buft_override * tbo = run.tensor_buft_overrides;
    // The override buffer needs at least two entries here: the pattern and a terminator.
    tbo[0] = {expert_pattern().c_str(), ggml_backend_cpu_buffer_type()};
    tbo[1] = {nullptr, nullptr};
    run.mparams->tensor_buft_overrides = tbo;

    FIT_LOG_INFO("%s: getting device memory data with all MoE tensors moved to system memory:\n", FN);
    std::vector<common_device_memory_data> dmds = fit_measure_model(run, *run.mparams);
    add_extra_model_memory(run, dmds);

    int64_t surplus = 0;
    for (size_t j = 0; j < run.devs.size(); j++) {
        surplus += int64_t(dmds[j].free) - fit_used(dmds[j]) - run.margins[j];
    }
    if (surplus > 0) {
        FIT_LOG_INFO("%s: with only dense weights in device memory there is a total surplus of %lld MiB\n",
            FN, (long long) (uint64_t(surplus) >> 20));
    } else {
        FIT_LOG_INFO("%s: with only dense weights in device memory there is still a total deficit of %lld MiB\n",
            FN, (long long) (uint64_t(-surplus) >> 20));
    }
    // Clearing the first entry leaves mparams pointing at an empty override list for the later
    // measurements.
    tbo[0] = {nullptr, nullptr};
    // A surplus of exactly zero counts as a deficit.
    run.dense_only_deficit = surplus <= 0;
}

void compute_targets(fit_run & run) {
    run.targets.clear();
    for (size_t j = 0; j < run.devs.size(); j++) {
        // The target is the bytes this device may use: initial free memory minus its margin. For
        // example, 8000 MiB free with a 1024 MiB margin gives 6976 MiB.
        run.targets.push_back(int64_t(run.dmds_initial[j].free) - run.margins[j]);
        FIT_LOG_INFO("%s: id=%zu, target=%lld MiB\n", FN, j, fit_mib(run.targets[j]));
    }
}

} // namespace

std::vector<common_device_memory_data> fit_measure_model(fit_run & run, const llama_model_params & mparams) {
    return run.measure(run.path_model, mparams, *run.cparams, run.devs,
        run.n_layer, run.n_ctx_train, run.n_expert, run.log_level);
}

bool fit_project(fit_run & run) {
    // Thrown before any measurement is made.
    if (run.mparams->split_mode == LLAMA_SPLIT_MODE_TENSOR) {
        throw common_params_fit_exception("llama_params_fit is not implemented for SPLIT_MODE_TENSOR, abort");
    }
    const llama_model_params defaults = llama_model_default_params();

    // With a unified KV cache, all sequences share one context, so n_seq counts as 1.
    const uint32_t n_seq       = run.cparams->kv_unified ? 1 : std::max<uint32_t>(run.cparams->n_seq_max, 1);
    const uint32_t n_ctx_given = run.cparams->n_ctx;

    FIT_LOG_INFO("%s: getting device memory data for initial parameters:\n", FN);
    std::vector<common_device_memory_data> dmds = fit_measure_model(run, *run.mparams);

    // Example: an n_ctx_train of 32768 with 4 sequences gives 131072.
    const uint32_t n_ctx_full  = cap_u32(uint64_t(run.n_ctx_train) * n_seq);
    const uint32_t n_ctx_floor = cap_u32(uint64_t(run.n_ctx_min) * n_seq);
    if (n_ctx_given == 0) {
        run.cparams->n_ctx = n_ctx_full;
        if (n_seq >= 2) {
            FIT_LOG_INFO("%s: context size unset and KV cache not unified -> using %u for %u sequences:\n",
                FN, n_ctx_full, n_seq);
            // The first measurement ran before n_ctx was set; it is repeated only when the full
            // size covers several sequences.
            dmds = fit_measure_model(run, *run.mparams);
        }
    }
    add_extra_model_memory(run, dmds);
    // Holds the measurement at the starting context, extra model memory included; compute_targets
    // later reads its free values.
    run.dmds_initial = dmds;
    build_margins_and_names(run);

    int64_t surplus = 0;
    if (project(run, dmds, surplus)) {
        return true;
    }
    // Context reduction is tried only on a total deficit. A total surplus with one device over its
    // margin goes straight to the preparation for layer placement.
    if (surplus < 0) {
        const size_t             nd      = run.devs.size();
        const unsigned long long deficit = uint64_t(-surplus) >> 20;
        if (nd >= 2) {
            FIT_LOG_INFO("%s: cannot meet free memory targets on all devices, need to use %lld MiB less in total\n",
                FN, (long long) deficit);
        } else {
            FIT_LOG_INFO("%s: cannot meet free memory target of %lld MiB, need to reduce device memory by %lld MiB\n",
                FN, fit_mib(run.margins[0]), (long long) deficit);
        }
        if (reduce_context(run, n_ctx_given, n_seq, n_ctx_full, n_ctx_floor, dmds)) {
            return true;
        }
    }

    // From here on, a false return means the caller must place layers. check_preconditions throws
    // when that cannot proceed.
    check_preconditions(run, defaults);
    run.n_overrides_max = llama_max_tensor_buft_overrides();
    probe_experts(run);
    compute_targets(run);
    return false;
}
