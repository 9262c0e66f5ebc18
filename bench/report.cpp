/*
 * Writes each figure as one JSON line the moment it is added, and keeps it for the closing aligned
 * table and for all_met.
 */
#include "report.h"

namespace {

const char * state_text(target_state s) {
    switch (s) {
        case target_state::met:    return "met";
        case target_state::missed: return "MISSED";
        case target_state::none:   break;
    }
    // target_state::none falls through to "-", so figures without a goal show a dash.
    return "-";
}

nlohmann::ordered_json to_json(const figure & f) {
    nlohmann::ordered_json j;
    j["bench"]  = f.name;
    j["model"]  = f.model;
    j["median"] = f.value.median;
    j["min"]    = f.value.min;
    j["max"]    = f.value.max;
    j["n"]      = f.value.n;
    j["unit"]   = f.unit;
    // "target" and "met" appear only for figures that have a goal text.
    if (!f.target.empty()) {
        j["target"] = f.target;
        j["met"]    = f.state == target_state::met;
    }
    if (!f.detail.empty()) {
        j["detail"] = f.detail;
    }
    return j;
}

}  // namespace

target_state check(bool met) {
    return met ? target_state::met : target_state::missed;
}

void bench_report::add(figure f) {
    // Flushing after every line means a run killed later still leaves its earlier lines on disk.
    std::fprintf(out_, "%s\n", to_json(f).dump().c_str());
    std::fflush(out_);
    figures_.push_back(std::move(f));
}

void bench_report::print_table() const {
    std::fprintf(out_, "\n%-24s %-6s %12s %25s %-8s %-24s %s\n", "figure", "model", "median", "spread (min..max)",
                 "unit", "target", "");
    for (const auto & f : figures_) {
        char spread[64];
        // The spread is printed with %.4g, so for example min 0.98 and max 1.02 appear as
        // "0.98..1.02".
        std::snprintf(spread, sizeof(spread), "%.4g..%.4g", f.value.min, f.value.max);
        std::fprintf(out_, "%-24s %-6s %12.4g %25s %-8s %-24s %s\n", f.name.c_str(), f.model.c_str(),
                     f.value.median, spread, f.unit.c_str(), f.target.c_str(), state_text(f.state));
    }
    std::fflush(out_);
}

bool bench_report::all_met() const {
    for (const auto & f : figures_) {
        // Only missed fails; figures with no target pass, so a report without targets returns
        // true.
        if (f.state == target_state::missed) {
            return false;
        }
    }
    return true;
}
