// Host memory and clock queries. Byte counts are 0 when the query fails.
#pragma once

#include <cstdint>
#include <string>

// Physical memory of the machine, in bytes.
uint64_t host_ram_total();

// Memory that is free or quickly reclaimable, in bytes.
uint64_t host_ram_free();

// Monotonic clock in nanoseconds.
int64_t monotonic_ns();

// The "<key>: <n> kB" field of /proc/meminfo text, in bytes; 0 when absent.
uint64_t meminfo_field_bytes(const std::string & meminfo, const std::string & key);
