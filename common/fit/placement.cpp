/*
 * Turns a per-device layer placement into llama model parameters: n_gpu_layers, a tensor_split
 * proportional to the layers on each device, and a null-terminated list of buffer-type overrides
 * for layers that lie only partly on their device. Override patterns are regex strings built on
 * first request for each overflow type and layer index. They are cached in function-local static
 * arrays, so the c_str pointers stored in the overrides stay valid until process exit.
 * measure_layer_placement applies a placement to a copy of the run's parameters, measures it with
 * any extra model added, and returns the bytes used per device.
 */
#include "common/fit/placement.h"

#include "ggml.h"

#include <array>
#include <stdexcept>

namespace {

// This bounds the layer index of every cached pattern; apply_layer_placement throws a
// runtime_error for any layer index at or above it.
constexpr uint32_t FIT_MAX_LAYERS = 1000;

using pattern_array = std::array<std::string, FIT_MAX_LAYERS>;

const char * overflow_suffix(int32_t overflow_type) {
    // Each suffix names the FFN tensors that are sent to the overflow buffer. ATTN sends gate, up
    // and down; UP leaves up on the device; GATE sends only down; MOE matches the expert tensors.
    switch (overflow_type) {
        case LAYER_FRACTION_ATTN: return "\\.ffn_(gate|up|gate_up|down).*";
        case LAYER_FRACTION_UP:   return "\\.ffn_(gate|gate_up|down).*";
        case LAYER_FRACTION_GATE: return "\\.ffn_down.*";
        case LAYER_FRACTION_MOE:  return "\\.ffn_(up|down|gate_up|gate)_(ch|)exps";
    }
    GGML_ABORT("fatal error");
}

// One array per type, created on its first use (thread-safe static init) and
// destroyed at process exit.
template <int32_t TYPE>
pattern_array & patterns_of_type() {
    static pattern_array patterns;
    return patterns;
}

pattern_array & fit_override_patterns(int32_t overflow_type) {
    switch (overflow_type) {
        case LAYER_FRACTION_ATTN: return patterns_of_type<LAYER_FRACTION_ATTN>();
        case LAYER_FRACTION_UP:   return patterns_of_type<LAYER_FRACTION_UP>();
        case LAYER_FRACTION_GATE: return patterns_of_type<LAYER_FRACTION_GATE>();
        case LAYER_FRACTION_MOE:  return patterns_of_type<LAYER_FRACTION_MOE>();
    }
    GGML_ABORT("fatal error");
}

} // namespace

// The caller must keep il below FIT_MAX_LAYERS. For example, UP with il 5 caches "blk\.5" followed
// by the UP suffix, and later calls return the same string.
const std::string & fit_override_pattern(int32_t overflow_type, uint32_t il) {
    std::string & pattern = fit_override_patterns(overflow_type)[il];
    if (pattern.empty()) {
        pattern = "blk\\." + std::to_string(il) + overflow_suffix(overflow_type);
    }
    return pattern;
}

