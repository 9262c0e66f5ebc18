/*
 * Compares the worker build under test with a baseline worker build on one model. Each of cfg.runs
 * rounds starts one fresh worker of each build through run_build. run_build records fit and load
 * times, the speeds of one measured request, and the resident memory afterwards. bench_builds then
 * reports paired ratios of the two builds' speeds. For each side it also reports how far the fit's
 * host-memory figure sits above the measured anonymous resident memory.
 */
#include "prompt_text.h"
#include "sections.h"
#include "worker_requests.h"

#include <algorithm>

namespace {

// Bytes per MiB.
constexpr double mib = 1048576.0;

struct build_run {
    double prompt_tps = 0, gen_tps = 0, fit_ms = 0, load_ms = 0;
    double anon_mib = 0, file_mib = 0, host_mib = 0;
};

// A fresh worker of one build: fit and load, one warm-up request (weights
// paged in, thread pool up), one measured request, then its resident memory.
build_run run_build(const bench_config & cfg, const bench_model & model, const std::string & exe,
                    const llama_vocab * vocab, int i) {
    bench_config c = cfg;
    c.worker_exe = exe;
    // Only worker_exe differs between the two sides. Every other setting comes from the same
    // config, in CPU-only mode.
    worker_session w(c, model, { "--cpu-only" });
    build_run r;
    r.fit_ms   = w.fit().value("fit_ms", 0.0);
    r.load_ms  = w.ready().value("load_ms", 0.0);
    // The host bytes the fit reports, in MiB, are later compared with the resident anonymous
    // memory.
    r.host_mib = w.fit().value("host_bytes", 0ull) / mib;

    sampling s;
    s.max_tokens = 4;
    // Warm-up with a fixed 64-token prompt and at most 4 tokens; its timing is discarded.
    run_worker_request(w.proc(), w.next_id(), text_prompt(vocab, 999, 64), s);
    s.max_tokens = cfg.gen_tokens;
    // The seed and prompt text depend on the round i only. Both builds in a round therefore run
    // identical work, which is what makes the per-round ratios pair up.
    s.seed = 1 + i;
    const request_timing t = run_worker_request(w.proc(), w.next_id(), text_prompt(vocab, 1000 + i, cfg.prompt_tokens), s);
    r.prompt_tps = t.prompt_tps();
    r.gen_tps    = t.gen_tps();
    // Read after the request and before quit, while the worker process is still alive.
    r.anon_mib   = process_status_bytes(w.proc().pid(), "RssAnon") / mib;
    r.file_mib   = process_status_bytes(w.proc().pid(), "RssFile") / mib;
    w.quit();
    return r;
}

template <typename F> std::vector<double> each(const std::vector<build_run> & runs, F f) {
    std::vector<double> v;
    std::transform(runs.begin(), runs.end(), std::back_inserter(v), f);
    return v;
}

}  // namespace

void bench_builds(bench_report & rep, const bench_config & cfg, const bench_model & model) {
    vocab_only_model vocab_model(model.path);
    std::vector<build_run> now, old;
    for (int i = 0; i < cfg.runs; ++i) {
        // alternate who goes first, so drift of the machine hits both alike
        auto run_now = [&] { now.push_back(run_build(cfg, model, cfg.worker_exe, vocab_model.vocab(), i)); };
        auto run_old = [&] { old.push_back(run_build(cfg, model, cfg.baseline_worker, vocab_model.vocab(), i)); };
        if (i % 2 == 0) {
            run_now();
            run_old();
        } else {
            run_old();
            run_now();
        }
    }

    // Each round's pair of values feeds pair_ratios, and the result is summarized. The figure
    // passes when the median reaches goal. The target text is to_string cut to four characters:
    // 3.0 gives "3.00", 0.98 gives "0.98".
    auto ratio = [&](const char * name, double build_run::*field, double goal) {
        const std::vector<double> mine = each(now, [&](auto & r) { return r.*field; });
        const std::vector<double> base = each(old, [&](auto & r) { return r.*field; });
        figure f;
        f.name   = name;
        f.model  = model.label;
        f.value  = summarize(pair_ratios(mine, base));
        f.unit   = "ratio";
        f.target = ">= " + std::to_string(goal).substr(0, 4);
        f.state  = check(f.value.median >= goal);
        f.detail["this_tps"]      = summarize(mine).median;
        f.detail["baseline_tps"]  = summarize(base).median;
        f.detail["this_runs"]     = mine;
        f.detail["baseline_runs"] = base;
        rep.add(f);
    };
    ratio("build_prompt_tps_ratio", &build_run::prompt_tps, 3.0);
    ratio("build_gen_tps_ratio", &build_run::gen_tps, 0.98);  // not slower, within noise

    struct side {
        const char *                   name;
        const std::vector<build_run> & runs;
        const std::string &            worker;
    };
    for (const side & sd : { side{ "this", now, cfg.worker_exe }, side{ "baseline", old, cfg.baseline_worker } }) {
        auto median = [&](double build_run::*field) {
            return summarize(each(sd.runs, [&](auto & r) { return r.*field; })).median;
        };
        // every anonymous resident page is counted by the fit, up to 50 MiB
        figure f;
        f.name   = std::string("host_over_anon_") + sd.name;
        f.model  = model.label;
        // The value is negative when resident anonymous memory exceeds the fit's host figure. For
        // example, host 900 and anon 960 give -60. The check uses the minimum over runs, so one
        // run more than 50 MiB short fails the figure.
        f.value  = summarize(each(sd.runs, [](auto & r) { return r.host_mib - r.anon_mib; }));
        f.unit   = "MiB";
        f.target = ">= -50 MiB";
        f.state  = check(f.value.min >= -50);
        f.detail["fit_ms"]       = median(&build_run::fit_ms);
        f.detail["load_ms"]      = median(&build_run::load_ms);
        f.detail["rss_anon_mib"] = median(&build_run::anon_mib);
        f.detail["rss_file_mib"] = median(&build_run::file_mib);
        f.detail["host_mib"]     = median(&build_run::host_mib);
        f.detail["worker"]       = sd.worker;
        rep.add(f);
    }
}
