/*
 * Covers common_json records and the logger's JSON-lines mode. Records keep members in insertion
 * order. push_back builds arrays, and library type errors come back as common_json_error. Wrapping
 * a record in common_json_value snapshots it, or moves it out when nothing else owns it. dump_safe
 * repairs invalid UTF-8 only in its output. With the mode on, records and log messages are framed
 * one object per line on standard output, sized into the logger's slots, and dropped while paused.
 */
#include "common/json-record.h"
#include "tests/log/capture.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>

namespace {

// Only the tail of what() is compared, so any prefix before the library text stays unpinned.
// std::min keeps substr in range when the message is shorter, leaving EXPECT_GE to report that
// case.
void expect_error_ends_with(const std::function<void()> & fn, const std::string & tail) {
    try {
        fn();
        ADD_FAILURE() << "no common_json_error";
    } catch (const common_json_error & e) {
        const std::string what = e.what();
        EXPECT_GE(what.size(), tail.size());
        EXPECT_EQ(what.substr(what.size() - std::min(what.size(), tail.size())), tail);
    }
}

// Turns JSON-lines mode on for one test.
struct jsonl_guard {
    // The destructor turns the global flag off again even if the test returns early, so later
    // tests start with the mode off.
    jsonl_guard() { common_log_jsonl = true; }
    ~jsonl_guard() { common_log_jsonl = false; }
};

}  // namespace

TEST(JsonRecord, EmptyRecordAndEmptyArray) {
    EXPECT_EQ(common_json{}.dump_safe(-1), "{}");
    EXPECT_EQ(common_json::array().dump_safe(-1), "[]");
}

TEST(JsonRecord, MembersKeepInsertionOrderAndScalarKinds) {
    const common_json rec{
        { "zeta", true },
        { "i", -5 },
        { "u", std::numeric_limits<uint64_t>::max() },
        { "d", 1.5 },
        { "null", static_cast<const char *>(nullptr) },
        { "s", "text" },
        { "zeta", false },  // a repeated key keeps its first place
    };
    // The second "zeta" overwrites the value to false without moving the key, and the uint64_t
    // maximum prints with all its digits as an unsigned number.
    EXPECT_EQ(rec.dump_safe(-1),
              R"({"zeta":false,"i":-5,"u":18446744073709551615,"d":1.5,"null":null,"s":"text"})");
    // An indent of 1 puts each member on its own line with one leading space and ": " after the
    // key; -1 gives the compact form.
    EXPECT_EQ(rec.dump_safe(1), "{\n \"zeta\": false,\n \"i\": -5,\n \"u\": 18446744073709551615,\n"
                                " \"d\": 1.5,\n \"null\": null,\n \"s\": \"text\"\n}");
}

TEST(JsonRecord, PushBackBuildsArrays) {
    common_json rows = common_json::array();
    rows.push_back({ { "dev", "CPU" }, { "mib", 12u } });
    rows.push_back({});
    EXPECT_EQ(rows.dump_safe(-1), R"([{"dev":"CPU","mib":12},{}])");

    common_json from_null;
    // A record whose value is null becomes an array on its first push_back.
    from_null.value = nullptr;
    from_null.push_back({ { "a", 1 } });
    EXPECT_EQ(from_null.dump_safe(-1), R"([{"a":1}])");
}

TEST(JsonRecord, LibraryTypeErrorsBecomeJsonErrors) {
    // Pushing onto an object and keying into an array are both type errors, rethrown with the
    // library message as the tail.
    expect_error_ends_with([] { common_json{ { "a", 1 } }.push_back({ { "b", 2 } }); },
                           "cannot use push_back() with object");
    expect_error_ends_with([] { common_json::array().set({ "k", 1 }); },
                           "cannot use operator[] with a string argument with array");

    // Callers that catch runtime errors catch it too.
    EXPECT_THROW(common_json{}.push_back({}), std::runtime_error);
}

TEST(JsonRecord, NestedRecordIsSnapshotWhenWrapped) {
    common_json             inner{ { "a", 1 } };
    // The wrapper captures inner as it is now; the two set calls below reach only inner.
    const common_json_value wrapped(inner);
    inner.set({ "a", 2 });
    inner.set({ "b", 3 });

    const common_json outer{ { "in", wrapped } };
    EXPECT_EQ(outer.dump_safe(-1), R"({"in":{"a":1}})");
    EXPECT_EQ(inner.dump_safe(-1), R"({"a":2,"b":3})");
}

TEST(JsonRecord, SoleOwnerIsMovedSharedOwnerIsCopied) {
    // The item alone owns its nested record: the first conversion takes it.
    const common_json_item sole{ "k", common_json{ { "a", 1 } } };
    common_json            rec;
    rec.set(sole);
    EXPECT_EQ(rec.dump_safe(-1), R"({"k":{"a":1}})");
    // The first set moved the nested record out of the sole owner, so this second conversion finds
    // it empty and writes null.
    rec.set(sole);
    EXPECT_EQ(rec.dump_safe(-1), R"({"k":null})");

    // A second owner keeps it intact across conversions.
    const common_json_value shared(common_json{ { "a", 1 } });
    const common_json_item  item{ "k", shared };
    common_json             twice;
    twice.set(item);
    // shared keeps a second owner, so each conversion copies, and shared still dumps the original
    // afterwards.
    twice.set(item);
    EXPECT_EQ(twice.dump_safe(-1), R"({"k":{"a":1}})");
    EXPECT_EQ(common_json_value_to_json(shared).dump(), R"({"a":1})");
}