void apply_layer_placement(
        fit_run                                       & run,
        const std::vector<layer_placement>            & ngl_per_device,
        const std::vector<ggml_backend_buffer_type_t> & overflow_bufts,
        llama_model_params                            & P) {
    const size_t nd = ngl_per_device.size();
    llama_model_tensor_buft_override * tbo = run.tensor_buft_overrides;

    // With no devices, nothing goes to the GPU and the override list holds only its terminator at
    // index 0.
    P.n_gpu_layers = 0;
    if (nd == 0) {
        P.tensor_split   = run.tensor_split;
        tbo[0]           = {nullptr, nullptr};
        P.tensor_buft_overrides = tbo;
        return;
    }

    uint32_t n_gpu = 0;
    for (size_t j = 0; j < nd; j++) {
        n_gpu += ngl_per_device[j].n_layer;
        // With a single device, the split array is left as the caller filled it.
        if (nd != 1) {
            run.tensor_split[j] = float(ngl_per_device[j].n_layer);
        }
    }
    P.n_gpu_layers = int32_t(n_gpu);
    P.tensor_split = run.tensor_split;

    // GPU layers are the last n_gpu of the n_layer + 1 indices (output layer last).
    uint32_t il      = run.n_layer + 1 - n_gpu;
    size_t   n_tbo   = 0;
    for (size_t k = 0; k < nd; k++) {
        const layer_placement & lp = ngl_per_device[k];
        // Within device k, the last n_part layers of its range are partial. For example, il 23,
        // n_layer 6 and n_part 2 give first 27 and end 29, so layers 27 and 28 get overrides.
        const uint32_t first = il + lp.n_layer - lp.n_part;
        const uint32_t end   = il + lp.n_layer;
        il = end;
        for (uint32_t l = first; l < end; l++) {
            n_tbo++;
            // One slot must stay free for the terminator. When the count reaches n_overrides_max,
            // the list is terminated in that slot and attached to P before the fit exception
            // (result 1) is thrown.
            if (n_tbo >= run.n_overrides_max) {
                tbo[n_tbo - 1]          = {nullptr, nullptr};
                P.tensor_buft_overrides = tbo;
                throw common_params_fit_exception("llama_max_tensor_buft_overrides() == " +
                    std::to_string(run.n_overrides_max) + " is insufficient for model");
            }
            // Only the first partial layer uses the device's overflow type and buffer; later
            // partial layers send their expert tensors to the CPU buffer type.
            const int32_t type = l == first ? lp.overflow_type : int32_t(LAYER_FRACTION_MOE);
            if (l >= FIT_MAX_LAYERS) {
                throw std::runtime_error("at most " + std::to_string(FIT_MAX_LAYERS) + " model layers are supported");
            }
            if (type < LAYER_FRACTION_ATTN || type > LAYER_FRACTION_MOE) {
                GGML_ABORT("fatal error");
            }
            tbo[n_tbo - 1] = {
                fit_override_pattern(type, l).c_str(),
                l == first ? overflow_bufts[k] : ggml_backend_cpu_buffer_type(),
            };
        }
    }
    // n_tbo now counts the written entries, so the terminator goes right after the last one.
    tbo[n_tbo]              = {nullptr, nullptr};
    P.tensor_buft_overrides = tbo;
}

std::vector<int64_t> measure_layer_placement(
        fit_run                                       & run,
        const std::vector<layer_placement>            & ngl_per_device,
        const std::vector<ggml_backend_buffer_type_t> & overflow_bufts) {
    // the copy shares the caller's split and override buffers
    llama_model_params mparams = *run.mparams;
    apply_layer_placement(run, ngl_per_device, overflow_bufts, mparams);

    // The extra model's memory is added per device before the used figures are taken.
    std::vector<common_device_memory_data> dmds = fit_measure_model(run, mparams);
    add_extra_model_memory(run, dmds);

    const size_t nd = ngl_per_device.size();
    FIT_LOG_INFO("%s: memory for test allocation by device:\n", "common_params_fit_impl");
    for (size_t id = 0; id < nd; id++) {
        const layer_placement & lp = ngl_per_device[id];
        // The log shows model + context + compute shifted right by 20, which is MiB, while the
        // returned per-device figure comes from fit_used.
        FIT_LOG_INFO("%s: id=%zu, n_layer=%2u, n_part=%2u, overflow_type=%d, mem=%6lld MiB\n",
            "common_params_fit_impl", id, lp.n_layer, lp.n_part, lp.overflow_type,
            (long long) ((dmds[id].model + dmds[id].context + dmds[id].compute) >> 20));
    }

    std::vector<int64_t> mem(nd);
    for (size_t id = 0; id < nd; id++) {
        mem[id] = fit_used(dmds[id]);
    }
    return mem;
}
