#include "worker/events.h"
#include "worker/requests.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>

namespace {

std::string nested(size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

// Runs read_requests over `input`; returns the events written.
std::string read_all(const std::string & input, request_queue_state & state) {
    FILE * saved = event_stream;
    char * buf   = nullptr;
    size_t size  = 0;
    event_stream = open_memstream(&buf, &size);
    std::istringstream in(input);
    read_requests(in, state);
    std::fclose(event_stream);
    event_stream = saved;
    std::string out(buf, size);
    std::free(buf);
    return out;
}

}  // namespace

// A deeply nested "id" is copied and echoed recursively: such a line is
// refused before it can overflow the stack.
TEST(RequestDepth, LinesNestedBeyondTheLimitAreRefused) {
    request_queue_state state;
    // the object itself is one level; brackets inside strings do not count
    const std::string at_limit = R"({"op":"gen","s":"[[{\"[","id":)" + nested(511) + "}\n";
    const std::string too_deep = R"({"op":"gen","id":)" + nested(512) + "}\n";
    const std::string huge     = R"({"op":"gen","id":)" + nested(200000) + "}\n";
    const std::string out      = read_all(at_limit + too_deep + huge, state);

    const std::string refused = R"({"ev":"error","code":"bad_request","msg":"not a JSON object"})" "\n";
    EXPECT_EQ(out, refused + refused);
    ASSERT_EQ(state.pending_requests.size(), 1u);
    EXPECT_EQ(state.pending_requests.front()["id"].dump(), nested(511));
}
