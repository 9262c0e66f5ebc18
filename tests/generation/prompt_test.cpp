/*
 * Table and boundary checks for the prompt helpers. reusable_prefix gives how many cached tokens a
 * new prompt may keep. prompt_too_long and too_long_message give the refusal when fewer than 17
 * positions would be free. generation_limit gives the token budget, clamped between 1 and the free
 * positions.
 */
#include "worker/prompt.h"

#include <gtest/gtest.h>

#include <climits>
#include <vector>

namespace {

using tokens = std::vector<llama_token>;

struct prefix_case {
    const char * name;
    tokens cache;
    tokens prompt;
    size_t keep;
};

TEST(prompt, reusable_prefix) {
    // keep is the shared prefix, but never the whole prompt. A full match of n tokens keeps n - 1,
    // so a one-token prompt keeps 0.
    const std::vector<prefix_case> cases = {
        {"empty cache", {}, {1, 2, 3}, 0},
        {"nothing shared", {9, 8}, {1, 2, 3}, 0},
        {"prompt extends cache", {1, 2}, {1, 2, 3, 4}, 2},
        {"diverges midway", {1, 2, 7, 8}, {1, 2, 3}, 2},
        {"whole prompt held: one token left to decode", {1, 2, 3}, {1, 2, 3}, 2},
        {"prompt is a prefix of the cache", {1, 2, 3, 4, 5}, {1, 2, 3}, 2},
        {"one-token prompt held", {1, 2}, {1}, 0},
    };
    for (const auto & c : cases) {
        EXPECT_EQ(reusable_prefix(c.cache, c.prompt), c.keep) << c.name;
    }
}

TEST(prompt, too_long_needs_17_free_positions) {
    // 16384 - 16367 leaves 17 free and passes, while 16 free is refused. A 0-token prompt in 16
    // positions has only 16 free, so it is also too long.
    EXPECT_FALSE(prompt_too_long(16367, 16384));
    EXPECT_TRUE(prompt_too_long(16368, 16384));
    EXPECT_TRUE(prompt_too_long(0, 16));
    EXPECT_EQ(too_long_message(16368, 16384), "the question and its sources are 16368 tokens; the model holds 16384");
}

TEST(prompt, generation_limit_is_bounded_by_request_and_free_positions) {
    // The free positions cap the request: 16384 - 16367 = 17 bounds 1024, and 4096 - 10 = 4086
    // bounds INT_MAX. Values of 0 and below, INT_MIN included, become 1.
    EXPECT_EQ(generation_limit(16384, 16367, 1024), 17);
    EXPECT_EQ(generation_limit(16384, 16367, 5), 5);
    EXPECT_EQ(generation_limit(4096, 10, 0), 1);
    EXPECT_EQ(generation_limit(4096, 10, -7), 1);
    EXPECT_EQ(generation_limit(4096, 10, INT_MIN), 1);
    EXPECT_EQ(generation_limit(4096, 10, INT_MAX), 4086);
}

} // namespace
