/*
 * Checks handle_gen against the library it wraps. A test parameterised over three models checks
 * event shape, closing-event field order and counts, agreement of cache and memory, and that the
 * generated tokens equal a plain greedy loop. The sampling tests check that a seeded request
 * repeats after the worker forgets its cache, that the handler's chain draws exactly what a
 * library chain with the same settings draws, and that an end-of-generation token is never
 * streamed, decoded or counted. Each test builds its own gen_worker over models shared through
 * shared_model.
 */
#include "gen_harness.h"

#include "worker/sampling.h"

#include "test_models.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <string>
#include <vector>

namespace {

// A plain greedy loop straight on the library, for comparison.
std::vector<llama_token> library_greedy(llama_model * model, std::vector<llama_token> prompt, int n) {
    gen_worker w(model);
    const llama_vocab * vocab = llama_model_get_vocab(model);
    std::unique_ptr<llama_sampler, sampler_chain_deleter> greedy(llama_sampler_init_greedy());
    std::vector<llama_token> out;
    // The whole prompt goes in one batch; later steps each decode only the token just sampled, and
    // sampling reads the last position's logits.
    llama_batch batch = llama_batch_get_one(prompt.data(), (int32_t) prompt.size());
    llama_token next = 0;
    for (int i = 0; i < n; i++) {
        if (llama_decode(w.state.ctx, batch) != 0) break;
        next = llama_sampler_sample(greedy.get(), w.state.ctx, -1);
        // The end-of-generation token is not appended, matching the handler's cache, so the
        // comparison lines up whether the request ended on length or eog.
        if (llama_vocab_is_eog(vocab, next)) break;
        out.push_back(next);
        batch = llama_batch_get_one(&next, 1);
    }
    return out;
}

// --- transcript and greedy agreement --------------------------------------

// Path of a test model by name: a generated SPM model or the real one. The
// q8_0 one runs the CPU's quantized kernels (AMX where built and present).
std::string model_path(const std::string & name) {
    if (name == "stories260K") return real_model_path();
    if (name == "generated_q8_0") {
        mw_test_model_params p;
        // Quantized to q8_0 with wider layers than the default generated model.
        p.type = GGML_TYPE_Q8_0;
        p.n_embd = 256;
        p.n_ff = 512;
        return mw_test_model(p);
    }
    return mw_test_model();
}

class transcript : public ::testing::TestWithParam<std::string> {};

TEST_P(transcript, streams_the_greedy_text_and_keeps_it_in_the_cache) {
    const std::string path = model_path(GetParam());
    // A missing file is reported by its path rather than showing up later as a null model.
    ASSERT_TRUE(std::ifstream(path).good()) << "test model missing: " << path;
    llama_model * model = shared_model(path);
    ASSERT_NE(model, nullptr);
    gen_worker w(model);
    const std::vector<llama_token> prompt = prompt_for(w.state.vocab, story);

    const std::vector<json> events = w.run(story_request(12));
    ASSERT_GE(events.size(), 2u);
    for (size_t i = 0; i + 1 < events.size(); i++) {
        EXPECT_EQ(events[i].at("ev"), "tok");
        EXPECT_EQ(events[i].at("id"), 7);
    }
    const json & done = closing(events);
    std::vector<std::string> keys;
    // ordered_json keeps members in insertion order, so this list fixes the order in which the
    // closing event writes its fields.
    for (auto it = done.begin(); it != done.end(); ++it) keys.push_back(it.key());
    const int n_gen = done.at("n_gen");
    const bool ended_on_eog = done.at("reason") == "eog";
    EXPECT_EQ(keys, (std::vector<std::string>{"ev", "id", "reason", "n_prompt", "n_reused", "n_gen", "prompt_ms",
                                              "gen_ms"}));
    EXPECT_EQ(done.at("id"), 7);
    EXPECT_TRUE(done.at("reason") == "length" || ended_on_eog) << done.dump();
    // Only a "length" ending must use the full budget of 12; an eog ending stops earlier.
    if (!ended_on_eog) {
        EXPECT_EQ(n_gen, 12);
    }
    EXPECT_EQ(done.at("n_prompt"), prompt.size());
    EXPECT_EQ(done.at("n_reused"), 0);
    EXPECT_GE(done.at("prompt_ms").get<int64_t>(), 0);
    EXPECT_GE(done.at("gen_ms").get<int64_t>(), 0);

    // the cache is the prompt plus every counted token
    ASSERT_EQ(w.state.token_cache.size(), prompt.size() + n_gen);
    EXPECT_TRUE(std::equal(prompt.begin(), prompt.end(), w.state.token_cache.begin()));
    EXPECT_TRUE(w.memory_matches_cache());

    std::string cached_text;
    for (const auto & t : texts_after(w.state.vocab, w.state.token_cache, prompt.size())) cached_text += t;
    // The concatenated stream must equal the cached tokens' texts, so nothing streamed is missing
    // from the cache and nothing cached goes unstreamed.
    EXPECT_EQ(streamed_text(events), cached_text);

    const std::vector<llama_token> greedy = library_greedy(model, prompt, 12);
    EXPECT_EQ(std::vector<llama_token>(w.state.token_cache.begin() + prompt.size(), w.state.token_cache.end()),
              greedy);
}

INSTANTIATE_TEST_SUITE_P(models, transcript, ::testing::Values("generated_dense", "generated_q8_0", "stories260K"),
                         [](const ::testing::TestParamInfo<std::string> & info) { return info.param; });

TEST(sampling, seeded_request_repeats_after_the_cache_is_cleared) {
    gen_worker w(dense_model());
    // The request has no "id" and no "top_k"; only the seed and the temperature shape the draw.
    const json request = {{"segments", json::array({json::array({story, false})})},
                          {"max_tokens", 16},
                          {"seed", 1234},
                          {"temp", 1.5},
                          {"top_p", 1},
                          {"min_p", 0}};
    const std::vector<json> first = w.run(request);
    const std::vector<llama_token> first_cache = w.state.token_cache;
    // Emptying memory and cache together makes the second run start from the same state as the
    // first, with nothing to reuse.
    w.forget();
    const std::vector<json> second = w.run(request);
    EXPECT_EQ(closing(second).at("n_reused"), 0);
    EXPECT_EQ(streamed_text(first), streamed_text(second));
    EXPECT_EQ(first_cache, w.state.token_cache);
}

// --- the sampler chain against the library's own ------------------------

std::vector<llama_token> generated(const gen_worker & w, size_t n_prompt) {
    // The tokens the request added after its prompt.
    return std::vector<llama_token>(w.state.token_cache.begin() + n_prompt, w.state.token_cache.end());
}

TEST(sampling, request_draws_what_the_library_chain_draws) {
    llama_model * model = shared_model(real_model_path());
    ASSERT_NE(model, nullptr);
    gen_worker w(model);
    const std::vector<llama_token> prompt = prompt_for(w.state.vocab, story);
    // every member cuts or reshapes the distribution: reordering the chain,
    // or leaving out any member's value, draws other tokens
    const chain_settings s{8, 0.8f, 0.12f, 1.4f, 4242};
    const int n = 48;

    const json done = closing(w.run(chain_request(s, n)));
    const std::vector<llama_token> expected = library_chain(model, prompt, s, n);
    // A "length" ending means the handler drew all 48 tokens, so the comparison covers the full
    // draw.
    ASSERT_EQ(done.at("reason"), "length") << done.dump();
    EXPECT_EQ(generated(w, prompt.size()), expected);
}

TEST(sampling, end_of_generation_token_is_neither_sent_nor_decoded_nor_counted) {
    llama_model * model = shared_model(real_model_path());
    ASSERT_NE(model, nullptr);
    gen_worker w(model);
    const llama_vocab * vocab = w.state.vocab;
    const std::vector<llama_token> prompt = prompt_for(vocab, story);
    // this model gives its end-of-sequence token a tiny share; at a high
    // temperature some seeds draw it after a few plain ASCII tokens (269 does
    // on x86-64 builds; other builds' rounding may need another seed)
    chain_settings s{0, 1.0f, 0.0f, 6.0f, 0};
    const int n = 40;
    // Accepts a draw only if it ends on an end-of-generation token and every earlier token has
    // non-empty, plain ASCII text, which the one-event-per-token count below relies on.
    const auto ends_on_eog_after_ascii = [&](const std::vector<llama_token> & draw) {
        if (draw.empty() || !llama_vocab_is_eog(vocab, draw.back())) return false;
        const std::vector<llama_token> body(draw.begin(), draw.end() - 1);
        for (const auto & t : texts_after(vocab, body, 0)) {
            if (t.empty()) return false;
            for (unsigned char c : t) if (c >= 0x80) return false;
        }
        return true;
    };
    std::vector<llama_token> expected;
    // The search starts at 269 and leaves the seed it found in s.seed, so the request below uses
    // the same seed.
    ASSERT_TRUE(find_seeded_draw(model, prompt, s, n, 269, ends_on_eog_after_ascii, expected))
        << "no seed draws an end-of-generation token after plain text";
    const llama_token eog = expected.back();
    const std::vector<llama_token> before_eog(expected.begin(), expected.end() - 1);

    // The handler runs on its own worker after the library draw, with the same prompt and chain
    // settings.
    const std::vector<json> events = w.run(chain_request(s, n));
    const json done = closing(events);
    EXPECT_EQ(done.at("reason"), "eog");
    EXPECT_EQ(done.at("n_gen"), before_eog.size());
    // one "tok" per decoded token (all plain ASCII), then "done"
    ASSERT_EQ(events.size(), before_eog.size() + 1);
    for (size_t i = 0; i + 1 < events.size(); i++) EXPECT_EQ(events[i].at("ev"), "tok");

    std::string text;
    for (const auto & t : texts_after(vocab, before_eog, 0)) text += t;
    EXPECT_EQ(streamed_text(events), text);
    // The end-of-generation token's own text must not appear anywhere in the stream.
    EXPECT_EQ(streamed_text(events).find(token_text(vocab, eog)), std::string::npos);

    // The cache ends before the end-of-generation token, and memory agreeing with the cache shows
    // that token was never decoded.
    EXPECT_EQ(generated(w, prompt.size()), before_eog);
    EXPECT_TRUE(w.memory_matches_cache());
}

} // namespace
