// Deterministic prompts of a chosen token length, and the requests that carry them.
#pragma once

#include <llama.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

struct prompt_segment {
    std::string text;
    bool        special = false;
};
using prompt = std::vector<prompt_segment>;

// Sampling settings of one request; the defaults are the worker's.
struct sampling {
    int32_t  max_tokens = 256;
    int32_t  top_k      = 64;
    float    top_p      = 0.95f;
    float    min_p      = 0.05f;
    float    temp       = 0.2f;
    uint32_t seed       = 1;
};

// One segment's tokens, as the worker tokenizes a segment (no special tokens added).
std::vector<llama_token> tokenize_segment(const llama_vocab * vocab, const std::string & text, bool special);

// Tokens of a whole prompt, a beginning-of-sequence token first when the vocabulary wants one.
std::vector<llama_token> tokenize_prompt(const llama_vocab * vocab, const prompt & p);

// Pseudo-random words (seeded) whose tokens, with the prompt's other tokens
// `used` in front, come as close to n_tokens as the words allow without passing it.
std::string words_for_tokens(const llama_vocab * vocab, uint64_t seed, size_t used, size_t n_tokens);

// A one-segment prompt of (almost exactly) n_tokens tokens.
prompt text_prompt(const llama_vocab * vocab, uint64_t seed, size_t n_tokens);

nlohmann::ordered_json gen_request(int id, const prompt & p, const sampling & s);

// A model handle with only the vocabulary loaded.
class vocab_only_model {
public:
    explicit vocab_only_model(const std::string & path);
    ~vocab_only_model();
    vocab_only_model(const vocab_only_model &)             = delete;
    vocab_only_model & operator=(const vocab_only_model &) = delete;

    const llama_vocab * vocab() const { return llama_model_get_vocab(model_); }

private:
    llama_model * model_ = nullptr;
};
