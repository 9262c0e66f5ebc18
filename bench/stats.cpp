/*
 * Reduces repeated measurements to median, min, max and count, and pairs runs into ratios.
 */
#include "stats.h"

#include <algorithm>

// Takes the values by copy, so sorting leaves the caller's order intact; an empty input gives
// zeros with n 0.
sample_summary summarize(std::vector<double> values) {
    sample_summary s;
    s.n = (int) values.size();
    if (values.empty()) {
        return s;
    }
    std::sort(values.begin(), values.end());
    const size_t mid = values.size() / 2;
    // Even counts average the middle two: {3,1,2,4} sorts to 1,2,3,4, giving (2+3)/2 = 2.5.
    s.median = values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
    s.min    = values.front();
    s.max    = values.back();
    return s;
}

std::vector<double> pair_ratios(const std::vector<double> & a, const std::vector<double> & b) {
    std::vector<double> r;
    // Stops at the shorter vector.
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
        if (b[i] != 0) {
            r.push_back(a[i] / b[i]);
        }
    }
    return r;
}
