// Drives handle_gen in-process on a real context made with the worker's
// parameters, capturing the events it writes.
#pragma once

#include "worker/state.h"

#include <llama.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <vector>

#include "llama_test_util.h"

using json = nlohmann::ordered_json;

// A loaded model shared by every test of the process (CPU only); null when
// the file is missing or cannot be loaded.
llama_model * shared_model(const std::string & path);

// One worker context: the request state, the generation state and the
// context, wired the way start-up wires them.
class gen_worker {
  public:
    explicit gen_worker(llama_model * model, uint32_t n_ctx = 512);

    // Runs one request and returns its events, each parsed strictly (a line
    // that is not valid UTF-8 JSON fails the test). With `raised`, a
    // type_error leaving handle_gen is caught and its text stored there.
    std::vector<json> run(const json & request, std::string * raised = nullptr);

    // The decode abort callback and its data, replacing the worker's own.
    void set_abort_callback(ggml_abort_callback cb, void * data);

    // True when sequence 0 of the memory holds exactly token_cache.size()
    // positions, starting at 0.
    bool memory_matches_cache() const;

    // Empties the memory and the cache together.
    void forget();

    // Tokens decoded by the context since the last call (prompt and generated).
    int decoded_since_last_call();

    request_queue_state queue;
    generation_state    state;

  private:
    llama_context_ptr ctx_;
};

// The generated test models (SPM "dense" with BOS, BPE "bpe" with chat markers).
llama_model * dense_model();
llama_model * bpe_model();

// The small real model the tests carry (tests/data/stories260K.gguf).
std::string real_model_path();

// The story prompt used throughout: greedy ("top_k" 1), "id" 7.
extern const std::string story;
json story_request(int max_tokens);

// A request with the given segments (an array of [text, special] pairs or any other value).
json segments_request(const json & segments, int max_tokens = 4);

// The prompt handle_gen builds for single-segment text (BOS when the vocabulary adds one).
std::vector<llama_token> prompt_for(const llama_vocab * vocab, const std::string & text, bool special = false);

// Texts of tokens[from..].
std::vector<std::string> texts_after(const llama_vocab * vocab, const std::vector<llama_token> & tokens, size_t from);

// The sampling members of a request.
struct chain_settings {
    int32_t  top_k;
    float    top_p;
    float    min_p;
    float    temp;
    uint32_t seed;
};

// A request for the story prompt with these sampling members, "id" 7.
json chain_request(const chain_settings & s, int max_tokens);

// Up to n tokens drawn by a chain built straight on the library (top-k,
// top-p, min-p, temperature, seeded draw) after the prompt; an
// end-of-generation token is kept as the last one.
std::vector<llama_token> library_chain(llama_model * model, const std::vector<llama_token> & prompt,
                                       const chain_settings & s, int n);

// Tries seeds from `first` on (a bounded number) until the library chain's
// draw of n tokens satisfies `wanted`; sets s.seed and `draw` to it. Seeded
// cases are found, not hard-coded, so another build's rounding cannot make
// them stale.
bool find_seeded_draw(llama_model * model, const std::vector<llama_token> & prompt, chain_settings & s, int n,
                      uint32_t first, const std::function<bool(const std::vector<llama_token> &)> & wanted,
                      std::vector<llama_token> & draw);

// Concatenated "t" of the "tok" events.
std::string streamed_text(const std::vector<json> & events);

// The last event, which must be the request's closing one.
json closing(const std::vector<json> & events);
