#include "prompt_text.h"
#include "sections.h"
#include "worker_requests.h"

#include <algorithm>

namespace {

// Median time between "tok" events before the cancel: one token's time as the host sees it.
double token_ms(const request_timing & r) {
    std::vector<double> gaps;
    for (size_t i = 1; i < r.tok_ms.size(); ++i) {
        gaps.push_back(r.tok_ms[i] - r.tok_ms[i - 1]);
    }
    return summarize(gaps).median;
}

void cancel_during_generation(bench_report & rep, const bench_config & cfg, const bench_model & model,
                              worker_session & w, const llama_vocab * vocab) {
    sampling s;
    s.max_tokens = (int32_t) cfg.n_ctx;  // the context bounds it; the cancel comes long before
    // one token's time, to spread the cancels over it
    s.seed = 199;
    const double token =
        token_ms(run_cancelled_request(w.proc(), w.next_id(), text_prompt(vocab, 7999, 64), s, 24, 0).timing);

    std::vector<double> latency, over;
    int n_cancelled = 0;
    for (int i = 0; i < cfg.runs; ++i) {
        s.seed = 200 + i;
        const double into_token = token * (i + 0.5) / cfg.runs;
        const cancelled_request c =
            run_cancelled_request(w.proc(), w.next_id(), text_prompt(vocab, 8000 + i, 64), s, 8, into_token);
        if (c.cancel_ms < 0) {
            continue;  // ended at an end-of-generation token first
        }
        n_cancelled += c.timing.reason == "cancel" ? 1 : 0;
        latency.push_back(c.cancel_ms);
        over.push_back(c.cancel_ms - token);
    }
    figure f;
    f.name   = "cancel_gen_ms";
    f.model  = model.label;
    f.value  = summarize(latency);
    f.unit   = "ms";
    f.target = "<= token + 5 ms";
    f.state  = check(!latency.empty() && f.value.median <= token + 5 && n_cancelled == (int) latency.size());
    f.detail["token_ms"]          = token;
    f.detail["over_token_ms"]     = summarize(over).median;
    f.detail["reason_cancel"]     = std::to_string(n_cancelled) + "/" + std::to_string(latency.size());
    rep.add(f);
}

void cancel_during_prompt(bench_report & rep, const bench_config & cfg, const bench_model & model, worker_session & w,
                          const llama_vocab * vocab) {
    sampling s;
    s.max_tokens = 1;
    // how long a fresh prompt takes, to aim the cancel at its middle
    const request_timing full =
        run_worker_request(w.proc(), w.next_id(), text_prompt(vocab, 9000, cfg.prompt_tokens), s);
    double delay = 0.5 * full.prompt_ms;

    std::vector<double> latency;
    int attempts = 0;
    for (; (int) latency.size() < cfg.runs && attempts < 3 * cfg.runs; ++attempts) {
        const cancelled_request c = run_cancelled_request(
            w.proc(), w.next_id(), text_prompt(vocab, 9001 + attempts, cfg.prompt_tokens), s, -1, delay);
        // only a cancel that stopped the prompt counts; a miss moves the aim: a
        // cancel that came before the prompt started is dropped, and "done" then
        // follows only after the whole prompt
        if (c.short_done && c.cancel_ms >= 0) {
            latency.push_back(c.cancel_ms);
        } else if (c.cancel_ms > 0.25 * full.prompt_ms) {
            delay *= 1.3;
        } else {
            delay *= 0.7;
        }
    }
    figure f;
    f.name   = "cancel_prompt_ms";
    f.model  = model.label;
    f.value  = summarize(latency);
    f.unit   = "ms";
    f.target = "<= 50 ms";
    f.state  = check(!latency.empty() && f.value.median <= 50);
    f.detail["prompt_ms"]        = full.prompt_ms;
    f.detail["cancel_after_ms"]  = delay;
    f.detail["stopped_in_prompt"] = std::to_string(latency.size()) + "/" + std::to_string(attempts);
    rep.add(f);
}

}  // namespace

void bench_cancel(bench_report & rep, const bench_config & cfg, const bench_model & model, worker_session & w,
                  const llama_vocab * vocab) {
    cancel_during_generation(rep, cfg, model, w, vocab);
    cancel_during_prompt(rep, cfg, model, w, vocab);
}
