// First phase of a "gen" request: the prompt is built from its segments,
// checked against the context size, and decoded after the longest prefix
// that the context memory already holds.
#pragma once

#include <llama.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

// Tokens of one segment text; control-token text is read as special tokens
// only when `special` is set. No BOS/EOS is added.
std::vector<llama_token> tokenize_segment(const llama_vocab * vocab, const std::string & text, bool special);

// Appends the tokens of every [text, special] pair of `segments` to `prompt`.
// False at the first element that is not such a pair.
bool append_segments(const llama_vocab * vocab, const nlohmann::ordered_json & segments,
                     std::vector<llama_token> & prompt);

// "too_long" is due when the prompt leaves fewer than 17 free positions.
bool prompt_too_long(int32_t n_prompt, int32_t n_ctx);
std::string too_long_message(int32_t n_prompt, int32_t n_ctx);

// Tokens that may be generated: the requested number (at least 1), never
// more than the positions the prompt leaves free.
int32_t generation_limit(int32_t n_ctx, int32_t n_prompt, int32_t max_tokens);

// Length of the leading run shared by the cache and the prompt, less one when
// that is the whole prompt, so the last decode leaves fresh logits.
size_t reusable_prefix(const std::vector<llama_token> & cache, const std::vector<llama_token> & prompt);

// Cuts the memory and `cache` back to the reusable prefix (or empties both
// when the memory cannot drop a tail); returns the number of tokens kept.
size_t reuse_prefix(llama_memory_t mem, std::vector<llama_token> & cache,
                    const std::vector<llama_token> & prompt);

enum class prompt_decode_status { decoded, cancelled, failed };

// Decodes prompt[from..] in batches of llama_n_batch tokens, polling
// `cancel` before each; every decoded batch is appended to `cache`.
prompt_decode_status decode_prompt(llama_context * ctx, const std::vector<llama_token> & prompt, size_t from,
                                   std::vector<llama_token> & cache, const std::atomic<bool> & cancel);
