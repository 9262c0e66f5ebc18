// Medians and spreads of repeated measurements.
#pragma once

#include <vector>

struct sample_summary {
    double median = 0;
    double min    = 0;
    double max    = 0;
    int    n      = 0;
};

sample_summary summarize(std::vector<double> values);

// Per-pair ratios a[i] / b[i] of runs taken side by side; pairs with b 0 are skipped.
std::vector<double> pair_ratios(const std::vector<double> & a, const std::vector<double> & b);
