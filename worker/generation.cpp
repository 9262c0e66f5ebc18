#include "worker/generation.h"

#include "worker/events.h"
#include "worker/prompt.h"
#include "worker/request-numbers.h"
#include "worker/sampling.h"
#include "worker/state.h"
#include "worker/utf8-holdback.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

using json = nlohmann::ordered_json;
using steady = std::chrono::steady_clock;

namespace {

// What the prompt phase hands to the token loop.
struct prompt_outcome {
    json                     id;
    size_t                   n_prompt = 0;
    size_t                   n_reused = 0;
    int32_t                  generation_limit = 0;
    steady::time_point       start;
    steady::time_point       prompt_end;
    llama_memory_t           mem = nullptr;
};

int64_t elapsed_ms(steady::time_point from, steady::time_point to) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count() / 1000000;
}

// Forgets everything the memory holds, so the next request starts clean.
void clear_memory(generation_state & state, llama_memory_t mem) {
    llama_memory_clear(mem, true);
    state.token_cache.clear();
}

// Short "done" of a request cancelled while its prompt was being read.
void write_prompt_cancelled(const json & id, size_t n_prompt, size_t n_reused) {
    json ev;
    ev["ev"]       = "done";
    ev["id"]       = id;
    ev["reason"]   = "cancel";
    ev["n_prompt"] = (uint64_t) n_prompt;
    ev["n_reused"] = (uint64_t) n_reused;
    ev["n_gen"]    = 0;
    write_event(ev);
}

void write_tok(const json & id, const std::string & text) {
    json ev;
    ev["ev"] = "tok";
    ev["id"] = id;
    ev["t"]  = text;
    write_event(ev);
}

void write_done(const prompt_outcome & p, const std::string & reason, uint32_t n_gen,
                const std::string & matched_stop, steady::time_point end) {
    json ev;
    ev["ev"]        = "done";
    ev["id"]        = p.id;
    ev["reason"]    = reason;
    ev["n_prompt"]  = (uint64_t) p.n_prompt;
    ev["n_reused"]  = (uint64_t) p.n_reused;
    ev["n_gen"]     = (int64_t) n_gen;
    ev["prompt_ms"] = elapsed_ms(p.start, p.prompt_end);
    ev["gen_ms"]    = elapsed_ms(p.prompt_end, end);
    if (!matched_stop.empty()) {
        ev["stop"] = matched_stop;
    }
    write_event(ev);
}

// Builds, checks and decodes the prompt. False when the request has already
// been answered (an error or a cancelled "done").
bool read_prompt(generation_state & state, const json & request, const write_error_event & write_error,
                 prompt_outcome & out) {
    std::vector<llama_token> prompt;
    if (llama_vocab_get_add_bos(state.vocab)) {
        prompt.push_back(llama_vocab_bos(state.vocab));
    }
    if (!append_segments(state.vocab, request.value("segments", json::array()), prompt)) {
        write_error("bad_request", "segments are [text, special] pairs");
        return false;
    }

    const int32_t n_ctx      = (int32_t) llama_n_ctx(state.ctx);
    const int32_t max_tokens = read_integer_member(request, "max_tokens", int32_t{1024});
    const int32_t n_prompt   = (int32_t) prompt.size();
    if (prompt_too_long(n_prompt, n_ctx)) {
        write_error("too_long", too_long_message(n_prompt, n_ctx));
        return false;
    }
    if (n_prompt == 0) {
        // nothing to decode means no logits of this request to sample from
        write_error("bad_request", "the question is empty");
        return false;
    }
    out.n_prompt         = prompt.size();
    out.generation_limit = generation_limit(n_ctx, n_prompt, max_tokens);

    out.mem      = llama_get_memory(state.ctx);
    out.n_reused = reuse_prefix(out.mem, state.token_cache, prompt);

    // the only place the flag is cleared: a cancel that came before this
    // request's prompt does not concern it
    std::atomic<bool> & cancel = state.queue_state->cancel_requested;
    cancel.store(false);

    switch (decode_prompt(state.ctx, prompt, out.n_reused, state.token_cache, cancel)) {
        case prompt_decode_status::decoded:
            out.prompt_end = steady::now();
            return true;
        case prompt_decode_status::cancelled:
            // "done" first: emptying a large memory takes tens of milliseconds,
            // and the next request waits for it anyway
            write_prompt_cancelled(out.id, out.n_prompt, out.n_reused);
            clear_memory(state, out.mem);
            return false;
        case prompt_decode_status::failed:
            clear_memory(state, out.mem);
            write_error("decode", "the model could not read the question (llama_decode failed)");
            return false;
    }
    return false;
}

// Samples, streams and decodes tokens until one of the endings, then closes
// the request with "done" (or "error" when a decode failed without a cancel).
void generate(generation_state & state, const json & request, const write_error_event & write_error,
              const prompt_outcome & p) {
    sampler_chain_ptr chain = make_sampler_chain(request);
    const std::vector<std::string> stops = read_stop_strings(request);

    const std::atomic<bool> & cancel = state.queue_state->cancel_requested;
    std::string reason = "length";
    utf8_holdback pending_text;
    std::string matched_stop;
    uint32_t    count = 0;
    const uint32_t bound = (uint32_t) std::max(p.generation_limit, int32_t{1});

    while (true) {
        if (cancel.load()) {
            reason = "cancel";
            break;
        }
        llama_token token = llama_sampler_sample(chain.get(), state.ctx, -1);
        if (llama_vocab_is_eog(state.vocab, token)) {
            reason = "eog";
            break;
        }
        const std::string text = token_text(state.vocab, token);
        if (const std::string * stop = find_stop_string(stops, text)) {
            matched_stop = *stop;
            reason = "stop";
            break;
        }

        const std::string ready = pending_text.push(text);
        if (!ready.empty()) {
            write_tok(p.id, ready);
        }

        // a failed one-token decode leaves nothing of the token in the
        // memory, so the cache still matches it
        if (llama_decode(state.ctx, llama_batch_get_one(&token, 1)) != 0) {
            reason = cancel.load() ? "cancel" : "decode";
            break;
        }
        state.token_cache.push_back(token);
        if (++count == bound) {
            break;
        }
    }
    chain.reset();

    // an unfinished character goes out as it is (the writer shows U+FFFD)
    const std::string rest = pending_text.flush();
    if (!rest.empty()) {
        write_tok(p.id, rest);
    }
    if (reason == "decode") {
        clear_memory(state, p.mem);
        write_error("decode", "the model stopped while writing (llama_decode failed)");
        return;
    }
    write_done(p, reason, count, matched_stop, steady::now());
}

} // namespace

void handle_gen(generation_state & state, const json & request) {
    prompt_outcome prompt;
    prompt.start = steady::now();
    prompt.id    = request.value("id", json());
    const write_error_event write_error(prompt.id);

    if (read_prompt(state, request, write_error, prompt)) {
        generate(state, request, write_error, prompt);
    }
}
