#pragma once

// Where the memory of a live context lies, per device, host and stray buffer type.

#include "llama.h"

#include <cstdint>
#include <string>
#include <vector>

struct common_memory_breakdown_row {
    int32_t     kind = 0;      // 0 device, 1 host, 2 buffer type of no model device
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

// Strips the leading vendor names ("NVIDIA ", "GeForce ", ...) from a device description.
std::string common_memory_breakdown_strip_vendor(std::string description);

// Logs the rows as an aligned table (threshold >= 4) and as a JSON record (JSON-lines mode).
void common_memory_breakdown_print(const llama_context * ctx);
