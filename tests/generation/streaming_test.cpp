// handle_gen after the prompt: stop strings, UTF-8 hold-back on real byte
// tokens, sampling members of the wrong type.
#include "gen_harness.h"

#include "worker/sampling.h"
#include "worker/utf8-holdback.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The greedy story's first token texts, learnt from a plain run.
std::vector<std::string> story_texts(int n) {
    gen_worker w(dense_model());
    w.run(story_request(n));
    return texts_after(w.state.vocab, w.state.token_cache, prompt_for(w.state.vocab, story).size());
}

json with_stop(const json & stop, int max_tokens = 12) {
    json request = story_request(max_tokens);
    request["stop"] = stop;
    return request;
}

TEST(stop_strings, end_on_a_whole_token_text_only) {
    const std::vector<std::string> texts = story_texts(12);
    ASSERT_EQ(texts.size(), 12u);
    const std::string third = texts[2];
    ASSERT_NE(third, texts[0]);
    ASSERT_NE(third, texts[1]);
    const std::string first_two = texts[0] + texts[1];
    for (const auto & t : texts) ASSERT_NE(t, first_two);

    gen_worker w(dense_model());
    const size_t n_p = prompt_for(w.state.vocab, story).size();
    const std::vector<json> cases = {
        json::array({third}),                        // one stop string
        third,                                       // a single string in place of the list
        json::array({"never", 5, nullptr, third}),   // other elements are skipped
        json::array({third, third}),                 // twice
    };
    for (const json & stop : cases) {
        const std::vector<json> events = w.run(with_stop(stop));
        const json done = closing(events);
        EXPECT_EQ(done.at("reason"), "stop") << stop;
        EXPECT_EQ(done.at("stop"), third) << stop;
        EXPECT_EQ(done.at("n_gen"), 2) << stop;
        EXPECT_EQ(streamed_text(events), first_two) << stop;
        // the stop token is neither kept nor decoded
        EXPECT_EQ(w.state.token_cache.size(), n_p + 2) << stop;
        EXPECT_TRUE(w.memory_matches_cache());
    }

    // two tokens that together form the stop string do not stop
    const json spanning = closing(w.run(with_stop(json::array({first_two}))));
    EXPECT_EQ(spanning.at("reason"), "length");
    EXPECT_EQ(spanning.at("n_gen"), 12);
    EXPECT_FALSE(spanning.contains("stop"));

    // nor does part of a token's text
    const json partial = closing(w.run(with_stop(json::array({third.substr(0, third.size() - 1)}))));
    EXPECT_EQ(partial.at("reason"), "length");
}

TEST(utf8_streaming, character_spread_over_byte_tokens_goes_out_whole) {
    gen_worker w(dense_model());
    const std::string llama = "\xF0\x9F\xA6\x99";
    std::vector<llama_token> tokens = prompt_for(w.state.vocab, "x" + llama);
    tokens.erase(tokens.begin(), tokens.begin() + 2);  // BOS and "x"
    ASSERT_EQ(tokens.size(), 4u) << "expected one byte token per byte";

    utf8_holdback pending;
    std::vector<std::string> sent;
    for (llama_token t : tokens) {
        const std::string text = token_text(w.state.vocab, t);
        ASSERT_EQ(text.size(), 1u);
        sent.push_back(pending.push(text));
    }
    EXPECT_EQ(sent, (std::vector<std::string>{"", "", "", llama}));
    EXPECT_EQ(pending.flush(), "");
}

// What the host reads for `bytes`: invalid UTF-8 replaced by U+FFFD.
std::string as_received(const std::string & bytes) {
    return json::parse(json(bytes).dump(-1, ' ', false, json::error_handler_t::replace)).get<std::string>();
}

