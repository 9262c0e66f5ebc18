// Fits a model the way the worker does, but counts and times the trial
// loads through the fitting's replaceable measurement.

#include "clock.h"
#include "sections.h"
#include "stats.h"

#include "common/fit/fit-core.h"
#include "common/fit/fit.h"
#include "common/log.h"

#include <ggml-backend.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {

// Library messages below error level are dropped, so standard output carries only the probe's JSON
// line.
void errors_only(ggml_log_level level, const char * text, void *) {
    if (level == GGML_LOG_LEVEL_ERROR) {
        std::fputs(text, stderr);
    }
}

// The worker's parameter records for --ctx n_ctx --threads n_threads.
void worker_params(uint32_t n_ctx, int n_threads, llama_model_params & mp, llama_context_params & cp) {
    // Model parameters stay at their defaults. Only the context record is set to mirror the worker
    // for the given context size and thread count.
    mp = llama_model_default_params();
    cp = llama_context_default_params();
    cp.n_ctx           = n_ctx;
    cp.n_batch         = 2048;
    cp.n_ubatch        = 512;
    cp.n_seq_max       = 1;
    cp.n_threads       = n_threads;
    cp.n_threads_batch = n_threads;
    cp.no_perf         = true;
    cp.swa_full        = false;
}

}  // namespace

// Child mode: argv[2..4] are the model, the context size and the thread count. It prints one JSON
// "probe" line, or returns 2 when arguments are missing.
int run_fit_probe(int argc, char ** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: bench-worker --fit-probe MODEL CTX THREADS\n");
        return 2;
    }
    const char *   model     = argv[2];
    const uint32_t n_ctx     = (uint32_t) std::atol(argv[3]);
    const int      n_threads = std::atoi(argv[4]);

    llama_log_set(errors_only, nullptr);
    common_log_set_verbosity_thold(2);
    ggml_backend_load_all();
    llama_backend_init();

    llama_model_params   mp;
    llama_context_params cp;
    worker_params(n_ctx, n_threads, mp, cp);
    // One split entry and one margin per possible device: splits start at zero, and every margin
    // is 1 GiB.
    const size_t n_dev = llama_max_devices();
    std::unique_ptr<float[]>  split(new float[n_dev]());
    std::unique_ptr<size_t[]> margins(new size_t[n_dev]);
    for (size_t i = 0; i < n_dev; ++i) {
        margins[i] = 1073741824;
    }
    // The override array is sized to the library's maximum and zero-initialised.
    std::unique_ptr<llama_model_tensor_buft_override[]> overrides(
        new llama_model_tensor_buft_override[llama_max_tensor_buft_overrides()]());

    std::vector<double> in_fit_ms;
    // Wraps the default measurement and times each trial load the fit makes into in_fit_ms. Its
    // size is therefore the number of trial loads.
    const fit_measure_fn counting = [&](const char * path, const llama_model_params & m, const llama_context_params & c,
                                        std::vector<ggml_backend_dev_t> & devs, uint32_t & n_layer,
                                        uint32_t & n_ctx_train, uint32_t & n_expert, ggml_log_level level) {
        const double t = now_ms();
        auto r = common_get_device_memory_data_impl(path, m, c, devs, n_layer, n_ctx_train, n_expert, level);
        in_fit_ms.push_back(now_ms() - t);
        return r;
    };
    const double t0     = now_ms();
    // fit_ms covers the trial loads recorded in in_fit_ms plus the fitting's own work between
    // them.
    const int    result = common_fit_params(model, &mp, &cp, split.get(), overrides.get(), margins.get(), n_ctx,
                                            nullptr, GGML_LOG_LEVEL_ERROR, counting);
    const double fit_ms = now_ms() - t0;

    // one trial load as the worker's measurement makes it, with the fitted parameters
    std::vector<double> trial_ms;
    // Five measurement calls after the fit, with the fitted parameters. Only their median is
    // reported, so one slow call does not set the figure.
    for (int i = 0; i < 5; ++i) {
        const double t = now_ms();
        common_fit_measure(model, mp, cp, nullptr, nullptr, GGML_LOG_LEVEL_ERROR);
        trial_ms.push_back(now_ms() - t);
    }

    nlohmann::ordered_json out;
    out["ev"]           = "probe";
    out["result"]       = result;
    out["n_gpu_layers"] = mp.n_gpu_layers;
    // The count of trial loads the fit needed.
    out["trials"]       = in_fit_ms.size();
    out["fit_ms"]       = fit_ms;
    out["in_fit_ms"]    = in_fit_ms;
    out["trial_ms"]     = summarize(trial_ms).median;
    std::printf("%s\n", out.dump().c_str());
    return 0;
}
