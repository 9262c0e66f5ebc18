// Per-request sampling: the sampler chain, the stop strings and the text of
// a sampled token.
#pragma once

#include <llama.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

struct sampler_chain_deleter {
    void operator()(llama_sampler * chain) const { llama_sampler_free(chain); }
};
// Owns a chain and, through it, every sampler added to it.
using sampler_chain_ptr = std::unique_ptr<llama_sampler, sampler_chain_deleter>;

// top-k, top-p, min-p, temperature, then the seeded draw, each read from the
// request ("top_k", "top_p", "min_p", "temp", "seed") just before it is added.
// A member of the wrong type raises type_error; the chain built so far is freed.
sampler_chain_ptr make_sampler_chain(const nlohmann::ordered_json & request);

// The string elements of "stop" (a lone string counts as one), in order.
std::vector<std::string> read_stop_strings(const nlohmann::ordered_json & request);

// The stop string equal to `text` as a whole, or null. Only whole token texts
// are compared, so a stop string spanning tokens never matches.
const std::string * find_stop_string(const std::vector<std::string> & stops, const std::string & text);

// The bytes of a token's text, control tokens included.
std::string token_text(const llama_vocab * vocab, llama_token token);
