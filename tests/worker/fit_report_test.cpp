/*
 * Tests the fit-report helpers: counting host tensor overrides in a fixed-size array that ends at
 * the first null pattern, and adding per-buffer memory rows and their sums to a fit event.
 */
#include "worker/fit_report.h"

#include <gtest/gtest.h>

using json = nlohmann::ordered_json;

TEST(FitReport, HostOverridesCountUpToTheFirstNullPattern) {
    llama_model_tensor_buft_override o[4] = {};
    EXPECT_EQ(count_host_overrides(o, 4), 0u);
    EXPECT_EQ(count_host_overrides(nullptr, 0), 0u);
    o[0].pattern = "blk\\.0\\.ffn_up";
    o[1].pattern = "blk\\.1\\.ffn_up";
    // This entry sits past the null at index 2, so it is not counted.
    o[3].pattern = "after the terminator";
    EXPECT_EQ(count_host_overrides(o, 4), 2u);
    o[2].pattern = "blk\\.2\\.ffn_up";
    EXPECT_EQ(count_host_overrides(o, 4), 4u);  // full array: no terminator needed
}

TEST(FitReport, MemoryEntriesSkipStrayBufferTypesAndSumByKind) {
    std::vector<common_memory_breakdown_row> rows(4);
    rows[0] = { 0, "GPU0", "Sim 8GB", 1ull << 63, 5, 100, 10, 1 };
    rows[1] = { 0, "GPU1", "", 8, 4, 200, 20, 2 };
    rows[2] = { 1, "Host", "", 0, 0, 1000, 0, 3 };
    // Kind 2 is neither device nor host, so this row is left out of the list and of both sums.
    rows[3] = { 2, "Stray_Buf", "", 0, 0, 7777, 7777, 7777 };

    json event;
    event["ev"] = "fit";
    add_memory_members(event, rows);

    // device_bytes sums model, context and compute over both devices: 100+10+1+200+20+2 = 333.
    // host_bytes is 1000+0+3 = 1003. The host entry carries no total or free members.
    const json expected = json::parse(R"({"ev":"fit","memory":[
        {"kind":"device","name":"GPU0","desc":"Sim 8GB","model":100,"context":10,"compute":1,"total":-9223372036854775808,"free":5},
        {"kind":"device","name":"GPU1","desc":"","model":200,"context":20,"compute":2,"total":8,"free":4},
        {"kind":"host","name":"Host","desc":"","model":1000,"context":0,"compute":3}],
        "device_bytes":333,"host_bytes":1003})");
    EXPECT_EQ(event.dump(), expected.dump());
}
