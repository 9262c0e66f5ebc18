/*
 * Checks how much of a pending UTF-8 byte string can go out without splitting a character, and how
 * utf8_holdback keeps the unfinished tail between pushes. Only an incomplete trailing lead
 * sequence is held back. Stray continuation bytes, over-long runs and a 0xF8 byte are sent as they
 * are, so a malformed stream never stalls.
 */
#include "worker/utf8-holdback.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct holdback_case {
    const char * name;
    std::string pending;
    size_t sendable;
};

TEST(utf8_holdback, sendable_length) {
    const std::vector<holdback_case> cases = {
        {"empty", "", 0},
        {"ascii", "abc", 3},
        {"two bytes of a three-byte char held", "ab\xE2\x82", 2},
        {"lead byte alone held", "ab\xE2", 2},
        {"complete three-byte char", "ab\xE2\x82\xAC", 5},
        {"complete four-byte char", "\xF0\x9F\xA6\x99", 4},
        {"three bytes of a four-byte char held", "x\xF0\x9F\xA6", 1},
        {"two-byte char missing its tail", "\xC3", 0},
        {"lone continuation byte sent", "\x82", 1},
        {"three continuation bytes sent", "\x82\x82\x82", 3},
        {"four continuation bytes sent", "a\x82\x82\x82\x82", 5},
        {"ascii then two continuation bytes sent", "a\x82\x82", 3},
        {"lead byte with too many continuations sent", "\xC3\xA9\xA9", 3},
        {"0xF8 byte counts as complete", "a\xF8", 2},
    };
    for (const auto & c : cases) {
        EXPECT_EQ(utf8_sendable_length(c.pending), c.sendable) << c.name;
    }
}

TEST(utf8_holdback, character_split_over_pushes_goes_out_whole) {
    utf8_holdback h;
    EXPECT_EQ(h.push("ab\xE2"), "ab");
    EXPECT_EQ(h.push("\x82"), "");
    // The two held bytes plus this push complete the three-byte character, so all four bytes leave
    // together.
    EXPECT_EQ(h.push("\xAC!"), "\xE2\x82\xAC!");
    EXPECT_EQ(h.flush(), "");
}

TEST(utf8_holdback, flush_gives_an_unfinished_character) {
    utf8_holdback h;
    EXPECT_EQ(h.push("\xF0\x9F"), "");
    // flush returns held bytes even when unfinished, and empties the buffer, so the next flush is
    // empty.
    EXPECT_EQ(h.flush(), "\xF0\x9F");
    EXPECT_EQ(h.flush(), "");
}

} // namespace
