// Figures of a benchmark run: one JSON line each as it is taken, and a table at the end.
#pragma once

#include "stats.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <string>
#include <vector>

enum class target_state { none, met, missed };

struct figure {
    std::string            name;    // what was measured, e.g. "gen_tps_ratio"
    std::string            model;   // which model it was measured on
    sample_summary         value;
    std::string            unit;
    std::string            target;  // the goal as text; empty when there is none
    target_state           state = target_state::none;
    nlohmann::ordered_json detail = nlohmann::ordered_json::object();  // the figures it was made from
};

class bench_report {
public:
    explicit bench_report(FILE * out) : out_(out) {}

    // Prints the figure's JSON line at once, so an interrupted run keeps what it measured.
    void add(figure f);
    void print_table() const;
    bool all_met() const;

private:
    FILE *              out_;
    std::vector<figure> figures_;
};

target_state check(bool met);
