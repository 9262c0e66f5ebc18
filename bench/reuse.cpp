#include "clock.h"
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

// What one round of requests showed ("prompt_ms" of each).
struct reuse_round {
    double first_ms   = 0;  // the full prompt
    double answer_ms  = 0;  // the same prompt plus its answer, as text
    double repeat_ms  = 0;  // the same prompt again: all but its last token held
    double tokenize_ms = 0;  // of which the library spends tokenizing it (timed here)
    double half_ms    = 0;  // a prompt sharing only the first half
    size_t answer_decoded = 0;  // tokens the answer request had to decode
    bool   reused_ok  = true;
};

reuse_round run_round(worker_session & w, const bench_config & cfg, const llama_vocab * vocab, int i,
                      std::vector<llama_token> & last_tokens) {
    reuse_round round;
    const size_t bos = llama_vocab_get_add_bos(vocab) ? 1 : 0;
    const std::string head     = words_for_tokens(vocab, 5000 + i, bos, bos + cfg.prompt_tokens / 2);
    const size_t      head_len = bos + tokenize_segment(vocab, head, false).size();
    const prompt full = { { head, false }, { words_for_tokens(vocab, 6000 + i, head_len, cfg.prompt_tokens), false } };
    const prompt half = { { head, false }, { words_for_tokens(vocab, 7000 + i, head_len, cfg.prompt_tokens), false } };
    const double t_tok     = now_ms();
    const auto full_tokens = tokenize_prompt(vocab, full);
    round.tokenize_ms      = now_ms() - t_tok;
    const auto half_tokens = tokenize_prompt(vocab, half);

    sampling s;
    s.max_tokens = 16;
    s.seed       = 100 + i;

    // the cache held last_tokens and then generated ones; the new prompt parts from it earlier
    const request_timing first = run_worker_request(w.proc(), w.next_id(), full, s);
    round.reused_ok &= first.n_reused == common_prefix(last_tokens, full_tokens);

    // a host sends its answer back as text: tokenized on its own, it may part
    // from the generated tokens (a segment starts a word), the prompt may not
    prompt with_answer = full;
    with_answer.push_back({ first.text, false });
    const request_timing answer = run_worker_request(w.proc(), w.next_id(), with_answer, s);
    round.reused_ok &= answer.n_reused >= std::min(full_tokens.size(), answer.n_prompt - 1) &&
                       answer.n_reused < answer.n_prompt;
    round.answer_decoded = answer.n_prompt - answer.n_reused;

    const request_timing repeat = run_worker_request(w.proc(), w.next_id(), full, s);
    round.reused_ok &= repeat.n_reused == full_tokens.size() - 1;

    const request_timing other = run_worker_request(w.proc(), w.next_id(), half, s);
    round.reused_ok &= other.n_reused == common_prefix(full_tokens, half_tokens);

    last_tokens = half_tokens;
    round.first_ms  = first.done_prompt_ms;
    round.answer_ms = answer.done_prompt_ms;
    round.repeat_ms = repeat.done_prompt_ms;
    round.half_ms   = other.done_prompt_ms;
    return round;
}

double pct(double part, double whole) {
    return whole > 0 ? 100.0 * part / whole : 0;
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

    std::vector<double> answer_pct, repeat_pct, half_pct, first_ms, answer_ms, repeat_ms, answer_decoded, tokenize_ms;
    int n_ok = 0;
    for (int i = 0; i < cfg.runs; ++i) {
        const reuse_round r = run_round(w, cfg, vocab, i, last_tokens);
        n_ok += r.reused_ok ? 1 : 0;
        first_ms.push_back(r.first_ms);
        answer_ms.push_back(r.answer_ms);
        repeat_ms.push_back(r.repeat_ms);
        tokenize_ms.push_back(r.tokenize_ms);
        answer_decoded.push_back((double) r.answer_decoded);
        answer_pct.push_back(pct(r.answer_ms, r.first_ms));
        repeat_pct.push_back(pct(r.repeat_ms, r.first_ms));
        half_pct.push_back(pct(r.half_ms, r.first_ms));
    }
    // 2 % of a prompt shorter than 250 ms is below the 1 ms resolution of "prompt_ms"
    const double first = summarize(first_ms).median;
    const bool   timed = first >= 250;
    const std::string reused = std::to_string(n_ok) + "/" + std::to_string(cfg.runs);

    // the two reused prompts share one target: a small share of the first prompt's time
    auto reuse_figure = [&](const char * name, const std::vector<double> & pcts) {
        figure f;
        f.name   = name;
        f.model  = model.label;
        f.value  = summarize(pcts);
        f.unit   = "%";
        f.target = timed ? "<= 2 %, n_reused exact" : "n_reused exact";
        f.state  = check((!timed || f.value.median <= 2.0) && n_ok == cfg.runs);
        f.detail["first_prompt_ms"]      = first;
        f.detail["n_reused_as_expected"] = reused;
        return f;
    };

    figure a = reuse_figure("reuse_answer_pct", answer_pct);
    a.detail["answer_prompt_ms"]      = summarize(answer_ms).median;
    a.detail["answer_tokens_decoded"] = summarize(answer_decoded).median;
    rep.add(a);

    figure f = reuse_figure("reuse_repeat_pct", repeat_pct);
    f.detail["repeat_prompt_ms"] = summarize(repeat_ms).median;
    f.detail["tokenize_ms"]      = summarize(tokenize_ms).median;
    rep.add(f);

    figure h;
    h.name  = "reuse_half_pct";
    h.model = model.label;
    h.value = summarize(half_pct);
    h.unit  = "%";
    rep.add(h);
}
