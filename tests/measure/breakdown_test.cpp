// Attribution of breakdown entries to rows and records, vendor stripping, the
// table's exact text and its gates, using hand-made devices and buffer types.

#include "common/fit/breakdown.h"
#include "common/fit/measure.h"
#include "common/json-record.h"

#include "fake_backend.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

// Bytes in one MiB; the table rows below are built from it, plus a few odd bytes to show how
// printing rounds.
constexpr uint64_t MiB = 1048576;

// Builds one breakdown entry holding the three byte counts that attribution sums: weights, context
// and compute.
llama_memory_breakdown_data counts(size_t model, size_t context, size_t compute) {
    llama_memory_breakdown_data mb;
    mb.model   = model;
    mb.context = context;
    mb.compute = compute;
    return mb;
}

// Two model devices, one device the model does not use, the CPU device, and every
// kind of buffer type.
struct MixedPlacement : ::testing::Test {
    // Each device answers get_memory with these fixed free and total figures, which device rows
    // and records copy unchanged.
    fake_device gpu0{ "GPU0", "NVIDIA GeForce RTX 4090", 100, 1000 };
    fake_device gpu1{ "GPU1", "AMD Instinct MI300", 200, 2000 };
    fake_device other{ "GPU2", "spare", 300, 3000 };
    // A CPU-type device that is not in the model's device list; it exists so that cpu_repack has a
    // CPU device behind it.
    fake_device cpu_dev{ "CPU", "cpu", 5000, 9000, GGML_BACKEND_DEVICE_TYPE_CPU };

    // GPU0 owns three buffer types: two that are not host and so add into its row, and one pinned
    // host type that goes to the host row instead.
    fake_buft gpu0_main{ "GPU0", false, gpu0.handle() };
    fake_buft gpu0_extra{ "GPU0_Split", false, gpu0.handle() };
    fake_buft gpu0_pinned{ "GPU0_Host", true, gpu0.handle() };
    fake_buft gpu1_main{ "GPU1", false, gpu1.handle() };
    fake_buft cpu{ "CPU", true, nullptr };
    fake_buft other_main{ "GPU2", false, other.handle() };
    // Neither host nor attached to any device, so nothing can claim it and it must surface as a
    // stray row.
    fake_buft nowhere{ "Stray", false, nullptr };
    fake_buft cpu_repack{ "CPU_REPACK", false, cpu_dev.handle() };  // repacked weights: not "host", yet RAM

    // Only gpu0 and gpu1 are model devices; the spare device is left out, so its buffer type has
    // to become a stray.
    std::vector<ggml_backend_dev_t> devices{ gpu0.handle(), gpu1.handle() };
    // The counts differ in scale from entry to entry, so each sum checked below shows which
    // entries it took, e.g. 11 = 1 + 10 for GPU0's two non-host types.
    llama_memory_breakdown          breakdown{
        { gpu0_main.handle(), counts(1, 2, 3) },       { gpu0_extra.handle(), counts(10, 20, 30) },
        { gpu0_pinned.handle(), counts(100, 0, 0) },   { gpu1_main.handle(), counts(4, 5, 6) },
        { cpu.handle(), counts(1000, 2000, 3000) },    { other_main.handle(), counts(7, 8, 9) },
        { nowhere.handle(), counts(11, 0, 0) },        { cpu_repack.handle(), counts(10000, 0, 40000) },
    };
};

void expect_counts(const common_memory_breakdown_row & row, uint64_t model, uint64_t context, uint64_t compute) {
    EXPECT_EQ(row.model, model) << row.name;
    EXPECT_EQ(row.context, context) << row.name;
    EXPECT_EQ(row.compute, compute) << row.name;
}

}  // namespace

