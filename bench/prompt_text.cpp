/*
 * Builds deterministic prompts of a chosen token length, and the JSON "gen" requests that carry
 * them. Seeded pseudo-random syllable words are tokenized with the model's vocabulary. A binary
 * search over the word count then picks the longest text whose tokens, added to the tokens already
 * used in front, stay within the budget. tokenize_prompt adds the beginning-of-sequence token that
 * text_prompt reserves room for.
 */
#include "prompt_text.h"

#include <algorithm>
#include <stdexcept>

namespace {

// splitmix64: small, seedable, the same on every machine
uint64_t next_random(uint64_t & state) {
    // The state moves by a fixed step on each call, so the sequence depends only on the seed.
    uint64_t z = (state += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}

std::string random_words(uint64_t seed, size_t n_words) {
    static const char * syllables[] = { "ka", "lo", "mi", "ne", "ru", "ta", "so", "vi", "de", "pa",
                                        "go", "li", "mu", "re", "sa", "to", "be", "ni", "fo", "ha" };
    // Equal seeds give equal starting states and therefore identical text on every run.
    uint64_t state = seed * 7919 + 1;
    std::string text;
    for (size_t w = 0; w < n_words; ++w) {
        if (w > 0) {
            text += ' ';
        }
        // Each word has 1 to 3 syllables from the 20-entry table, with one space before every word
        // after the first.
        const int n_syl = 1 + (int) (next_random(state) % 3);
        for (int s = 0; s < n_syl; ++s) {
            text += syllables[next_random(state) % 20];
        }
    }
    return text;
}

}  // namespace

std::vector<llama_token> tokenize_segment(const llama_vocab * vocab, const std::string & text, bool special) {
    std::vector<llama_token> tokens(text.size() + 8);
    // Without added special tokens; a negative result is the count the buffer lacked room for, so
    // the buffer is resized to it and tokenizing is retried once.
    int32_t n = llama_tokenize(vocab, text.data(), (int32_t) text.size(), tokens.data(), (int32_t) tokens.size(),
                               false, special);
    if (n < 0) {
        tokens.resize((size_t) -n);
        n = llama_tokenize(vocab, text.data(), (int32_t) text.size(), tokens.data(), (int32_t) tokens.size(), false,
                           special);
    }
    // A result that is still negative after the retry leaves an empty vector.
    tokens.resize((size_t) std::max(n, 0));
    return tokens;
}

std::vector<llama_token> tokenize_prompt(const llama_vocab * vocab, const prompt & p) {
    std::vector<llama_token> tokens;
    if (llama_vocab_get_add_bos(vocab)) {
        tokens.push_back(llama_vocab_bos(vocab));
    }
    for (const auto & seg : p) {
        const auto t = tokenize_segment(vocab, seg.text, seg.special);
        tokens.insert(tokens.end(), t.begin(), t.end());
    }
    return tokens;
}

std::string words_for_tokens(const llama_vocab * vocab, uint64_t seed, size_t used, size_t n_tokens) {
    // a word is at least one token, so n_tokens words are enough; the count
    // grows with the words, so a binary search finds the longest fitting text
    size_t lo = 0;
    // Each word gives at least one token, so n_tokens words is an upper bound on the count that
    // fits.
    size_t hi = n_tokens;
    while (lo < hi) {
        // Rounding up makes the test lo = mid always advance; with lo 0 and hi 1, mid is 1 rather
        // than 0, which would loop forever.
        const size_t mid = (lo + hi + 1) / 2;
        // Each probe regenerates and retokenizes the whole text, about 9 tokenizations for
        // n_tokens 512. If used already exceeds n_tokens, lo stays 0 and the text is empty.
        if (used + tokenize_segment(vocab, random_words(seed, mid), false).size() <= n_tokens) {
            lo = mid;
        } else {
            hi = mid - 1;
        }
    }
    return random_words(seed, lo);
}

prompt text_prompt(const llama_vocab * vocab, uint64_t seed, size_t n_tokens) {
    // Reserves the one token that tokenize_prompt will prepend.
    const size_t bos = llama_vocab_get_add_bos(vocab) ? 1 : 0;
    return { { words_for_tokens(vocab, seed, bos, n_tokens), false } };
}

nlohmann::ordered_json gen_request(int id, const prompt & p, const sampling & s) {
    nlohmann::ordered_json segments = nlohmann::ordered_json::array();
    for (const auto & seg : p) {
        // Each segment travels as a two-element array [text, special].
        segments.push_back({ seg.text, seg.special });
    }
    nlohmann::ordered_json r;
    r["op"]         = "gen";
    r["id"]         = id;
    r["segments"]   = segments;
    r["max_tokens"] = s.max_tokens;
    r["top_k"]      = s.top_k;
    r["top_p"]      = s.top_p;
    r["min_p"]      = s.min_p;
    r["temp"]       = s.temp;
    r["seed"]       = s.seed;
    return r;
}

vocab_only_model::vocab_only_model(const std::string & path) {
    llama_model_params mp = llama_model_default_params();
    mp.vocab_only = true;
    model_ = llama_model_load_from_file(path.c_str(), mp);
    if (model_ == nullptr) {
        throw std::runtime_error("cannot read the vocabulary of " + path);
    }
}

vocab_only_model::~vocab_only_model() {
    llama_model_free(model_);
}
