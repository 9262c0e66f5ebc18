/*
 * Checks read_integer_member, which reads an optional JSON member as a fixed-width integer. An
 * absent member gives the default. Numbers and booleans convert as the JSON library does.
 * Non-numeric types raise json::type_error, and fractions outside the target range saturate.
 */
#include "worker/request-numbers.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace {

using json = nlohmann::ordered_json;

int32_t as_int32(const json & value) {
    // Puts the value under "k", so the -99 and 99 defaults are never returned through these
    // helpers.
    return read_integer_member(json{{"k", value}}, "k", int32_t{-99});
}

uint32_t as_uint32(const json & value) {
    return read_integer_member(json{{"k", value}}, "k", uint32_t{99});
}

TEST(request_numbers, library_conversions_in_range) {
    EXPECT_EQ(read_integer_member(json::object(), "k", int32_t{1024}), 1024);
    EXPECT_EQ(as_int32(2.9), 2);
    EXPECT_EQ(as_int32(-2.9), -2);
    EXPECT_EQ(as_int32(true), 1);
    EXPECT_EQ(as_int32(false), 0);
    EXPECT_EQ(as_int32(int64_t{4294967296} + 5), 5);  // integers keep their low 32 bits
    // An integer -1 read as unsigned keeps its low 32 bits and becomes the maximum, unlike -1.5
    // below, which saturates to 0.
    EXPECT_EQ(as_uint32(-1), 4294967295u);
    EXPECT_EQ(as_uint32(7.5), 7u);
    EXPECT_THROW(as_int32("3"), json::type_error);
    EXPECT_THROW(as_int32(nullptr), json::type_error);
    EXPECT_THROW(as_uint32(json::array()), json::type_error);
}

// Only floating values saturate: 1e20 gives the maximum, and 2147483647.5 truncates to it.
TEST(request_numbers, fractions_out_of_range_saturate) {
    EXPECT_EQ(as_int32(1e20), std::numeric_limits<int32_t>::max());
    EXPECT_EQ(as_int32(-1e20), std::numeric_limits<int32_t>::min());
    EXPECT_EQ(as_int32(2147483647.5), std::numeric_limits<int32_t>::max());
    EXPECT_EQ(as_int32(-2147483648.9), std::numeric_limits<int32_t>::min());
    EXPECT_EQ(as_uint32(1e20), std::numeric_limits<uint32_t>::max());
    EXPECT_EQ(as_uint32(-1.5), 0u);
    EXPECT_EQ(as_uint32(-0.5), 0u);
}

} // namespace
