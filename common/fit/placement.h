// Layer placements: how many layers each device holds and which parts of its
// partial layers leave it.
#pragma once

#include "common/fit/fit-core.h"

#include <cstdint>
#include <string>
#include <vector>

// Which tensors of a device's first partial layer leave the device.
enum layer_fraction : int32_t {
    LAYER_FRACTION_ATTN = 1, // ffn gate, up and down leave; attention stays
    LAYER_FRACTION_UP   = 2, // ffn gate and down leave; attention and up stay
    LAYER_FRACTION_GATE = 3, // ffn down leaves
    LAYER_FRACTION_MOE  = 4, // only the expert tensors leave
};

struct layer_placement {
    uint32_t n_layer       = 0;                  // layers on the device, the output layer included
    uint32_t n_part        = 0;                  // of those, the last n_part are partial
    int32_t  overflow_type = LAYER_FRACTION_MOE; // for the first partial layer
};

// Tensor-name pattern for one overflow type and layer (0..999). The text lives
// until process exit, so override entries may point into it.
const std::string & fit_override_pattern(int32_t overflow_type, uint32_t il);

// Writes the placement into P (n_gpu_layers, tensor_split, tensor_buft_overrides)
// and into the caller's tensor-split and override buffers.
void apply_layer_placement(
        fit_run                                       & run,
        const std::vector<layer_placement>            & ngl_per_device,
        const std::vector<ggml_backend_buffer_type_t> & overflow_bufts,
        llama_model_params                            & P);

// One trial load of the placement; bytes each device would use.
std::vector<int64_t> measure_layer_placement(
        fit_run                                       & run,
        const std::vector<layer_placement>            & ngl_per_device,
        const std::vector<ggml_backend_buffer_type_t> & overflow_bufts);

// The next step of a search between a fitting placement (mem) and one that
// does not fit (mem_high), interpolated linearly and kept inside the gap.
int64_t fit_interpolated_step(int64_t target, int64_t mem, int64_t mem_high, uint32_t delta);

// Phase 1: fill devices back to front with whole (for experts: dense-only) layers.
void fit_fill_dense_layers(
        fit_run                                 & run,
        std::vector<layer_placement>            & ngl_per_device,
        std::vector<int64_t>                    & mem,
        std::vector<ggml_backend_buffer_type_t> & overflow_bufts);

// Phase 2 (experts with a surplus): convert dense-only layers to full layers
// front to back, with one overflowing layer per device.
void fit_convert_full_layers(
        fit_run                                 & run,
        std::vector<layer_placement>            & ngl_per_device,
        std::vector<int64_t>                    & mem,
        std::vector<ggml_backend_buffer_type_t> & overflow_bufts);