TEST_F(MixedPlacement, RowsAttributeEveryEntryOnce) {
    const auto rows = common_memory_breakdown_rows_from(devices, breakdown);
    ASSERT_EQ(rows.size(), 5u);  // 2 devices, host, 2 stray buffer types

    // Kinds as the rows use them: 0 for a model device, 1 for the host, 2 for a stray buffer type.
    EXPECT_EQ(rows[0].kind, 0);
    EXPECT_EQ(rows[0].name, "GPU0");
    EXPECT_EQ(rows[0].description, "RTX 4090");
    EXPECT_EQ(rows[0].free, 100u);
    EXPECT_EQ(rows[0].total, 1000u);
    expect_counts(rows[0], 11, 22, 33);  // both non-host types of GPU0, not its pinned host type

    EXPECT_EQ(rows[1].description, "MI300");
    expect_counts(rows[1], 4, 5, 6);

    EXPECT_EQ(rows[2].kind, 1);
    EXPECT_EQ(rows[2].name, "Host");
    // The host row carries no memory figures; its counts trace as model 1000 + 100 + 10000 =
    // 11100, context 2000 and compute 3000 + 40000 = 43000.
    EXPECT_EQ(rows[2].total, 0u);
    expect_counts(rows[2], 11100, 2000, 43000);  // CPU, GPU0's pinned type and the CPU's repacked weights

    // strays follow the breakdown's handle order and keep their own counts
    const bool other_first = other_main.handle() < nowhere.handle();
    // Which stray comes first depends on how the two handle addresses compare, so the index is
    // chosen at run time.
    const auto & r_other   = rows[other_first ? 3 : 4];
    const auto & r_nowhere = rows[other_first ? 4 : 3];
    EXPECT_EQ(r_other.kind, 2);
    EXPECT_EQ(r_other.name, "GPU2");
    EXPECT_EQ(r_other.description, "");
    EXPECT_EQ(r_other.free, 0u);
    EXPECT_EQ(r_other.total, 0u);
    expect_counts(r_other, 7, 8, 9);
    EXPECT_EQ(r_nowhere.name, "Stray");
    expect_counts(r_nowhere, 11, 0, 0);
}

TEST_F(MixedPlacement, DeviceRecordsDropStrayEntries) {
    // Passed separately as the host device, it supplies the host record's free 5000 and total
    // 9000, which the rows leave at zero.
    fake_device host{ "CPU", "cpu", 5000, 9000, GGML_BACKEND_DEVICE_TYPE_CPU };
    const auto records = common_device_memory_from(devices, breakdown, host.handle());
    // One record per model device and one for the host; the GPU2 and Stray entries have no record
    // to go to.
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].model, 11u);
    EXPECT_EQ(records[0].context, 22u);
    EXPECT_EQ(records[0].compute, 33u);
    EXPECT_EQ(records[0].free, 100u);
    EXPECT_EQ(records[0].total, 1000u);
    EXPECT_EQ(records[1].model, 4u);
    EXPECT_EQ(records[2].model, 11100u);  // the pinned host type counts for the host only
    EXPECT_EQ(records[2].compute, 43000u);
    EXPECT_EQ(records[2].free, 5000u);
    EXPECT_EQ(records[2].total, 9000u);
}

TEST_F(MixedPlacement, NoModelDeviceLeavesOnlyHostAndStrays) {
    // With an empty device list, even GPU0's and GPU1's entries have no device row to join.
    const auto rows = common_memory_breakdown_rows_from({}, breakdown);
    ASSERT_EQ(rows.size(), 6u);  // host, then every entry of no CPU and no host type on its own
    EXPECT_EQ(rows[0].kind, 1);
    expect_counts(rows[0], 11100, 2000, 43000);
    // The five strays are gpu0_main, gpu0_extra, gpu1_main, other_main and nowhere; gpu0_pinned,
    // cpu and cpu_repack go to the host.
    for (size_t i = 1; i < rows.size(); i++) {
        EXPECT_EQ(rows[i].kind, 2);
    }

    fake_device host{ "CPU", "cpu", 5, 9, GGML_BACKEND_DEVICE_TYPE_CPU };
    const auto records = common_device_memory_from({}, breakdown, host.handle());
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].model, 11100u);
}

TEST_F(MixedPlacement, RepeatedDeviceCollectsOnlyOnce) {
    const auto rows = common_memory_breakdown_rows_from({ gpu0.handle(), gpu1.handle(), gpu0.handle() }, breakdown);
    // Three device rows, the host and two strays: 3 + 1 + 2 = 6.
    ASSERT_EQ(rows.size(), 6u);
    expect_counts(rows[0], 11, 22, 33);
    EXPECT_EQ(rows[2].name, "GPU0");
    EXPECT_EQ(rows[2].total, 1000u);
    // The second GPU0 row still reports the device's free and total but none of its counts, so
    // nothing is counted twice.
    expect_counts(rows[2], 0, 0, 0);
}

TEST(BreakdownRows, EmptyBreakdownStillReportsDevices) {
    // An empty description and a zero total are kept as the device reports them.
    fake_device gpu{ "GPU0", "", 7, 0 };
    const auto rows = common_memory_breakdown_rows_from({ gpu.handle() }, {});
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].free, 7u);
    EXPECT_EQ(rows[0].total, 0u);
    expect_counts(rows[0], 0, 0, 0);
    EXPECT_EQ(rows[1].kind, 1);
    expect_counts(rows[1], 0, 0, 0);
}

