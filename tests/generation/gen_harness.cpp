/*
 * Supports the generation tests by loading each model file once into a process-wide map, building
 * worker contexts wired the way start-up wires them, and running handle_gen under an event capture
 * whose lines are parsed back into JSON. It also builds the story and segment requests, reproduces
 * the prompt the handler tokenizes, and draws tokens with a sampler chain built directly on the
 * library, so tests can compare the handler's draws with it. Each gen_worker owns its context,
 * queue and generation state; only the loaded models are shared between workers.
 */
#include "gen_harness.h"

#include "worker/events.h"
#include "worker/generation.h"
#include "worker/sampling.h"

#include "tests/support/event_capture.h"
#include "tests/support/memory_check.h"
#include "test_models.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>

namespace {

// The backends, and the models shared by the tests, freed before the backends.
class model_cache_env : public backend_env {
  public:
    // Clearing the map runs each llama_model_ptr's deleter, so no model outlives the backend
    // shutdown that follows.
    void TearDown() override {
        models().clear();
        backend_env::TearDown();
    }
    static std::map<std::string, llama_model_ptr> & models() {
        // A function-local static: the map exists from its first use, which may come before or
        // after the environment is registered.
        static std::map<std::string, llama_model_ptr> m;
        return m;
    }
};
// Registration happens during static initialisation; googletest takes ownership of the
// environment, and the pointer is kept only so the call is made.
const auto * const env = ::testing::AddGlobalTestEnvironment(new model_cache_env);

} // namespace

llama_model * shared_model(const std::string & path) {
    auto & models = model_cache_env::models();
    auto it = models.find(path);
    // A failed load is stored too, as a null pointer under its path, so later calls for the same
    // path return null without trying to load again.
    if (it == models.end()) {
        llama_model_params mp = llama_model_default_params();
        mp.n_gpu_layers = 0;
        it = models.emplace(path, llama_model_load_from_file(path.c_str(), mp)).first;
    }
    return it->second.get();
}

gen_worker::gen_worker(llama_model * model, uint32_t n_ctx) {
    llama_context_params cp = llama_context_default_params();
    cp.n_ctx               = n_ctx;
    // The batch is large enough that test prompts decode in one call; the abort callback reads
    // this worker's queue, as the worker's own decode does.
    cp.n_batch             = 2048;
    cp.n_ubatch            = 512;
    cp.n_seq_max           = 1;
    cp.no_perf             = true;
    cp.swa_full            = false;
    // few threads: busy-waiting compute threads crawl on a crowded machine
    cp.n_threads           = 2;
    cp.n_threads_batch     = 2;
    cp.abort_callback      = decode_abort_requested;
    cp.abort_callback_data = &queue;
    ctx_.reset(llama_init_from_model(model, cp));
    state.model       = model;
    state.ctx         = ctx_.get();
    state.vocab       = llama_model_get_vocab(model);
    state.queue_state = &queue;
}

std::vector<json> gen_worker::run(const json & request, std::string * raised) {
    std::string out;
    {
        // The captured text is read while the capture is still alive, inside this block, and the
        // events are parsed only after the block ends.
        event_capture capture;
        try {
            handle_gen(state, request);
        } catch (const nlohmann::json::type_error & e) {
            if (!raised) throw;
            *raised = e.what();
        }
        out = capture.text();
    }
    std::vector<json> events;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        events.push_back(json::parse(line));
    }
    return events;
}

void gen_worker::set_abort_callback(ggml_abort_callback cb, void * data) {
    llama_set_abort_callback(ctx_.get(), cb, data);
}

bool gen_worker::memory_matches_cache() const {
    return ::memory_matches_cache(ctx_.get(), state.token_cache);
}

void gen_worker::forget() {
    llama_memory_clear(llama_get_memory(ctx_.get()), true);
    state.token_cache.clear();
}

int gen_worker::decoded_since_last_call() {
    // Waits for pending computation so the counters cover every decode issued so far; resetting
    // them makes each call count only what came after the previous one.
    llama_synchronize(ctx_.get());
    const llama_perf_context_data perf = llama_perf_context(ctx_.get());
    llama_perf_context_reset(ctx_.get());
    // the library reports an empty count as 1; a multi-token count is never 1
    const int prompt = perf.n_p_eval == 1 ? 0 : perf.n_p_eval;
    return prompt + perf.n_eval;
}

std::string real_model_path() {
    return std::string(MW_TEST_DATA) + "/stories260K.gguf";
}

llama_model * dense_model() {
    return shared_model(mw_test_model());
}

