// Whether the context memory holds what the worker's token cache says.
#pragma once

#include "llama.h"

#include <vector>

// True when sequence 0 of the memory holds exactly cache.size() positions,
// starting at 0.
inline bool memory_matches_cache(llama_context * ctx, const std::vector<llama_token> & cache) {
    llama_memory_t  mem = llama_get_memory(ctx);
    const llama_pos lo  = llama_memory_seq_pos_min(mem, 0);
    const llama_pos hi  = llama_memory_seq_pos_max(mem, 0);
    if (cache.empty()) {
        return hi == -1;
    }
    return lo == 0 && hi + 1 == (llama_pos) cache.size();
}
