/*
 * Checks the line format of write_event and of the error-event helpers by capturing their output
 * with event_capture. Each event must come out as one compact JSON line with members in insertion
 * order and control characters escaped. Invalid UTF-8 is replaced by U+FFFD and valid UTF-8 stays
 * as raw bytes. An error event carries an id member only when it is bound to a request.
 */
#include "tests/support/event_capture.h"

#include <gtest/gtest.h>

using json = nlohmann::ordered_json;

TEST(WriteEvent, OneLinePerEventWithMembersInInsertionOrder) {
    event_capture cap;
    json          ev;
    ev["ev"]   = "tok";
    ev["zz"]   = 1;
    ev["aa"]   = "line\nbreak\ttab\x01 \"q\" \\";
    ev["list"] = json::array({ 1, nullptr, true });
    write_event(ev);

    EXPECT_EQ(cap.text(),
              "{\"ev\":\"tok\",\"zz\":1,\"aa\":\"line\\nbreak\\ttab\\u0001 \\\"q\\\" \\\\\",\"list\":[1,null,true]}\n");
}

TEST(WriteEvent, InvalidUtf8IsReplacedAndValidUtf8StaysRaw) {
    event_capture cap;
    const struct {
        std::string in, out;
    } cases[] = {
        { "a\x80z", "a\xEF\xBF\xBDz" },                     // stray continuation byte
        { "caf\xC3", "caf\xEF\xBF\xBD" },                   // truncated at the end
        { "\xC3\xA9t\xC3\xA9 \xE2\x82\xAC", "\xC3\xA9t\xC3\xA9 \xE2\x82\xAC" },  // kept as raw bytes
    };
    for (const auto & c : cases) {
        json ev;
        ev["ev"]  = "tok";
        ev["t"]   = c.in;
        write_event(ev);
    }
    const auto lines = cap.lines();
    // Each input must yield its own line; a dropped or merged event fails here, before the
    // per-line comparisons.
    ASSERT_EQ(lines.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(lines[i], "{\"ev\":\"tok\",\"t\":\"" + cases[i].out + "\"}") << i;
    }
}

TEST(WriteEvent, ErrorShapesWithAndWithoutId) {
    event_capture cap;
    write_unbound_error_event("bad_request", "unknown op");
    // The ids cover every JSON value type, including null and a float, and each is echoed
    // verbatim. A null id still appears as a member, unlike the unbound error, which has no id at
    // all.
    for (const json & id : { json(7), json("x"), json::array({ 1, "a" }), json({ { "k", 2 } }), json(nullptr),
                             json(2.5) }) {
        const write_error_event write_error(id);
        write_error("decode", "m");
    }
    const auto lines = cap.lines();
    const std::vector<std::string> expected = {
        R"({"ev":"error","code":"bad_request","msg":"unknown op"})",
        R"({"ev":"error","id":7,"code":"decode","msg":"m"})",
        R"({"ev":"error","id":"x","code":"decode","msg":"m"})",
        R"({"ev":"error","id":[1,"a"],"code":"decode","msg":"m"})",
        R"({"ev":"error","id":{"k":2},"code":"decode","msg":"m"})",
        R"({"ev":"error","id":null,"code":"decode","msg":"m"})",
        R"({"ev":"error","id":2.5,"code":"decode","msg":"m"})",
    };
    EXPECT_EQ(lines, expected);
}
