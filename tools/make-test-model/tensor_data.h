// Streams the values of one planned tensor to a file, converted to its type,
// without holding the whole tensor in memory.
#pragma once

#include "tensor_plan.h"

#include <cstdint>
#include <cstdio>
#include <string>

// Writes the tensor's bytes, then zero padding up to `alignment`. The values
// depend only on the seed, the tensor name and the row, never on chunking.
bool write_tensor_data(std::FILE * file, const planned_tensor & tensor, uint64_t seed, size_t alignment,
                       std::string & error);
