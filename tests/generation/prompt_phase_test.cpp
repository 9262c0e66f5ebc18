// handle_gen up to the prompt decode: segments, length checks, prefix reuse,
// cancels while the prompt is read.
#include "gen_harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// The exact text of the refusal for any malformed segments value. expect_error_only compares the
// whole error event, so this must match the worker's message word for word.
const char * const pairs_message = "segments are [text, special] pairs";

// Builds one [text, special] segment. special defaults to false, so pair("a") is plain text.
json pair(const std::string & text, bool special = false) {
    return json::array({text, special});
}

// A worker that has served one story request, so there is a cache to guard.
struct warmed_worker : gen_worker {
    // Running a three-token story request here leaves a non-empty token_cache and filled model
    // memory, so a refused request can be shown to leave both untouched.
    warmed_worker() : gen_worker(dense_model()) { run(story_request(3)); }
};

// The only event must be a request-bound error; the cache and memory must
// be as they were.
void expect_error_only(warmed_worker & w, const json & request, const std::string & code, const std::string & msg) {
    // Copied before the run, so any change a refused request makes to the cache shows up in the
    // comparison below.
    const std::vector<llama_token> before = w.state.token_cache;
    const std::vector<json> events = w.run(request);
    ASSERT_EQ(events.size(), 1u) << request.dump();
    // The id is echoed as given, or as JSON null when the request has none, because request.value
    // falls back to json(). The no_id case below relies on this.
    EXPECT_EQ(events[0], (json{{"ev", "error"}, {"id", request.value("id", json())}, {"code", code}, {"msg", msg}}))
        << request.dump();
    EXPECT_EQ(w.state.token_cache, before);
    EXPECT_TRUE(w.memory_matches_cache());
}

// Each entry breaks the pair shape in one way, including a bad pair after a good one and an object
// whose member value is not a pair. All must give the same refusal on a worker whose cache is
// already warm.
TEST(segments, bad_shapes_are_refused_without_touching_the_cache) {
    warmed_worker w;
    const std::vector<json> bad = {
        json::array({json::array({"a"})}),                         // one element
        json::array({json::array({"a", true, 1})}),                // three elements
        json::array({json::array({"a", 1})}),                      // flag a number
        json::array({json::array({1, true})}),                     // text a number
        json::array({json::array({nullptr, false})}),              // text null
        json::array({"a"}),                                        // bare string for a pair
        "Once upon a time",                                        // a single string for the list
        json::array({pair("fine"), json::array({"late", "x"})}),   // after a good pair
        json{{"a", pair("fine")}, {"b", 3}},                       // object with a bad member value
    };
    for (const json & segments : bad) {
        expect_error_only(w, segments_request(segments), "bad_request", pairs_message);
    }
    // The same refusal without an id checks that the error event still forms, carrying a null id.
    json no_id = segments_request(json::array({"a"}));
    no_id.erase("id");
    expect_error_only(w, no_id, "bad_request", pairs_message);
}

TEST(segments, object_members_absent_null_and_empty_texts) {
    gen_worker w(dense_model());
    const size_t n_story = prompt_for(w.state.vocab, story).size();
    const json as_array = segments_request(json::array({pair("Once upon"), pair("a time")}));
    const std::vector<json> from_array = w.run(as_array);
    // A segments object must give the same prompt length and streamed text as the array holding
    // the same pairs in the same order.
    const std::vector<json> from_object = w.run(segments_request(json{{"x", pair("Once upon")}, {"y", pair("a time")}}));
    EXPECT_EQ(closing(from_object).at("n_prompt"), closing(from_array).at("n_prompt"));
    EXPECT_EQ(streamed_text(from_object), streamed_text(from_array));

    // only the BOS token is left
    json absent = story_request(1);
    // On this model, absent, null and empty segments must all end in the one-token BOS prompt. On
    // the BPE model, which adds no BOS, an empty list is refused instead.
    absent.erase("segments");
    EXPECT_EQ(closing(w.run(absent)).at("n_prompt"), 1);
    EXPECT_EQ(closing(w.run(segments_request(nullptr))).at("n_prompt"), 1);
    EXPECT_EQ(closing(w.run(segments_request(json::array()))).at("n_prompt"), 1);

    // Empty texts add no tokens, so padding the story with two of them gives the same count as
    // prompt_for, which includes the BOS.
    const json with_empty = segments_request(json::array({pair(""), pair(story), pair("")}));
    EXPECT_EQ(closing(w.run(with_empty)).at("n_prompt"), n_story);
}