llama_model * bpe_model() {
    mw_test_model_params params;
    params.kind = test_model_kind::bpe;
    return shared_model(mw_test_model(params));
}

const std::string story = "Once upon a time, there was";

json story_request(int max_tokens) {
    // A single non-special segment with top_k 1, so the draw is greedy.
    return json{{"id", 7}, {"segments", json::array({json::array({story, false})})}, {"max_tokens", max_tokens},
                {"top_k", 1}};
}

json segments_request(const json & segments, int max_tokens) {
    return json{{"id", "r"}, {"segments", segments}, {"max_tokens", max_tokens}, {"top_k", 1}};
}

std::vector<std::string> texts_after(const llama_vocab * vocab, const std::vector<llama_token> & tokens, size_t from) {
    // A `from` at or beyond tokens.size() gives an empty list.
    std::vector<std::string> texts;
    for (size_t i = from; i < tokens.size(); i++) texts.push_back(token_text(vocab, tokens[i]));
    return texts;
}

std::vector<llama_token> prompt_for(const llama_vocab * vocab, const std::string & text, bool special) {
    std::vector<llama_token> tokens;
    // BOS is added by hand, and tokenization is then run without adding special tokens, so it is
    // not added twice.
    if (llama_vocab_get_add_bos(vocab)) tokens.push_back(llama_vocab_bos(vocab));
    std::vector<llama_token> buf(text.size() + 8);
    const int n = llama_tokenize(vocab, text.data(), (int32_t) text.size(), buf.data(), (int32_t) buf.size(),
                                 false, special);
    // A negative count (the buffer was too small) adds nothing, leaving only the BOS if any.
    tokens.insert(tokens.end(), buf.begin(), buf.begin() + std::max(n, 0));
    return tokens;
}

std::string streamed_text(const std::vector<json> & events) {
    std::string text;
    for (const auto & ev : events) {
        if (ev.at("ev") == "tok") text += ev.at("t").get<std::string>();
    }
    return text;
}

json closing(const std::vector<json> & events) {
    // An empty event list gives null, so a test's at() on it throws instead of reading past the
    // end.
    return events.empty() ? json() : events.back();
}

json chain_request(const chain_settings & s, int max_tokens) {
    return json{{"id", 7},
                {"segments", json::array({json::array({story, false})})},
                {"max_tokens", max_tokens},
                {"top_k", s.top_k},
                {"top_p", s.top_p},
                {"min_p", s.min_p},
                {"temp", s.temp},
                {"seed", s.seed}};
}

// One draw on a context that already exists (the memory is cleared first).
static std::vector<llama_token> draw_on(llama_context * ctx, const std::vector<llama_token> & prompt,
                                        const chain_settings & s, int n) {
    // Clearing the memory first puts every draw at position 0, so one context can serve many seeds
    // in turn, as find_seeded_draw does.
    llama_memory_clear(llama_get_memory(ctx), true);
    llama_sampler_ptr chain(llama_sampler_chain_init(llama_sampler_chain_default_params()));
    // The chain runs top-k, top-p, min-p, temperature, then the seeded draw, each cut keeping at
    // least one candidate.
    llama_sampler_chain_add(chain.get(), llama_sampler_init_top_k(s.top_k));
    llama_sampler_chain_add(chain.get(), llama_sampler_init_top_p(s.top_p, 1));
    llama_sampler_chain_add(chain.get(), llama_sampler_init_min_p(s.min_p, 1));
    llama_sampler_chain_add(chain.get(), llama_sampler_init_temp(s.temp));
    llama_sampler_chain_add(chain.get(), llama_sampler_init_dist(s.seed));
    return sampled_generate(ctx, prompt, n, chain.get(), true);
}

std::vector<llama_token> library_chain(llama_model * model, const std::vector<llama_token> & prompt,
                                       const chain_settings & s, int n) {
    // A fresh worker per call, so the draw depends on no other context's state.
    gen_worker w(model);
    return draw_on(w.state.ctx, prompt, s, n);
}

bool find_seeded_draw(llama_model * model, const std::vector<llama_token> & prompt, chain_settings & s, int n,
                      uint32_t first, const std::function<bool(const std::vector<llama_token> &)> & wanted,
                      std::vector<llama_token> & draw) {
    gen_worker w(model);
    // At most 4000 seeds are tried; on failure `draw` and s.seed hold the last seed tried, first +
    // 3999.
    for (uint32_t seed = first; seed < first + 4000; seed++) {
        s.seed = seed;
        draw   = draw_on(w.state.ctx, prompt, s, n);
        if (wanted(draw)) return true;
    }
    return false;
}
