/*
 * Builds a per-request llama sampler chain, reads stop strings, matches whole token texts against
 * them and renders token bytes. Samplers run in the order added, each filtering what the last left
 * before the seeded draw.
 */
#include "worker/sampling.h"

#include "worker/request-numbers.h"

#include <algorithm>
#include <cstdint>

sampler_chain_ptr make_sampler_chain(const nlohmann::ordered_json & request) {
    sampler_chain_ptr chain(llama_sampler_chain_init(llama_sampler_chain_default_params()));

    // each member is read right before its sampler is added: a bad one raises
    // with the chain already owned, so nothing leaks
    const int32_t top_k = read_integer_member(request, "top_k", int32_t{64});
    llama_sampler_chain_add(chain.get(), llama_sampler_init_top_k(top_k));

    const float top_p = request.value("top_p", 0.95f);
    // The 1 is min_keep: top-p and min-p keep at least one candidate, so extreme values cannot
    // leave the draw empty.
    llama_sampler_chain_add(chain.get(), llama_sampler_init_top_p(top_p, 1));

    const float min_p = request.value("min_p", 0.05f);
    llama_sampler_chain_add(chain.get(), llama_sampler_init_min_p(min_p, 1));

    const float temp = request.value("temp", 0.2f);
    llama_sampler_chain_add(chain.get(), llama_sampler_init_temp(temp));

    const uint32_t seed = read_integer_member(request, "seed", uint32_t{LLAMA_DEFAULT_SEED});
    llama_sampler_chain_add(chain.get(), llama_sampler_init_dist(seed));

    return chain;
}

std::vector<std::string> read_stop_strings(const nlohmann::ordered_json & request) {
    const nlohmann::ordered_json stop = request.value("stop", nlohmann::ordered_json::array());
    std::vector<std::string> stops;
    for (const auto & el : stop) {
        if (el.is_string()) {
            stops.push_back(el.get<std::string>());
        }
    }
    return stops;
}

const std::string * find_stop_string(const std::vector<std::string> & stops, const std::string & text) {
    const std::string * matched = nullptr;
    for (const auto & stop : stops) {
        // No early exit: among duplicates the last equal entry is returned, as a pointer into
        // stops valid while that vector is unchanged.
        if (stop == text) {
            matched = &stop;
        }
    }
    return matched;
}

std::string token_text(const llama_vocab * vocab, llama_token token) {
    char buf[256];
    const int32_t n = llama_token_to_piece(vocab, token, buf, (int32_t) sizeof(buf), 0, true);
    if (n >= 0) {
        return std::string(buf, (size_t) n);
    }
    // a longer text: the library said how many bytes it needs
    std::string text((size_t) -n, '\0');
    const int32_t m = llama_token_to_piece(vocab, token, text.data(), (int32_t) text.size(), 0, true);
    // E.g. a 300-byte piece makes the first call return -300; the retry uses 300 bytes, and the
    // clamp keeps a failing or differing result within 0..300.
    text.resize((size_t) std::min(std::max(m, 0), (int32_t) text.size()));
    return text;
}
