#include "prompt_text.h"
#include "sections.h"
#include "worker_requests.h"

#include <algorithm>

namespace {

size_t common_prefix(const std::vector<llama_token> & a, const std::vector<llama_token> & b) {
    size_t n = 0;
    while (n < a.size() && n < b.size() && a[n] == b[n]) {
        ++n;
    }
    return n;
}

// What one round of three requests showed.
struct reuse_round {
    double first_ms   = 0;  // "prompt_ms" of the full prompt
    double repeat_ms  = 0;  // ... of the same prompt plus its answer
    double half_ms    = 0;  // ... of a prompt sharing only its first half
    bool   reused_ok  = true;
};

reuse_round run_round(worker_session & w, const bench_config & cfg, const llama_vocab * vocab, int i,
                      std::vector<llama_token> & last_tokens) {
    const size_t bos = llama_vocab_get_add_bos(vocab) ? 1 : 0;
    const std::string head     = words_for_tokens(vocab, 5000 + i, bos, bos + cfg.prompt_tokens / 2);
    const size_t      head_len = bos + tokenize_segment(vocab, head, false).size();
    const prompt full = { { head, false }, { words_for_tokens(vocab, 6000 + i, head_len, cfg.prompt_tokens), false } };
    const prompt half = { { head, false }, { words_for_tokens(vocab, 7000 + i, head_len, cfg.prompt_tokens), false } };
    const auto full_tokens = tokenize_prompt(vocab, full);
    const auto half_tokens = tokenize_prompt(vocab, half);

    sampling s;
    s.max_tokens = 16;
    s.seed       = 100 + i;
    reuse_round round;

    // the cache held last_tokens and then generated ones; the new prompt parts from it earlier
    const request_timing first = run_worker_request(w.proc(), w.next_id(), full, s);
    round.reused_ok &= first.n_reused == common_prefix(last_tokens, full_tokens);

    prompt with_answer = full;
    with_answer.push_back({ first.text, false });
    const request_timing repeat = run_worker_request(w.proc(), w.next_id(), with_answer, s);
    // the answer, tokenized on its own, may part from the generated tokens, the prompt may not
    round.reused_ok &= repeat.n_reused >= std::min(full_tokens.size(), repeat.n_prompt - 1) &&
                       repeat.n_reused < repeat.n_prompt;

    const request_timing other = run_worker_request(w.proc(), w.next_id(), half, s);
    round.reused_ok &= other.n_reused == common_prefix(full_tokens, half_tokens);

    last_tokens = half_tokens;
    round.first_ms  = first.done_prompt_ms;
    round.repeat_ms = repeat.done_prompt_ms;
    round.half_ms   = other.done_prompt_ms;
    return round;
}

}  // namespace

void bench_reuse(bench_report & rep, const bench_config & cfg, const bench_model & model, worker_session & w,
                 const llama_vocab * vocab) {
    // a short known prompt first, so the first round's reuse is known exactly
    sampling s;
    s.max_tokens = 1;
    const prompt start = text_prompt(vocab, 4999, 32);
    run_worker_request(w.proc(), w.next_id(), start, s);
    std::vector<llama_token> last_tokens = tokenize_prompt(vocab, start);

    std::vector<double> repeat_pct, half_pct, first_ms, repeat_ms;
    int n_ok = 0;
    for (int i = 0; i < cfg.runs; ++i) {
        const reuse_round r = run_round(w, cfg, vocab, i, last_tokens);
        n_ok += r.reused_ok ? 1 : 0;
        first_ms.push_back(r.first_ms);
        repeat_ms.push_back(r.repeat_ms);
        repeat_pct.push_back(r.first_ms > 0 ? 100.0 * r.repeat_ms / r.first_ms : 0);
        half_pct.push_back(r.first_ms > 0 ? 100.0 * r.half_ms / r.first_ms : 0);
    }

    figure f;
    f.name   = "reuse_repeat_pct";
    f.model  = model.label;
    f.value  = summarize(repeat_pct);
    f.unit   = "%";
    // 2 % of a prompt shorter than 250 ms is below the 1 ms resolution of "prompt_ms"
    const double first = summarize(first_ms).median;
    f.target = first >= 250 ? "<= 2 %, n_reused exact" : "n_reused exact";
    f.state  = check((first < 250 || f.value.median <= 2.0) && n_ok == cfg.runs);
    f.detail["first_prompt_ms"]  = first;
    f.detail["repeat_prompt_ms"] = summarize(repeat_ms).median;
    f.detail["n_reused_as_expected"] = std::to_string(n_ok) + "/" + std::to_string(cfg.runs);
    rep.add(f);

    figure h;
    h.name  = "reuse_half_pct";
    h.model = model.label;
    h.value = summarize(half_pct);
    h.unit  = "%";
    rep.add(h);
}
