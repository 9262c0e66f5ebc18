// Feeds arbitrary bytes to the request path that runs without model weights:
// the reader's line splitting, parsing and "op" handling, the request loop's
// dispatch and exception reporting, and, in place of a decode, every member of
// a "gen" request as the handler reads it: the segments (tokenized with a
// vocabulary-only model), the token budget and length check, prefix reuse,
// the sampler chain run over made-up logits, the stop strings, and the UTF-8
// hold-back of the prompt's token texts.
//
// Aborts when an event line is not one JSON object with "ev" first, or when a
// dispatched "gen" does not end with exactly one "done" or request-bound error.

#include "worker/events.h"
#include "worker/prompt.h"
#include "worker/request-numbers.h"
#include "worker/requests.h"
#include "worker/sampling.h"
#include "worker/state.h"
#include "worker/utf8-holdback.h"

#include <llama.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

using json = nlohmann::ordered_json;

namespace {

constexpr int32_t fuzz_n_ctx = 512;
constexpr size_t max_token_texts = 64;  // keeps one input fast

llama_model * g_vocab_models[2] = {};
size_t        g_dispatched = 0;

[[noreturn]] void fail(const char * what, const std::string & detail) {
    std::fprintf(stderr, "fuzz_request_path: %s: %s\n", what, detail.c_str());
    std::abort();
}

void load_vocabularies() {
    llama_backend_init();
    llama_log_set([](ggml_log_level, const char *, void *) {}, nullptr);
    const char * files[2] = { MW_FUZZ_VOCAB_SPM, MW_FUZZ_VOCAB_BPE };
    for (int i = 0; i < 2; ++i) {
        llama_model_params params = llama_model_default_params();
        params.vocab_only         = true;
        g_vocab_models[i]         = llama_model_load_from_file(files[i], params);
        if (g_vocab_models[i] == nullptr) {
            fail("cannot load vocabulary", files[i]);
        }
    }
}

// Runs the chain the way llama_sampler_sample would, over logits derived
// from the prompt, and checks that it picks one of the candidates.
void sample_made_up_logits(llama_sampler * chain, const std::vector<llama_token> & prompt) {
    std::vector<llama_token_data> cands(32);
    for (size_t i = 0; i < cands.size(); ++i) {
        const llama_token t = prompt.empty() ? 0 : prompt[i % prompt.size()];
        cands[i] = { (llama_token) i, (float) ((t * 31 + (int) i) % 97) / 7.0f, 0.0f };
    }
    llama_token_data_array arr = { cands.data(), cands.size(), -1, false };
    llama_sampler_apply(chain, &arr);
    if (arr.selected < 0 || (size_t) arr.selected >= arr.size) {
        fail("sampler chain selected no candidate", std::to_string(arr.selected));
    }
}

void write_tok(const json & id, const std::string & text) {
    json ev;
    ev["ev"] = "tok";
    ev["id"] = id;
    ev["t"]  = text;
    write_event(ev);
}

void write_done(const json & id, const char * reason, size_t n_prompt, size_t n_reused) {
    json ev;
    ev["ev"]       = "done";
    ev["id"]       = id;
    ev["reason"]   = reason;
    ev["n_prompt"] = (uint64_t) n_prompt;
    ev["n_reused"] = (uint64_t) n_reused;
    ev["n_gen"]    = 0;
    write_event(ev);
}

// Reads a "gen" request the way the generation handler does, with the
// token texts of the prompt standing in for generated text.
void fuzz_gen(generation_state & gen, const json & request) {
    ++g_dispatched;
    const json              id = request.value("id", json());
    const write_error_event write_error(id);

    std::vector<llama_token> prompt;
    if (llama_vocab_get_add_bos(gen.vocab)) {
        prompt.push_back(llama_vocab_bos(gen.vocab));
    }
    if (!append_segments(gen.vocab, request.value("segments", json::array()), prompt)) {
        write_error("bad_request", "segments are [text, special] pairs");
        return;
    }
    const int32_t max_tokens = read_integer_member(request, "max_tokens", int32_t{ 1024 });
    const int32_t n_prompt   = (int32_t) prompt.size();
    if (prompt_too_long(n_prompt, fuzz_n_ctx)) {
        write_error("too_long", too_long_message(n_prompt, fuzz_n_ctx));
        return;
    }
    if (n_prompt == 0) {
        write_error("bad_request", "the question is empty");
        return;
    }
    const int32_t limit = generation_limit(fuzz_n_ctx, n_prompt, max_tokens);
    if (limit < 1 || limit > fuzz_n_ctx - n_prompt) {
        fail("generation limit out of range", std::to_string(limit));
    }
    const size_t keep = reusable_prefix(gen.token_cache, prompt);
    if (keep >= prompt.size()) {
        fail("prefix reuse leaves nothing to decode", std::to_string(keep));
    }
    gen.token_cache = prompt;

    sampler_chain_ptr chain = make_sampler_chain(request);
    sample_made_up_logits(chain.get(), prompt);
    const std::vector<std::string> stops = read_stop_strings(request);

    utf8_holdback pending;
    const char *  reason = "length";
    for (size_t i = 0; i < prompt.size() && i < max_token_texts; ++i) {
        const std::string text = token_text(gen.vocab, prompt[i]);
        if (find_stop_string(stops, text) != nullptr) {
            reason = "stop";
            break;
        }
        const std::string ready = pending.push(text);
        if (ready.size() > text.size() + 3) {
            fail("hold-back kept more than one unfinished character", ready);
        }
        if (!ready.empty()) {
            write_tok(id, ready);
        }
    }
    const std::string rest = pending.flush();
    if (rest.size() > 3) {
        fail("hold-back kept more than 3 bytes", rest);
    }
    if (!rest.empty()) {
        write_tok(id, rest);
    }
    write_done(id, reason, prompt.size(), keep);
}

// The closing request that the fuzzer queues behind the input ends the loop
// once it is served; every request of the input is served before it.
void fuzz_gen_until_last(generation_state & gen, const json & request) {
    request_queue_state & state = *gen.queue_state;
    {
        std::lock_guard<std::mutex> lock(state.queue_mutex);
        if (state.pending_requests.empty()) {
            state.quit_requested.store(true);
        }
    }
    fuzz_gen(gen, request);
}

// Every line one JSON object with "ev" first; one closing event per "gen".
void check_events(const std::string & out) {
    size_t closing = 0;
    size_t pos     = 0;
    for (size_t nl; (nl = out.find('\n', pos)) != std::string::npos; pos = nl + 1) {
        const std::string line = out.substr(pos, nl - pos);
        const json        ev   = json::parse(line, nullptr, false);
        if (!ev.is_object() || ev.empty() || ev.begin().key() != "ev" || !ev["ev"].is_string()) {
            fail("not an event line", line);
        }
        const std::string kind = ev["ev"];
        if (kind == "done" || (kind == "error" && ev.contains("id"))) {
            ++closing;
        }
    }
    if (pos != out.size()) {
        fail("output does not end with a line break", out.substr(pos));
    }
    if (closing != g_dispatched) {
        fail("closing events do not match dispatched requests",
             std::to_string(closing) + " for " + std::to_string(g_dispatched));
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    load_vocabularies();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
    char * out_buf  = nullptr;
    size_t out_size = 0;
    event_stream    = open_memstream(&out_buf, &out_size);
    g_dispatched    = 0;

    request_queue_state state;
    generation_state    gen;
    gen.vocab       = llama_model_get_vocab(g_vocab_models[size % 2]);
    gen.queue_state = &state;

    std::istringstream in(std::string(reinterpret_cast<const char *>(data), size));
    read_requests(in, state);

    // serve what was queued, then one last plain request whose handler ends the loop
    state.quit_requested.store(false);
    state.pending_requests.push_back(json{ { "op", "gen" }, { "id", "end" } });
    run_request_loop(state, gen, fuzz_gen_until_last);

    std::fclose(event_stream);
    event_stream = nullptr;
    check_events(std::string(out_buf, out_size));
    std::free(out_buf);
    return 0;
}