TEST(segments, special_flag_reads_turn_markers_as_single_tokens) {
    gen_worker w(bpe_model());
    // With no BOS added, n_prompt counts only the segment's own tokens. A count of 1 shows the
    // marker was read as one special token, and more than 1 shows that plain text splits it.
    ASSERT_FALSE(llama_vocab_get_add_bos(w.state.vocab));
    const std::vector<json> special = w.run(segments_request(json::array({pair("<|im_start|>", true)}), 1));
    EXPECT_EQ(closing(special).at("n_prompt"), 1);
    const std::vector<json> plain = w.run(segments_request(json::array({pair("<|im_start|>", false)}), 1));
    EXPECT_GT(closing(plain).at("n_prompt").get<int>(), 1);
}

TEST(segments, empty_prompt_is_refused) {
    gen_worker w(bpe_model());
    ASSERT_FALSE(llama_vocab_get_add_bos(w.state.vocab));
    // A prior request fills the cache, so the refusal can be shown to leave the cache and memory
    // unchanged.
    w.run(segments_request(json::array({pair("hello")}), 2));
    const std::vector<llama_token> before = w.state.token_cache;
    // With no BOS, both an empty list and a single empty text tokenize to nothing, and both get
    // the "question is empty" refusal.
    for (const json & segments : {json::array(), json::array({pair("")})}) {
        const std::vector<json> events = w.run(segments_request(segments));
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0], (json{{"ev", "error"}, {"id", "r"}, {"code", "bad_request"},
                                   {"msg", "the question is empty"}}));
        EXPECT_EQ(w.state.token_cache, before);
        EXPECT_TRUE(w.memory_matches_cache());
    }
}

TEST(segments, invalid_utf8_in_a_prompt_is_read_and_events_stay_valid) {
    gen_worker w(dense_model());
    // The text holds bytes that are not valid UTF-8. It must still be tokenized and generated
    // from, and the id's bad byte must come back as U+FFFD (EF BF BD), so every emitted line
    // parses.
    json request = segments_request(json::array({pair("caf\xC3 \xFF\xFE tail \xE2\x82")}), 3);
    request["id"] = "x\xFFy";
    const std::vector<json> events = w.run(request);  // every line parses as UTF-8 JSON
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(closing(events).at("ev"), "done");
    EXPECT_EQ(closing(events).at("id"), "x\xEF\xBF\xBDy");
    EXPECT_GT(closing(events).at("n_prompt").get<int>(), 5);
}

// n copies of the one-token segment "a" after the BOS token.
json prompt_of(size_t n_tokens) {
    json segments = json::array();
    for (size_t i = 1; i < n_tokens; i++) segments.push_back(pair("a"));
    return segments;
}