TEST(BreakdownRows, StripsVendorPrefixesOnceInOrder) {
    // Leading prefixes are stripped case-sensitively, each at most once, in a fixed order that
    // tries NVIDIA before GeForce; each needs its trailing space.
    const std::pair<const char *, const char *> cases[] = {
        { "NVIDIA GeForce RTX 4090", "RTX 4090" },
        { "AMD Instinct MI300X", "MI300X" },
        { "AMD Radeon Instinct X", "X" },
        { "GeForce NVIDIA X", "NVIDIA X" },
        { "NVIDIA NVIDIA X", "NVIDIA X" },
        { "Tesla V100", "V100" },
        { "AMD ", "" },
        { "AMD", "AMD" },
        { "nvidia X", "nvidia X" },
        { "Intel NVIDIA X", "Intel NVIDIA X" },
    };
    for (const auto & c : cases) {
        EXPECT_EQ(common_memory_breakdown_strip_vendor(c.first), c.second) << c.first;
    }
}

namespace {

common_memory_breakdown_row row(int32_t kind, const char * name, const char * description, uint64_t total,
                                uint64_t free, uint64_t model, uint64_t context, uint64_t compute) {
    common_memory_breakdown_row r;
    r.kind        = kind;
    r.name        = name;
    r.description = description;
    r.total       = total;
    r.free        = free;
    r.model       = model;
    r.context     = context;
    r.compute     = compute;
    return r;
}

// A big device, one whose free plus self exceeds its total, one that is short by a
// single byte (prints 0, not -0), the host and a stray buffer type.
const std::vector<common_memory_breakdown_row> table_rows = {
    row(0, "CUDA0", "RTX 4090", 24564 * MiB, 1200 * MiB, 20000 * MiB + 123, 2048 * MiB, 512 * MiB),
    row(0, "SimGPU1", "", 1024 * MiB, 1000 * MiB, 30 * MiB, 0, 0),
    row(0, "Dev2", "X", 100 * MiB, 100 * MiB, 1, 0, 0),
    row(1, "Host", "", 0, 0, 300 * MiB, 12 * MiB, 1 * MiB + 5),
    row(2, "CPU_REPACK", "", 0, 0, 64 * MiB, 0, 0),
};

// CUDA0's unaccounted is 804 MiB less 123 bytes and prints as 803: MiB figures truncate toward
// zero, so Dev2's -1 byte prints as 0 and 1 MiB + 5 as 1.
const char * const golden_table =
    "common_memory_breakdown_print: | memory breakdown [MiB] | total   free     self   model   context   compute    unaccounted |\n"
    "common_memory_breakdown_print: |   - CUDA0 (RTX 4090)   | 24564 = 1200 + (22560 = 20000 +    2048 +     512) +         803 |\n"
    "common_memory_breakdown_print: |   - SimGPU1 ()         |  1024 = 1000 + (   30 =    30 +       0 +       0) +          -6 |\n"
    "common_memory_breakdown_print: |   - Dev2 (X)           |   100 =  100 + (    0 =     0 +       0 +       0) +           0 |\n"
    "common_memory_breakdown_print: |   - Host               |                   313 =   300 +      12 +       1                |\n"
    "common_memory_breakdown_print: |   - CPU_REPACK         |                    64 =    64 +       0 +       0                |\n";

}  // namespace

TEST(BreakdownTable, GoldenTextFromThreshold4) {
    for (int thold : { 4, 5 }) {
        verbosity_guard v(thold);
        log_capture     cap;
        common_memory_breakdown_log(table_rows);
        EXPECT_EQ(cap.finish(), golden_table) << "threshold " << thold;
    }
}

TEST(BreakdownTable, SilentBelowThreshold4) {
    for (int thold : { 3, 2, 0 }) {
        verbosity_guard v(thold);
        log_capture     err;
        // A second capture on stdout, so output sent there instead of stderr would also be caught.
        log_capture     out(stdout);
        common_memory_breakdown_log(table_rows);
        EXPECT_EQ(out.finish(), "") << "threshold " << thold;
        EXPECT_EQ(err.finish(), "") << "threshold " << thold;
    }
}

