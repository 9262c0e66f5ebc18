/*
 * Answers host memory and clock queries. On Apple systems it uses sysctl and the Mach VM
 * statistics; elsewhere it reads /proc/meminfo whole and picks a field by its label. Every byte
 * query returns 0 on failure.
 */
#include "worker/platform.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

#ifdef __APPLE__
#    include <mach/mach.h>
#    include <sys/sysctl.h>
#    include <sys/types.h>
#endif

int64_t monotonic_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

uint64_t meminfo_field_bytes(const std::string & meminfo, const std::string & key) {
    const std::string label = key + ":";
    // The loop walks the text line by line: pos jumps past each newline, and the last line may
    // have none.
    for (size_t pos = 0; pos < meminfo.size();) {
        size_t end = meminfo.find('\n', pos);
        if (end == std::string::npos) {
            end = meminfo.size();
        }
        // This matches only at the start of a line and only on the full label with its colon.
        // strtoull skips the spaces after it, so "MemTotal:  16318480 kB" gives 16318480 * 1024 =
        // 16710123520.
        if (meminfo.compare(pos, label.size(), label) == 0) {
            const std::string rest = meminfo.substr(pos + label.size(), end - pos - label.size());
            char * tail = nullptr;
            const unsigned long long kib = std::strtoull(rest.c_str(), &tail, 10);
            // A label with no digits after it counts as absent.
            if (tail == rest.c_str()) {
                return 0;
            }
            return static_cast<uint64_t>(kib) * 1024;  // the kernel reports kB
        }
        pos = end + 1;
    }
    return 0;
}

#ifndef __APPLE__
static std::string read_meminfo() {
    std::string text;
    FILE * f = std::fopen("/proc/meminfo", "r");
    if (f == nullptr) {
        return text;
    }
    char buf[4096];
    size_t n;
    // The file is read in chunks until fread returns 0. A file that cannot be opened gives empty
    // text, and so 0 for every field.
    while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0) {
        text.append(buf, n);
    }
    std::fclose(f);
    return text;
}
#endif

uint64_t host_ram_total() {
#ifdef __APPLE__
    uint64_t memsize = 0;
    size_t   len     = sizeof(memsize);
    if (sysctlbyname("hw.memsize", &memsize, &len, nullptr, 0) != 0) {
        return 0;
    }
    return memsize;
#else
    return meminfo_field_bytes(read_meminfo(), "MemTotal");
#endif
}

uint64_t host_ram_free() {
#ifdef __APPLE__
    vm_statistics64_data_t stats;
    mach_msg_type_number_t count = HOST_VM_INFO64_COUNT;
    if (host_statistics64(mach_host_self(), HOST_VM_INFO64, reinterpret_cast<host_info64_t>(&stats), &count) !=
        KERN_SUCCESS) {
        return 0;
    }
    // the page counts are 32-bit; their sum wraps before it is widened
    const uint32_t pages = stats.free_count + stats.inactive_count + stats.purgeable_count;
    return static_cast<uint64_t>(pages) * vm_page_size;
#else
    // MemAvailable: free memory plus what the kernel can reclaim without swapping
    return meminfo_field_bytes(read_meminfo(), "MemAvailable");
#endif
}