TEST(limits, too_long_at_the_boundary_of_17_free_positions) {
    warmed_worker w;
    // BOS plus a single token for "a" is what prompt_of's count depends on.
    ASSERT_EQ(prompt_for(w.state.vocab, "a").size(), 2u);
    const int n_ctx = (int) llama_n_ctx(w.state.ctx);

    // A prompt of n_ctx - 16 tokens leaves 16 free positions and is refused, with a message naming
    // the prompt length and n_ctx. One token fewer leaves 17 and is accepted.
    expect_error_only(w, segments_request(prompt_of(n_ctx - 16), 100), "too_long",
                      "the question and its sources are " + std::to_string(n_ctx - 16) + " tokens; the model holds " +
                          std::to_string(n_ctx));

    const std::vector<json> events = w.run(segments_request(prompt_of(n_ctx - 17), 100));
    const json & done = closing(events);
    ASSERT_EQ(done.at("ev"), "done") << done.dump();
    EXPECT_EQ(done.at("n_prompt"), n_ctx - 17);
    // 100 tokens are asked for, but the 17 free positions cap generation. Ending on "length" means
    // the cap was reached, so n_gen must then be exactly 17. Any other reason may give fewer.
    EXPECT_LE(done.at("n_gen").get<int>(), 17);
    if (done.at("reason") == "length") {
        EXPECT_EQ(done.at("n_gen"), 17);
    }
    EXPECT_TRUE(w.memory_matches_cache());
}

TEST(limits, max_tokens_values) {
    gen_worker w(dense_model());
    // Each case pairs a max_tokens value with its expected n_gen. 2.9 truncates to 2 and true
    // converts to 1. false converts to 0, and 0, -3 and -1e20 are all below 1, so each of them is
    // raised to 1.
    const std::vector<std::pair<json, int>> cases = {{0, 1},  {-3, 1},     {2.9, 2}, {true, 1},
                                                     {false, 1}, {-1e20, 1}, {5, 5}};
    for (const auto & [max_tokens, n_gen] : cases) {
        json request = story_request(0);
        request["max_tokens"] = max_tokens;
        const json done = closing(w.run(request));
        // "length" in every case shows the run ended on the budget, not on an end-of-generation
        // token.
        EXPECT_EQ(done.at("reason"), "length") << max_tokens;
        EXPECT_EQ(done.at("n_gen"), n_gen) << max_tokens;
    }
}

TEST(limits, huge_fractional_max_tokens_means_every_free_position) {
    gen_worker w(dense_model(), 64);
    json request = story_request(0);
    // 1e20 saturates to the int32 maximum, and the free positions then bound it. The equality can
    // only be checked when the run ends on "length". n_gen above 1 shows the value was not clamped
    // to the minimum.
    request["max_tokens"] = 1e20;
    const json done = closing(w.run(request));
    if (done.at("reason") == "length") {
        EXPECT_EQ(done.at("n_gen"), (int) llama_n_ctx(w.state.ctx) - done.at("n_prompt").get<int>());
    }
    EXPECT_GT(done.at("n_gen").get<int>(), 1);
}

TEST(limits, max_tokens_of_a_wrong_type_raises_before_anything_changes) {
    warmed_worker w;
    const std::vector<llama_token> before = w.state.token_cache;
    // Neither null, a string, an array nor an object converts to a number. The run must raise a
    // type error, reported through raised, before any event is sent or the cache changes.
    for (const json & max_tokens : {json(nullptr), json("3"), json::array({3}), json::object()}) {
        json request = story_request(0);
        request["max_tokens"] = max_tokens;
        std::string raised;
        const std::vector<json> events = w.run(request, &raised);
        EXPECT_TRUE(events.empty()) << max_tokens;
        EXPECT_NE(raised.find("type must be number"), std::string::npos) << raised;
        EXPECT_EQ(w.state.token_cache, before);
    }
    EXPECT_TRUE(w.memory_matches_cache());
}

