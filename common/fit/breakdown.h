#pragma once

// Where the memory of a live context lies, per device, host and stray buffer type.

#include "ggml-backend.h"
#include "llama.h"
#include "llama-ext.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

struct common_memory_breakdown_row {
    int32_t     kind = 0;      // 0 device, 1 host (CPU buffer types included), 2 buffer type of no model device
    std::string name;          // device name, "Host" or buffer-type name
    std::string description;   // device rows only, vendor prefixes stripped
    uint64_t    total   = 0;   // device rows only
    uint64_t    free    = 0;   // device rows only
    uint64_t    model   = 0;
    uint64_t    context = 0;
    uint64_t    compute = 0;
};

// Device rows in model order, then the host row, then unattributed buffer types.
std::vector<common_memory_breakdown_row> common_memory_breakdown_rows(const llama_context * ctx);

// Logs the rows as an aligned table (threshold >= 4) and as a JSON record (JSON-lines mode).
void common_memory_breakdown_print(const llama_context * ctx);

// Building blocks, shared with the trial-load measurement.

// The model's devices, in the model's order.
std::vector<ggml_backend_dev_t> common_model_devices(const llama_model * model);

// Where a breakdown entry is counted: devices.size() for host memory (a host buffer type
// or one of the CPU device), the index of the first model device that owns the buffer
// type, or -1 when it belongs to neither.
int64_t common_memory_breakdown_slot(ggml_backend_buffer_type_t buft, const std::vector<ggml_backend_dev_t> & devices);

// The rows for a given device list and library breakdown.
std::vector<common_memory_breakdown_row> common_memory_breakdown_rows_from(
        const std::vector<ggml_backend_dev_t> & devices, const llama_memory_breakdown & breakdown);

// Drops the leading vendor names ("NVIDIA ", "GeForce ", ...) from a device description.
std::string common_memory_breakdown_strip_vendor(std::string description);

// One table line: the printf format, then the cells name, total, free, self, model,
// context, compute, unaccounted.
using common_memory_breakdown_line = std::array<std::string, 9>;

// The header line and one line per row, cells padded to their column's width.
std::vector<common_memory_breakdown_line> common_memory_breakdown_table(
        const std::vector<common_memory_breakdown_row> & rows);

// Writes the table and the JSON record of the given rows, each behind its own gate.
void common_memory_breakdown_log(const std::vector<common_memory_breakdown_row> & rows);
