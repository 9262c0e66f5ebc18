/*
 * Turns request segments into prompt tokens, checks the prompt against the context size, and
 * decodes it while reusing the longest prefix the memory already holds. The token cache mirrors
 * what sequence 0 of the memory holds. reuse_prefix trims both to the shared prefix, and
 * decode_prompt appends each batch to the cache only after it decodes. reuse_prefix must run
 * first, and its result is decode_prompt's from.
 */
#include "worker/prompt.h"

#include <algorithm>

std::vector<llama_token> tokenize_segment(const llama_vocab * vocab, const std::string & text, bool special) {
    // text length + 8 is enough for almost every text; the library says how
    // many it needs when it is not
    std::vector<llama_token> tokens(text.size() + 8, 0);
    // A negative n is minus the number of tokens needed, so the second call gets a buffer of
    // exactly that size.
    int32_t n = llama_tokenize(vocab, text.data(), (int32_t) text.size(), tokens.data(), (int32_t) tokens.size(),
                               /*add_special*/ false, /*parse_special*/ special);
    if (n < 0) {
        tokens.assign((size_t) -n, 0);
        n = llama_tokenize(vocab, text.data(), (int32_t) text.size(), tokens.data(), (int32_t) tokens.size(),
                           false, special);
    }
    // A second failure also returns a negative count, which is clamped here to an empty result.
    tokens.resize((size_t) std::max(n, 0));
    return tokens;
}

namespace {

bool is_segment_pair(const nlohmann::ordered_json & el) {
    // el[0] is the text, and el[1] says whether special-token text inside it is parsed as special
    // tokens.
    return el.is_array() && el.size() == 2 && el[0].is_string() && el[1].is_boolean();
}

} // namespace

bool append_segments(const llama_vocab * vocab, const nlohmann::ordered_json & segments,
                     std::vector<llama_token> & prompt) {
    // iterated as the JSON library iterates any value: array elements, object
    // member values, nothing for null, a lone value as one element
    for (const auto & el : segments) {
        // One bad element rejects the whole request, but tokens from earlier segments stay in
        // prompt.
        if (!is_segment_pair(el)) {
            return false;
        }
        const std::vector<llama_token> tokens =
            tokenize_segment(vocab, el[0].get_ref<const std::string &>(), el[1].get<bool>());
        prompt.insert(prompt.end(), tokens.begin(), tokens.end());
    }
    return true;
}

bool prompt_too_long(int32_t n_prompt, int32_t n_ctx) {
    // This keeps a margin of 16 tokens: with n_ctx 4096, a prompt of 4080 is too long and 4079
    // fits.
    return n_prompt + 16 >= n_ctx;
}

std::string too_long_message(int32_t n_prompt, int32_t n_ctx) {
    return "the question and its sources are " + std::to_string(n_prompt) + " tokens; the model holds " +
           std::to_string(n_ctx);
}

int32_t generation_limit(int32_t n_ctx, int32_t n_prompt, int32_t max_tokens) {
    // At least one token is allowed even for a max_tokens of 0 or less, but never more than the
    // context has left. For example, n_ctx 4096, a prompt of 4000 and max_tokens 1024 give 96.
    return std::min(n_ctx - n_prompt, std::max(max_tokens, 1));
}

size_t reusable_prefix(const std::vector<llama_token> & cache, const std::vector<llama_token> & prompt) {
    const size_t n = std::min(cache.size(), prompt.size());
    size_t keep = 0;
    while (keep < n && cache[keep] == prompt[keep]) {
        keep++;
    }
    // When the whole prompt is cached, its last token is decoded again so the request has logits
    // to sample from. A 10-token prompt equal to the cache keeps 9.
    if (keep > 0 && keep == prompt.size()) {
        keep--;
    }
    return keep;
}

size_t reuse_prefix(llama_memory_t mem, std::vector<llama_token> & cache, const std::vector<llama_token> & prompt) {
    size_t keep = reusable_prefix(cache, prompt);
    if (keep < cache.size()) {
        // Removes positions keep onward from sequence 0; -1 means to the end.
        if (!llama_memory_seq_rm(mem, 0, (llama_pos) keep, -1)) {
            // some memories cannot drop a tail of a sequence: start over
            llama_memory_clear(mem, true);
            keep = 0;
        }
        cache.resize(keep);
    }
    return keep;
}

prompt_decode_status decode_prompt(llama_context * ctx, const std::vector<llama_token> & prompt, size_t from,
                                   std::vector<llama_token> & cache, const std::atomic<bool> & cancel) {
    const size_t n_batch = llama_n_batch(ctx);
    for (size_t i = from; i < prompt.size(); i += n_batch) {
        // The flag is checked between batches, so a cancel waits for at most one batch to finish.
        if (cancel.load()) {
            return prompt_decode_status::cancelled;
        }
        // Each batch holds at most n_batch tokens: 1000 tokens from 0 with n_batch 512 decode as
        // 512, then 488.
        const size_t n = std::min(prompt.size() - i, n_batch);
        // the batch API takes a mutable pointer but only reads the tokens
        llama_batch batch = llama_batch_get_one(const_cast<llama_token *>(prompt.data() + i), (int32_t) n);
        const int32_t rc = llama_decode(ctx, batch);
        // A return code of 2 from llama_decode means the decode was aborted, which is reported as
        // a cancel.
        if (rc == 2) {
            return prompt_decode_status::cancelled;
        }
        if (rc != 0) {
            // On failure the cache holds only the batches decoded before this one; the caller then
            // clears the memory and the cache.
            return prompt_decode_status::failed;
        }
        cache.insert(cache.end(), prompt.begin() + i, prompt.begin() + i + n);
    }
    return prompt_decode_status::decoded;
}
