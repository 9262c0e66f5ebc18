/*
 * Measures worker startup on simulated GPUs. Each run starts a real worker session, reading its
 * fit and load times from the fit and ready events. It also starts a probe child, this executable
 * in --fit-probe mode, which reports how many trial loads the fitting made and how long one takes.
 * Both get the same environment, pointing GGML_BACKEND_PATH at cfg.simgpu with cfg.simgpu_mib. The
 * figures compare the worker's fit time against the trial loads it must contain, and its load time
 * against one trial.
 */
#include "sections.h"
#include "stats.h"
#include "worker_process.h"

namespace {

// Values read from one worker's events; missing keys stay 0.
struct startup_run {
    double fit_ms  = 0;  // the worker's, from its fit event
    double load_ms = 0;  // the worker's, from its ready event
    int    n_gpu_layers   = 0;
    int    host_overrides = 0;
};

// Values read from the probe's single "probe" event.
struct probe_run {
    double trials   = 0;  // trial loads made by the fitting
    double trial_ms = 0;  // one trial load
    double fit_ms   = 0;  // the fitting alone, in the probe
    double in_trials_ms = 0;  // of which spent in trial loads
    double first_trial_ms = 0;  // the process's first trial load
};

startup_run run_worker(const bench_config & cfg, const bench_model & model, const env_list & env) {
    worker_session w(cfg, model, {}, env);
    startup_run r;
    r.fit_ms         = w.fit().value("fit_ms", 0.0);
    r.load_ms        = w.ready().value("load_ms", 0.0);
    r.n_gpu_layers   = w.fit().value("n_gpu_layers", 0);
    r.host_overrides = w.fit().value("host_overrides", 0);
    // Quits the worker so that the next run starts a new process.
    w.quit();
    return r;
}

probe_run run_probe(const bench_config & cfg, const bench_model & model, const env_list & env) {
    // /proc/self/exe re-runs this same binary in probe mode; its stderr is appended to a log in
    // the work directory.
    worker_process p("/proc/self/exe",
                     { "--fit-probe", model.path, std::to_string(cfg.n_ctx), std::to_string(cfg.threads) }, env,
                     cfg.work_dir + "/probe-stderr.log");
    // Throws if the probe reports "error" or no event arrives in time.
    const auto ev = p.wait_for("probe").ev;
    p.finish();
    probe_run r;
    r.trials   = ev.value("trials", 0.0);
    r.trial_ms = ev.value("trial_ms", 0.0);
    r.fit_ms   = ev.value("fit_ms", 0.0);
    // Sums the per-trial times of in_fit_ms into the time the fitting spent loading.
    for (const auto & t : ev["in_fit_ms"]) {
        r.in_trials_ms += t.get<double>();
    }
    // The first entry is the process's first trial; an empty array leaves 0.
    if (!ev["in_fit_ms"].empty()) {
        r.first_trial_ms = ev["in_fit_ms"][0].get<double>();
    }
    return r;
}

}  // namespace

void bench_startup(bench_report & rep, const bench_config & cfg, const bench_model & model) {
    const env_list env = { { "GGML_BACKEND_PATH", cfg.simgpu }, { "SIMGPU_MIB", cfg.simgpu_mib } };

    std::vector<double> fit_ratio, load_ratio, fit_ms, load_ms, trials, trial_ms, fit_overhead, first_trial;
    startup_run last;
    for (int i = 0; i < cfg.runs; ++i) {
        probe_run   p;
        startup_run s;
        // Alternating which child runs first spreads any drift of the machine over both
        // measurements.
        if (i % 2 == 0) {
            p = run_probe(cfg, model, env);
            s = run_worker(cfg, model, env);
        } else {
            s = run_worker(cfg, model, env);
            p = run_probe(cfg, model, env);
        }
        // the worker's "fit_ms" also covers its measurement: one more trial load
        const double budget = (p.trials + 1) * p.trial_ms;
        // Records 0 when the probe gave no trial timing.
        fit_ratio.push_back(budget > 0 ? s.fit_ms / budget : 0);
        load_ratio.push_back(p.trial_ms > 0 ? s.load_ms / p.trial_ms : 0);
        fit_ms.push_back(s.fit_ms);
        load_ms.push_back(s.load_ms);
        // The +1 counts the worker's extra measuring load, as the budget does.
        trials.push_back(p.trials + 1);
        trial_ms.push_back(p.trial_ms);
        // What the probe's fitting spent outside its trial loads.
        fit_overhead.push_back(p.fit_ms - p.in_trials_ms);
        first_trial.push_back(p.first_trial_ms);
        // Layer placement is reported from the last run only.
        last = s;
    }

    figure f;
    f.name   = "fit_over_trials";
    f.model  = model.label;
    f.value  = summarize(fit_ratio);
    f.unit   = "ratio";
    f.target = "<= 1.1";
    f.state  = check(f.value.median <= 1.1);
    f.detail["fit_ms"]          = summarize(fit_ms).median;
    f.detail["trial_loads"]     = summarize(trials).median;
    f.detail["trial_ms"]        = summarize(trial_ms).median;
    f.detail["first_trial_ms"]  = summarize(first_trial).median;
    f.detail["fit_outside_trials_ms"] = summarize(fit_overhead).median;
    f.detail["n_gpu_layers"]    = last.n_gpu_layers;
    f.detail["host_overrides"]  = last.host_overrides;
    f.detail["simgpu_mib"]      = cfg.simgpu_mib;
    rep.add(f);

    // The load ratio is reported without a target.
    figure l;
    l.name  = "load_over_trial";
    l.model = model.label;
    l.value = summarize(load_ratio);
    l.unit  = "ratio";
    l.detail["load_ms"]  = summarize(load_ms).median;
    l.detail["trial_ms"] = summarize(trial_ms).median;
    rep.add(l);
}