TEST(JsonRecord, DumpSafeReplacesInvalidUtf8AndKeepsValidText) {
    const common_json rec{ { "s", "caf\xC3\xA9 \xFF\xFE end" } };
    // Each of the two invalid bytes gets its own replacement sequence, while the valid two-byte
    // sequence passes through unchanged.
    EXPECT_EQ(rec.dump_safe(-1), "{\"s\":\"caf\xC3\xA9 \xEF\xBF\xBD\xEF\xBF\xBD end\"}");
    EXPECT_EQ(rec.value["s"], "caf\xC3\xA9 \xFF\xFE end");  // the record itself is unchanged
}

TEST(JsonLines, OffByDefaultAndQueuesNothing) {
    EXPECT_FALSE(common_log_get_jsonl());

    fd_capture out(1);
    fd_capture err(2);
    common_log log(8);
    // With the mode off, the record is neither queued nor printed, so both streams stay empty.
    common_log_add_json(&log, "fit_memory_breakdown", common_json{ { "a", 1 } });
    log.pause();
    EXPECT_EQ(out.finish(), "");
    EXPECT_EQ(err.finish(), "");
}

TEST(JsonLines, RecordsAndMessagesFramedOnePerLineOnStandardOutput) {
    jsonl_guard jsonl;
    EXPECT_TRUE(common_log_get_jsonl());

    common_json rows = common_json::array();
    rows.push_back({ { "dev", "CPU" }, { "total", 7u } });

    fd_capture out(1);
    fd_capture err(2);
    common_log log(8);
    common_log_add_json(&log, "fit_memory_breakdown", common_json{ { "rows", rows } });
    // A null type is written as JSON null, and an empty record as {}.
    common_log_add_json(&log, nullptr, common_json{});
    common_log_add(&log, GGML_LOG_LEVEL_WARN, "two lines\nhere\n");
    // At the starting threshold of 3 this debug entry is gated and is missing from the output
    // below.
    common_log_add(&log, GGML_LOG_LEVEL_DEBUG, "gated at threshold 3\n");
    common_log_add(&log, GGML_LOG_LEVEL_CONT, "cont");
    common_log_add(&log, GGML_LOG_LEVEL_NONE, "raw");
    log.pause();

    // Messages become "log" objects with their level named. Newlines inside the text are escaped,
    // so a two-line message still takes one output line.
    EXPECT_EQ(out.finish(),
              R"({"type":"fit_memory_breakdown","data":{"rows":[{"dev":"CPU","total":7}]}})" "\n"
              R"({"type":null,"data":{}})" "\n"
              R"({"type":"log","time":0,"level":"warn","msg":"two lines\nhere\n"})" "\n"
              R"({"type":"log","time":0,"level":"cont","msg":"cont"})" "\n"
              R"({"type":"log","time":0,"level":"none","msg":"raw"})" "\n");
    EXPECT_EQ(err.finish(), "");
}

TEST(JsonLines, RecordLineGrowsItsSlotAndIsDroppedWhilePaused) {
    jsonl_guard jsonl;
    // {"type":"t","data":{"s":"<text>"}} is 28 bytes around the text
    const std::string text(300, 'a');
    const std::string line = R"({"type":"t","data":{"s":")" + text + R"("}})";

    fd_capture out(1);
    // Slots start at 256 bytes. The first record is 28 + 300 = 328 bytes, so slot 0 grows to 329,
    // one more than the line, and keeps that size afterwards.
    common_log log(2);  // records alternate between slot 0 and slot 1
    log.add_json("t", common_json{ { "s", text.c_str() } });  // slot 0
    EXPECT_EQ(log.buffer_size(0), line.size() + 1);
    log.add_json("t", common_json{ { "s", "b" } });  // slot 1
    EXPECT_EQ(log.buffer_size(1), 256u);
    log.add_json("t", common_json{});  // slot 0 again keeps its size
    EXPECT_EQ(log.buffer_size(0), line.size() + 1);

    log.pause();  // the end marker takes slot 1
    const std::string longer(1000, 'z');
    log.add_json("t", common_json{ { "s", longer.c_str() } });  // would go to slot 0: dropped uncopied
    // The unchanged size shows the dropped record was never serialized into its slot.
    EXPECT_EQ(log.buffer_size(0), line.size() + 1);

    log.resume();
    log.add_json("t", common_json{});
    log.pause();
    // The 1000-byte record sent while paused is absent. The four lines are the three records
    // before pause and the one after resume.
    EXPECT_EQ(out.finish(), line + "\n" R"({"type":"t","data":{"s":"b"}})" "\n" R"({"type":"t","data":{}})" "\n"
                                R"({"type":"t","data":{}})" "\n");
}