TEST(prefix_reuse, follow_ups_decode_only_what_is_new) {
    gen_worker w(dense_model());
    const size_t n_p = prompt_for(w.state.vocab, story).size();

    // first request: everything is decoded
    const std::vector<json> first = w.run(story_request(8));
    EXPECT_EQ(closing(first).at("n_reused"), 0);
    // Every generated token is decoded as well as the whole prompt, so the count is n_p + 8.
    EXPECT_EQ(w.decoded_since_last_call(), (int) n_p + 8);

    // the same prompt again: all of it is held, the last token is decoded again
    const std::vector<json> again = w.run(story_request(8));
    // With the whole prompt held, one prompt token is still decoded before sampling. For a
    // 10-token prompt that gives 9 reused and 1 + 8 decodes.
    EXPECT_EQ(closing(again).at("n_reused"), n_p - 1);
    EXPECT_EQ(w.decoded_since_last_call(), 1 + 8);
    EXPECT_EQ(streamed_text(again), streamed_text(first));
    ASSERT_TRUE(w.memory_matches_cache());

    // the prompt then something else: the generated tail is dropped
    const json diverging = segments_request(json::array({pair(story), pair("and then")}), 6);
    const size_t n_new = prompt_for(w.state.vocab, "and then").size() - 1;
    const std::vector<json> diverged = w.run(diverging);
    // The cache held the story prompt plus 8 generated tokens. All n_p story tokens match, the
    // generated tail is dropped from memory, and only the new tokens (prompt_for minus its BOS)
    // plus 6 generated ones are decoded.
    EXPECT_EQ(closing(diverged).at("n_reused"), n_p);
    EXPECT_EQ(w.decoded_since_last_call(), (int) n_new + 6);
    ASSERT_TRUE(w.memory_matches_cache());

    // the kept entries give what a cold run gives
    gen_worker cold(dense_model());
    // A fresh worker decodes the whole prompt. Identical text shows that the entries kept from
    // earlier requests act like newly decoded ones.
    EXPECT_EQ(streamed_text(cold.run(diverging)), streamed_text(diverged));

    // nothing shared but the BOS token
    const std::vector<json> other = w.run(segments_request(json::array({pair("Zebras")}), 2));
    // Only the BOS matches, so 1 is reused. The first request above reused 0 because its cache was
    // empty.
    EXPECT_EQ(closing(other).at("n_reused"), 1);
    EXPECT_TRUE(w.memory_matches_cache());
}

// Aborts the decode that writes position `at` or beyond, as a "cancel" from
// the reader would while the CPU backend computes.
// With `set_flag` false the decode fails without a cancel.
struct cancel_at_position {
    gen_worker * w;
    llama_pos at;
    bool set_flag = true;

    static bool callback(void * data) {
        auto * self = static_cast<cancel_at_position *>(data);
        // Reads the highest position stored for sequence 0, so the trigger fires once that decode
        // has written at or past `at`.
        const bool reached = llama_memory_seq_pos_max(llama_get_memory(self->w->state.ctx), 0) >= self->at;
        // Aborting without setting the flag makes the decode fail rather than be cancelled, which
        // the decode_failure test uses.
        if (reached && !self->set_flag) return true;
        if (reached) self->w->queue.cancel_requested = true;
        // Once the flag is set, the abort comes from the same check the tests restore as the
        // default callback.
        return decode_abort_requested(&self->w->queue);
    }
};

TEST(cancel, during_a_long_prompt_gives_the_short_done_and_an_empty_cache) {
    gen_worker w(dense_model(), 2048);
    w.run(story_request(2));
    std::string long_text;
    for (int i = 0; i < 120; i++) long_text += " Once upon a time, there was a fox.";
    const size_t n_p = prompt_for(w.state.vocab, long_text).size();
    // More than 1100 tokens span three micro-batches, so position 600 falls inside the second,
    // after the first has been decoded.
    ASSERT_GT(n_p, 1100u);  // three micro-batches

    cancel_at_position trigger{&w, 600};  // inside the second micro-batch
    w.set_abort_callback(cancel_at_position::callback, &trigger);
    const std::vector<json> events = w.run(segments_request(json::array({pair(long_text)}), 4));
    ASSERT_EQ(events.size(), 1u);
    // A prompt cut off midway gives only a short "done" with n_gen 0. n_reused is 1 because only
    // the BOS matched the warm-up story. The cache is emptied, so nothing half-decoded is kept.
    EXPECT_EQ(events[0], (json{{"ev", "done"}, {"id", "r"}, {"reason", "cancel"}, {"n_prompt", n_p},
                               {"n_reused", 1}, {"n_gen", 0}}));
    EXPECT_TRUE(w.state.token_cache.empty());
    EXPECT_TRUE(w.memory_matches_cache());
    EXPECT_TRUE(w.queue.cancel_requested.load());

    // the next request clears the flag and starts from nothing
    w.set_abort_callback(decode_abort_requested, &w.queue);
    const json & done = closing(w.run(story_request(2)));
    EXPECT_EQ(done.at("reason"), "length");
    // The cache was emptied, so the next request reuses nothing, not even the BOS.
    EXPECT_EQ(done.at("n_reused"), 0);
}

