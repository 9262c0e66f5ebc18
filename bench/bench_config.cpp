/*
 * Builds a bench_config from the command line. Build-time defaults for the worker path, the work
 * directory and the simulated GPU plugin are set first. Each option then overwrites its field in
 * argument order, and the combined values are checked once at the end. Because options apply in
 * order, --smoke resets runs, threads, prompt, gen and ctx: a later --runs still overrides it,
 * while an earlier one is lost. wants() tells whether a section named in --only should run.
 */
#include "bench_config.h"

#include <cstdlib>
#include <sys/stat.h>

#ifndef MW_BENCH_WORKER
#define MW_BENCH_WORKER "model-worker"
#endif
#ifndef MW_BENCH_WORK_DIR
#define MW_BENCH_WORK_DIR "bench-work"
#endif
#ifndef MW_BENCH_SIMGPU
#define MW_BENCH_SIMGPU ""
#endif

bool bench_config::wants(const std::string & section) const {
    // Both the list and the name are wrapped in commas, so only whole entries match. With only
    // "reuse,cancel", "cancel" matches ",cancel," but "can" does not. An empty list selects every
    // section.
    return only.empty() || ("," + only + ",").find("," + section + ",") != std::string::npos;
}

const char * bench_usage() {
    return "usage: bench-worker [--smoke] [--runs N] [--threads N] [--prompt N] [--gen N] [--ctx N]\n"
           "                    [--no-big] [--only throughput,reuse,cancel,memory,startup,builds]\n"
           "                    [--worker PATH] [--baseline-worker PATH] [--work-dir DIR] [--simgpu PATH] [--simgpu-mib LIST]\n"
           "                    [--tiny-model PATH] [--big-model PATH]\n";
}

bool parse_bench_config(int argc, char ** argv, bench_config & cfg, std::string & error) {
    cfg.worker_exe = MW_BENCH_WORKER;
    cfg.work_dir   = MW_BENCH_WORK_DIR;
    struct stat st;
    // The build-time plugin path becomes the default only when a file exists there. Otherwise
    // simgpu stays empty and main skips the startup section.
    if (stat(MW_BENCH_SIMGPU, &st) == 0) {
        cfg.simgpu = MW_BENCH_SIMGPU;
    }
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // An option that needs a value but comes last fails this test and falls through to the
        // unknown-option error.
        const bool has = i + 1 < argc;
        if (a == "--smoke") {
            // small enough for CI: tiny model, short prompt, two runs a side
            cfg.smoke         = true;
            cfg.big           = false;
            cfg.runs          = 2;
            cfg.threads       = 2;
            cfg.prompt_tokens = 256;
            cfg.gen_tokens    = 16;
            cfg.n_ctx         = 1024;
        } else if (a == "--no-big") {
            cfg.big = false;
        } else if (a == "--runs" && has) {
            // atoi yields 0 for non-numeric text. The range check below then rejects the run.
            cfg.runs = std::atoi(argv[++i]);
        } else if (a == "--threads" && has) {
            cfg.threads = std::atoi(argv[++i]);
        } else if (a == "--prompt" && has) {
            cfg.prompt_tokens = (size_t) std::atol(argv[++i]);
        } else if (a == "--gen" && has) {
            cfg.gen_tokens = std::atoi(argv[++i]);
        } else if (a == "--ctx" && has) {
            cfg.n_ctx = (uint32_t) std::atol(argv[++i]);
        } else if (a == "--only" && has) {
            cfg.only = argv[++i];
        } else if (a == "--worker" && has) {
            cfg.worker_exe = argv[++i];
        } else if (a == "--baseline-worker" && has) {
            cfg.baseline_worker = argv[++i];
        } else if (a == "--work-dir" && has) {
            cfg.work_dir = argv[++i];
        } else if (a == "--simgpu" && has) {
            cfg.simgpu = argv[++i];
        } else if (a == "--simgpu-mib" && has) {
            cfg.simgpu_mib = argv[++i];
        } else if (a == "--tiny-model" && has) {
            cfg.tiny_model = argv[++i];
        } else if (a == "--big-model" && has) {
            cfg.big_model = argv[++i];
        } else {
            error = "unknown option " + a;
            return false;
        }
    }
    // Worked check with the defaults: 2048 + 256 + 64 = 2368 <= 4096. With --smoke: 256 + 16 + 64
    // = 336 <= 1024. The check leaves 64 context tokens beyond prompt plus generation.
    if (cfg.runs < 1 || cfg.threads < 1 || cfg.gen_tokens < 2 || cfg.prompt_tokens < 16 ||
        cfg.prompt_tokens + cfg.gen_tokens + 64 > cfg.n_ctx) {
        error = "runs and threads must be >= 1, gen >= 2, prompt >= 16, and prompt + gen + 64 <= ctx";
        return false;
    }
    return true;
}
