#include "direct_loop.h"
#include "sections.h"
#include "stats.h"
#include "worker_requests.h"

#include <algorithm>

namespace {

struct side_samples {
    std::vector<double> prompt_tps;
    std::vector<double> gen_tps;
    std::vector<double> n_gen;
    // the worker's own view, from the "done" timings (ms resolution)
    std::vector<double> done_prompt_tps;
    std::vector<double> done_gen_tps;

    void add(const request_timing & r) {
        prompt_tps.push_back(r.prompt_tps());
        gen_tps.push_back(r.gen_tps());
        n_gen.push_back(r.n_gen);
        if (r.done_prompt_ms > 0 && r.done_gen_ms > 0) {
            done_prompt_tps.push_back((double) (r.n_prompt - r.n_reused) * 1000.0 / r.done_prompt_ms);
            done_gen_tps.push_back(r.n_gen * 1000.0 / r.done_gen_ms);
        }
    }
};

figure ratio_figure(const std::string & name, const bench_model & model, const std::vector<double> & worker,
                    const std::vector<double> & direct, const side_samples & ws, const side_samples & ds) {
    figure f;
    f.name   = name;
    f.model  = model.label;
    f.value  = summarize(pair_ratios(worker, direct));
    f.unit   = "ratio";
    f.target = ">= 0.98";
    f.state  = check(f.value.median >= 0.98);
    f.detail["worker_runs"] = worker;
    f.detail["direct_runs"] = direct;
    f.detail["worker_tps"] = summarize(worker).median;
    f.detail["direct_tps"] = summarize(direct).median;
    if (!ws.done_gen_tps.empty()) {
        f.detail["worker_done_tps"] = summarize(name.rfind("gen", 0) == 0 ? ws.done_gen_tps : ws.done_prompt_tps).median;
    }
    f.detail["worker_n_gen_min"] = summarize(ws.n_gen).min;
    f.detail["direct_n_gen_min"] = summarize(ds.n_gen).min;
    return f;
}

}  // namespace

void bench_throughput(bench_report & rep, const bench_config & cfg, const bench_model & model, worker_session & w) {
    direct_loop direct(model.path, { cfg.n_ctx, cfg.threads });
    const llama_vocab * vocab = direct.vocab();

    sampling s;
    s.max_tokens = cfg.gen_tokens;

    // one unmeasured request a side: weights paged in, thread pools up
    const prompt warm = text_prompt(vocab, 999, cfg.prompt_tokens);
    run_worker_request(w.proc(), w.next_id(), warm, s);
    direct.run(warm, s);

    side_samples ws;
    side_samples ds;
    // the direct loop once more, in a process of its own behind the same pipes
    // and reader: what the process boundary alone costs
    worker_process child("/proc/self/exe",
                         { "--direct-child", model.path, std::to_string(cfg.n_ctx), std::to_string(cfg.threads) },
                         {}, cfg.work_dir + "/direct-child-stderr.log");
    child.wait_for("ready");
    run_worker_request(child, 0, warm, s);
    side_samples ss;
    for (int i = 0; i < cfg.runs * model.run_factor; ++i) {
        // a new prompt each run, so both sides decode all of it
        const prompt p = text_prompt(vocab, 1000 + i, cfg.prompt_tokens);
        s.seed = 1 + i;
        auto worker_side = [&] {
            ws.add(run_worker_request(w.proc(), w.next_id(), p, s));
        };
        auto direct_side = [&] {
            ds.add(direct.run(p, s));
            ss.add(run_worker_request(child, i + 1, p, s));
        };
        // alternate who goes first, so drift of the machine hits both sides alike
        if (i % 2 == 0) {
            worker_side();
            direct_side();
        } else {
            direct_side();
            worker_side();
        }
    }
    rep.add(ratio_figure("prompt_tps_ratio", model, ws.prompt_tps, ds.prompt_tps, ws, ds));
    rep.add(ratio_figure("gen_tps_ratio", model, ws.gen_tps, ds.gen_tps, ws, ds));
    for (auto name : { "prompt_tps_child_ratio", "gen_tps_child_ratio" }) {
        const bool gen = name[0] == 'g';
        figure f = ratio_figure(name, model, gen ? ws.gen_tps : ws.prompt_tps, gen ? ss.gen_tps : ss.prompt_tps, ws, ss);
        f.target.clear();
        f.state = target_state::none;
        rep.add(f);
    }

    // what a cancelled prompt then spends emptying the memory
    std::vector<double> clear_ms;
    for (int i = 0; i < cfg.runs; ++i) {
        clear_ms.push_back(direct.clear_memory_ms());
    }
    figure c;
    c.name  = "memory_clear_ms";
    c.model = model.label;
    c.value = summarize(clear_ms);
    c.unit  = "ms";
    rep.add(c);
}