// Sets the cancel flag, as a "cancel" from the reader would, while the decode
// that writes position `at` or beyond is computing, but never aborts it: a
// GPU backend runs its computation to the end whatever the flag says.
struct cancel_without_abort {
    gen_worker * w;
    llama_pos at;

    static bool callback(void * data) {
        auto * self = static_cast<cancel_without_abort *>(data);
        if (llama_memory_seq_pos_max(llama_get_memory(self->w->state.ctx), 0) >= self->at) {
            self->w->queue.cancel_requested = true;
        }
        // Returning false every time means no decode is ever aborted by this callback.
        return false;
    }
};

TEST(cancel, is_seen_between_prompt_batches_and_before_each_sample_when_the_backend_never_aborts) {
    gen_worker w(dense_model(), 4096);
    std::string long_text;
    for (int i = 0; i < 240; i++) long_text += " Once upon a time, there was a fox.";
    const std::vector<llama_token> prompt = prompt_for(w.state.vocab, long_text);
    const size_t n_p = prompt.size();
    const llama_pos n_batch = (llama_pos) llama_n_batch(w.state.ctx);
    // The prompt needs more than one batch, so there is a boundary between prompt batches where
    // the flag can be seen.
    ASSERT_GT(n_p, (size_t) n_batch + 1);  // two prompt batches
    // Leaves room for the ten requested tokens after the prompt.
    ASSERT_LT(n_p + 32, (size_t) llama_n_ctx(w.state.ctx));
    const json request = segments_request(json::array({pair(long_text)}), 10);

    struct row {
        const char * when;
        llama_pos at;
        int n_gen;  // -1: the short "done" of a cancelled prompt
    };
    const std::vector<row> rows = {
        {"during the first prompt batch", 0, -1},
        {"during the last prompt batch", n_batch, 0},
        {"while the third generated token is decoded", (llama_pos) n_p + 2, 3},
    };
    for (const row & r : rows) {
        // Each row starts from an empty cache, so the whole prompt is decoded and n_reused is 0 in
        // the short "done".
        w.forget();
        cancel_without_abort trigger{&w, r.at};
        w.set_abort_callback(cancel_without_abort::callback, &trigger);
        const std::vector<json> events = w.run(request);
        // The default is put back right after the run, before trigger goes out of scope at the end
        // of the iteration.
        w.set_abort_callback(decode_abort_requested, &w.queue);

        EXPECT_TRUE(w.queue.cancel_requested.load()) << r.when;
        EXPECT_TRUE(w.memory_matches_cache()) << r.when;
        if (r.n_gen < 0) {
            ASSERT_EQ(events.size(), 1u) << r.when;
            EXPECT_EQ(events[0], (json{{"ev", "done"}, {"id", "r"}, {"reason", "cancel"}, {"n_prompt", n_p},
                                       {"n_reused", 0}, {"n_gen", 0}}))
                << r.when;
            EXPECT_TRUE(w.state.token_cache.empty()) << r.when;
            continue;
        }
        // the full "done": no token is sampled after the cancel was seen
        ASSERT_EQ(events.size(), (size_t) r.n_gen + 1) << r.when;
        for (int i = 0; i < r.n_gen; i++) EXPECT_EQ(events[i].at("ev"), "tok") << r.when;
        const json & done = closing(events);
        EXPECT_EQ(done.at("reason"), "cancel") << r.when;
        EXPECT_EQ(done.at("n_gen"), r.n_gen) << r.when;
        EXPECT_EQ(done.at("n_prompt"), n_p) << r.when;
        EXPECT_TRUE(done.contains("prompt_ms") && done.contains("gen_ms")) << r.when;
        // In the full "done" the cache keeps the whole prompt followed by every sampled token.
        ASSERT_EQ(w.state.token_cache.size(), n_p + r.n_gen) << r.when;
        EXPECT_TRUE(std::equal(prompt.begin(), prompt.end(), w.state.token_cache.begin())) << r.when;
    }
}

