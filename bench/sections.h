// The benchmark's sections; each adds its figures to the report.
#pragma once

#include "bench_config.h"
#include "bench_models.h"
#include "report.h"
#include "worker_session.h"

#include <llama.h>

// Resident memory of the worker at "ready" (rss_ready) and after one request,
// against the model, context and compute bytes of its own fit event.
void bench_memory(bench_report & rep, const bench_config & cfg, const bench_model & model, worker_session & w,
                  const llama_vocab * vocab, unsigned long long rss_ready);

// Prompt and generation tokens/s of the worker against the direct library loop.
void bench_throughput(bench_report & rep, const bench_config & cfg, const bench_model & model, worker_session & w);

// n_reused and "prompt_ms" of a repeated prompt (with its answer) and of a half-shared one.
void bench_reuse(bench_report & rep, const bench_config & cfg, const bench_model & model, worker_session & w,
                 const llama_vocab * vocab);

// From the write of "cancel" to "done": during generation and during a prompt batch.
void bench_cancel(bench_report & rep, const bench_config & cfg, const bench_model & model, worker_session & w,
                  const llama_vocab * vocab);

// "fit_ms" and "load_ms" on simulated GPUs against one trial load and the fit's trial count.
void bench_startup(bench_report & rep, const bench_config & cfg, const bench_model & model);

// This build's worker against cfg.baseline_worker (the same worker built with
// GCC and the AMX kernels off), alternating fresh processes: tokens/s, fit and
// load times, resident memory split into anonymous and file-backed pages.
void bench_builds(bench_report & rep, const bench_config & cfg, const bench_model & model);

// Child mode (bench-worker --fit-probe MODEL CTX THREADS): fits like the worker,
// counting and timing the trial loads, and prints one JSON line.
int run_fit_probe(int argc, char ** argv);

// Child mode (bench-worker --direct-child MODEL CTX THREADS): the direct loop
// behind the worker's line protocol, streaming its tokens.
int run_direct_child(int argc, char ** argv);