TEST(utf8_streaming, unfinished_character_at_the_budget_goes_out_in_a_last_tok) {
    llama_model * model = shared_model(real_model_path());
    ASSERT_NE(model, nullptr);
    gen_worker w(model);
    const std::vector<llama_token> prompt = prompt_for(w.state.vocab, story);
    const size_t n_p = prompt.size();
    // Hot, untruncated draws on this model often pick byte tokens. For each
    // length of unfinished character wanted, find a seed (163 and 2245 on
    // x86-64 builds) and a budget that ends right after its first bytes.
    for (size_t held : {1, 2}) {
        chain_settings s{0, 1.0f, 0.0f, 3.0f, 0};
        int max_tokens = 0;
        const auto ends_inside_a_character = [&](const std::vector<llama_token> & draw) {
            std::string bytes;
            for (size_t k = 0; k < draw.size() && !llama_vocab_is_eog(w.state.vocab, draw[k]); k++) {
                bytes += token_text(w.state.vocab, draw[k]);
                if (bytes.size() - utf8_sendable_length(bytes) == held) {
                    max_tokens = (int) k + 1;
                    return true;
                }
            }
            return false;
        };
        std::vector<llama_token> draw;
        ASSERT_TRUE(find_seeded_draw(model, prompt, s, 12, held == 1 ? 163 : 2245, ends_inside_a_character, draw))
            << "no seed ends its budget " << held << " bytes into a character";
        w.forget();
        const std::vector<json> events = w.run(chain_request(s, max_tokens));
        const json done = closing(events);
        ASSERT_EQ(done.at("reason"), "length") << s.seed;
        ASSERT_EQ(done.at("n_gen"), max_tokens) << s.seed;

        std::string bytes;
        for (const auto & t : texts_after(w.state.vocab, w.state.token_cache, n_p)) bytes += t;
        ASSERT_EQ(utf8_sendable_length(bytes), bytes.size() - held) << s.seed;

        ASSERT_GE(events.size(), 2u);
        const json & last_tok = events[events.size() - 2];
        ASSERT_EQ(last_tok.at("ev"), "tok");
        const std::string t = last_tok.at("t");
        const std::string replacement = "\xEF\xBF\xBD";
        ASSERT_GE(t.size(), replacement.size());
        EXPECT_EQ(t.substr(t.size() - replacement.size()), replacement) << s.seed;
        EXPECT_EQ(streamed_text(events), as_received(bytes)) << s.seed;
    }
}

TEST(sampling_members, wrong_type_raises_and_leaves_the_prompt_decoded) {
    gen_worker w(dense_model());
    const std::vector<llama_token> prompt = prompt_for(w.state.vocab, story);
    const std::vector<std::pair<const char *, json>> cases = {
        {"top_k", "1"}, {"top_p", nullptr}, {"min_p", json::array()}, {"temp", json::object()}, {"seed", "7"},
    };
    for (const auto & [key, value] : cases) {
        json request = story_request(4);
        request[key] = value;
        std::string raised;
        const std::vector<json> events = w.run(request, &raised);
        EXPECT_TRUE(events.empty()) << key;
        EXPECT_NE(raised.find("type must be number, but is "), std::string::npos) << key << ": " << raised;
        EXPECT_EQ(w.state.token_cache, prompt) << key;
        EXPECT_TRUE(w.memory_matches_cache()) << key;
    }
    w.decoded_since_last_call();

    // the next request extends the held prompt: nothing is removed
    const json extended = segments_request(json::array({json::array({story, false}), json::array({"and", false})}), 3);
    const size_t n_extra = prompt_for(w.state.vocab, "and").size() - 1;
    const json done = closing(w.run(extended));
    EXPECT_EQ(done.at("n_reused"), prompt.size());
    EXPECT_EQ(w.decoded_since_last_call(), (int) n_extra + 3);
}

TEST(sampling_members, fractions_booleans_and_negative_seed_are_converted) {
    gen_worker w(dense_model());
    const std::string greedy = streamed_text(w.run(story_request(6)));
    // top_k 1.9 truncates to 1 and true is 1: both stay greedy; seed -1 is the random default
    json request = story_request(6);
    request["top_k"] = 1.9;
    request["seed"] = -1;
    EXPECT_EQ(streamed_text(w.run(request)), greedy);
    request["top_k"] = true;
    request["temp"] = 0;
    EXPECT_EQ(streamed_text(w.run(request)), greedy);
}

} // namespace