TEST(cancel, sent_while_idle_does_not_touch_the_next_request) {
    gen_worker w(dense_model());
    // A flag left set while idle must not cancel the next request, which runs its full 4 tokens.
    w.queue.cancel_requested = true;
    const json & done = closing(w.run(story_request(4)));
    EXPECT_EQ(done.at("reason"), "length");
    EXPECT_EQ(done.at("n_gen"), 4);
}

TEST(cancel, during_generation_keeps_what_was_decoded) {
    gen_worker w(dense_model());
    const size_t n_p = prompt_for(w.state.vocab, story).size();
    // The first generated token is written at position n_p, so n_p + 2 is the third. Its decode is
    // aborted.
    cancel_at_position trigger{&w, (llama_pos) n_p + 2};  // the third generated token
    w.set_abort_callback(cancel_at_position::callback, &trigger);
    const std::vector<json> events = w.run(story_request(10));
    const json & done = closing(events);
    EXPECT_EQ(done.at("reason"), "cancel");
    EXPECT_EQ(done.at("n_gen"), 2);
    EXPECT_TRUE(done.contains("prompt_ms") && done.contains("gen_ms"));
    EXPECT_EQ(events.size(), 3u + 1u);  // the aborted token's text was already sent
    // The aborted third token is not kept, so the cache holds the prompt and two generated tokens.
    EXPECT_EQ(w.state.token_cache.size(), n_p + 2);
    EXPECT_TRUE(w.memory_matches_cache());

    w.set_abort_callback(decode_abort_requested, &w.queue);
    // The prompt is still held whole, so a follow-up reuses n_p - 1, as with a repeated prompt.
    EXPECT_EQ(closing(w.run(story_request(2))).at("n_reused"), n_p - 1);
}

TEST(decode_failure, while_writing_sends_the_text_then_an_error_and_empties_the_cache) {
    gen_worker w(dense_model());
    const size_t n_p = prompt_for(w.state.vocab, story).size();
    // set_flag false makes the third generated token's decode fail without a cancel.
    cancel_at_position failing{&w, (llama_pos) n_p + 2, false};
    w.set_abort_callback(cancel_at_position::callback, &failing);
    const std::vector<json> events = w.run(story_request(10));
    ASSERT_EQ(events.size(), 3u + 1u);  // three texts, then the error; no "done"
    for (size_t i = 0; i < 3; i++) EXPECT_EQ(events[i].at("ev"), "tok");
    EXPECT_EQ(events[3], (json{{"ev", "error"}, {"id", 7}, {"code", "decode"},
                               {"msg", "the model stopped while writing (llama_decode failed)"}}));
    // After a failed decode the memory is not trusted to match, so the cache is emptied and the
    // next request reuses nothing.
    EXPECT_TRUE(w.state.token_cache.empty());
    EXPECT_TRUE(w.memory_matches_cache());

    w.set_abort_callback(decode_abort_requested, &w.queue);
    EXPECT_EQ(closing(w.run(story_request(2))).at("n_reused"), 0);
}

} // namespace
