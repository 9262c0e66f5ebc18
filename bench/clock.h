// One monotonic clock for every timing of the benchmark.
#pragma once

#include <chrono>

inline double now_ms() {
    using namespace std::chrono;
    return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}
