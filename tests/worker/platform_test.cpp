/*
 * Tests meminfo_field_bytes on meminfo-format text, where kB values come back in bytes and missing
 * or malformed fields give 0. Also checks that host_ram_free and host_ram_total agree on the
 * running machine.
 */
#include "worker/platform.h"

#include <gtest/gtest.h>

TEST(Meminfo, FieldsInBytesAndZeroWhenAbsent) {
    const std::string text =
        "MemTotal:       16318496 kB\n"
        "MemFree:         1000000 kB\n"
        "MemAvailable:    8000000 kB\n"
        "Broken:\n";
    EXPECT_EQ(meminfo_field_bytes(text, "MemTotal"), 16318496ull * 1024);
    EXPECT_EQ(meminfo_field_bytes(text, "MemAvailable"), 8000000ull * 1024);
    EXPECT_EQ(meminfo_field_bytes(text, "Mem"), 0u);  // a prefix is not a field
    // A field with no number after the colon reads as 0, the same as an absent field.
    EXPECT_EQ(meminfo_field_bytes(text, "Broken"), 0u);
    EXPECT_EQ(meminfo_field_bytes("", "MemTotal"), 0u);
}

TEST(HostRam, FreeIsPositiveAndAtMostTotal) {
    const uint64_t total = host_ram_total();
    const uint64_t avail = host_ram_free();
    EXPECT_GT(total, 0u);
    EXPECT_GT(avail, 0u);
    EXPECT_LE(avail, total);
}
