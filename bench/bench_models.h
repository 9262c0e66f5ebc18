// The models the benchmark runs on, generated into its work directory once.
#pragma once

#include "bench_config.h"

#include <string>

struct bench_model {
    std::string label;  // short name in the figures
    std::string path;
    int         run_factor = 1;  // runs are cheap on small models: take more against the noise
};

// Tiny: 2 layers, n_embd 64 (per-token overhead shows). Big: q8_0, 16 layers,
// n_embd 2048, n_ff 5632, about 1 GB. Throws std::runtime_error when a model cannot be written.
bench_model tiny_bench_model(const bench_config & cfg);
bench_model big_bench_model(const bench_config & cfg);
