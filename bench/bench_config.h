// What a benchmark run measures and how, from its command line.
#pragma once

#include <cstdint>
#include <string>

struct bench_config {
    bool        smoke         = false;  // seconds-long run on the tiny model only
    int         runs          = 5;      // per side and figure
    int         threads       = 7;
    size_t      prompt_tokens = 2048;
    int         gen_tokens    = 256;
    uint32_t    n_ctx         = 4096;
    bool        big           = true;   // also the ~1 GB model
    std::string only;                   // comma-separated sections; empty: all
    std::string worker_exe;
    std::string baseline_worker;        // the worker built the old way; empty: no build comparison
    std::string work_dir;
    std::string simgpu;                 // the simulated GPU plugin; empty: no start-up figures
    std::string simgpu_mib    = "1536";
    std::string tiny_model;             // paths; generated when empty
    std::string big_model;

    bool wants(const std::string & section) const;
};

// Parses the command line over the defaults; false (with a message) on a usage error.
bool parse_bench_config(int argc, char ** argv, bench_config & cfg, std::string & error);

const char * bench_usage();