TEST(BreakdownTable, EmptyCellsPadToHeaderWidths) {
    // Cell 0 of each table line is the printf format; cells 1 to 8 are name, total, free, self,
    // model, context, compute and unaccounted, blanks padded to header widths.
    const auto table = common_memory_breakdown_table({ row(1, "Host", "", 0, 0, 0, 0, 0) });
    ASSERT_EQ(table.size(), 2u);
    EXPECT_EQ(table[1][1], "  - Host              ");  // 22, the header's width
    // Five and four spaces, the widths of "total" and "free" in the header; cell 8 gets eleven for
    // "unaccounted".
    EXPECT_EQ(table[1][2], "     ");
    EXPECT_EQ(table[1][3], "    ");
    EXPECT_EQ(table[1][8], std::string(11, ' '));
}

TEST(BreakdownTable, JsonRecordInJsonLinesMode) {
    verbosity_guard v(0);  // the record ignores the threshold
    // The JSON-lines switch is a global flag, so it is cleared again right after the capture,
    // before later tests log.
    common_log_jsonl = true;
    log_capture out(stdout);
    common_memory_breakdown_log({ table_rows[1], table_rows[3], table_rows[4] });
    const std::string text = out.finish();
    common_log_jsonl = false;

    // Parsing the whole captured text as one JSON value shows the record was the only thing
    // written.
    const auto line = nlohmann::ordered_json::parse(text);
    EXPECT_EQ(line["type"], "fit_memory_breakdown");
    // Host and buffer-type rows carry no description, total, free or unaccounted; figures are
    // whole MiB, so 1 MiB + 5 bytes of compute appears as 1.
    const auto expected = nlohmann::ordered_json::parse(R"({"unit":"MiB","rows":[
        {"kind":"device","name":"SimGPU1","description":"","total":1024,"free":1000,"self":30,
         "model":30,"context":0,"compute":0,"unaccounted":-6},
        {"kind":"host","name":"Host","self":313,"model":300,"context":12,"compute":1},
        {"kind":"buffer_type","name":"CPU_REPACK","self":64,"model":64,"context":0,"compute":0}]})");
    EXPECT_EQ(line["data"].dump(), expected.dump());  // member order matters too
}

// A device that reports 0 free and 0 total: a GPU stays unusable and is warned
// about, anything else borrows the host's figures; partial reports are kept.
TEST(DeviceMemory, DevicesThatReportNoMemory) {
    // Its 5000 free and 9000 total are what a non-GPU device borrows when it reports nothing.
    fake_device host{ "CPU", "cpu", 5000, 9000, GGML_BACKEND_DEVICE_TYPE_CPU };
    struct test_case {
        enum ggml_backend_dev_type type;
        size_t                     free, total;
        uint64_t                   want_free, want_total;
        bool                       warns;
    };
    const test_case cases[] = {
        { GGML_BACKEND_DEVICE_TYPE_GPU, 0, 0, 0, 0, true },
        { GGML_BACKEND_DEVICE_TYPE_IGPU, 0, 0, 0, 0, true },
        { GGML_BACKEND_DEVICE_TYPE_ACCEL, 0, 0, 5000, 9000, false },
        { GGML_BACKEND_DEVICE_TYPE_GPU, 5, 0, 5, 0, false },
        { GGML_BACKEND_DEVICE_TYPE_GPU, 0, 7, 0, 7, false },
    };
    for (const auto & c : cases) {
        fake_device dev{ "Silent0", "", c.free, c.total, c.type };
        for (int thold : { 2, 1 }) {
            verbosity_guard v(thold);
            log_capture     cap;
            const auto      records = common_device_memory_from({ dev.handle() }, {}, host.handle());
            ASSERT_EQ(records.size(), 2u);
            EXPECT_EQ(records[0].free, c.want_free);
            EXPECT_EQ(records[0].total, c.want_total);
            const bool        warned = c.warns && thold >= 2;
            const std::string want   = warned ?
                "common_get_device_memory_data_impl: device Silent0 did not report memory; --fit will not use it\n" : "";
            EXPECT_EQ(cap.finish(), want) << "type " << c.type << " threshold " << thold;
        }
    }
}

TEST(DeviceMemory, NoCpuDeviceFails) {
    fake_device gpu{ "GPU0", "", 1, 1 };
    try {
        // A null host device means no CPU backend, and the call throws rather than returning
        // records.
        common_device_memory_from({ gpu.handle() }, {}, nullptr);
        FAIL() << "no exception";
    } catch (const std::runtime_error & e) {
        EXPECT_STREQ(e.what(), "no CPU backend found");
    }
}
