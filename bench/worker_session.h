// A model-worker process started on one model and brought to "ready".
#pragma once

#include "bench_config.h"
#include "bench_models.h"
#include "worker_process.h"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

class worker_session {
public:
    // --ctx and --threads from the configuration, then extra_args (e.g. --cpu-only).
    worker_session(const bench_config & cfg, const bench_model & model, const std::vector<std::string> & extra_args,
                   const env_list & env = {});

    worker_process &               proc() { return proc_; }
    const nlohmann::ordered_json & fit() const { return fit_; }
    const nlohmann::ordered_json & ready() const { return ready_; }
    double                         spawn_to_ready_ms() const { return spawn_to_ready_ms_; }
    int                            next_id() { return next_id_++; }

    // Sends "quit" and waits for the exit code.
    int quit();

private:
    double                 t_spawn_;
    worker_process         proc_;
    nlohmann::ordered_json fit_;
    nlohmann::ordered_json ready_;
    double                 spawn_to_ready_ms_ = 0;
    int                    next_id_           = 1;
};

std::vector<std::string> worker_args(const bench_config & cfg, const bench_model & model,
                                     const std::vector<std::string> & extra_args);
