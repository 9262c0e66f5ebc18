// The fit report: fits the model to the devices, measures what the fitted
// parameters will use, and reports both in one "fit" event.
#pragma once

#include "common/fit/breakdown.h"
#include "worker/startup.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <vector>

// Entries at the start of the override array whose pattern is set.
size_t count_host_overrides(const llama_model_tensor_buft_override * overrides, size_t n_overrides);

// Adds "memory", "device_bytes" and "host_bytes" for the device and host rows.
void add_memory_members(nlohmann::ordered_json & event, const std::vector<common_memory_breakdown_row> & rows);

// Runs the fitting (unless CPU-only), writes the fit event and returns the
// exit code when the process ends here: 3 when the fitting failed, 0 after
// the event under --measure. Rewrites the parameters and arrays in place.
std::optional<int> run_fit_report(const worker_options & opts, worker_params & params, worker_arrays & arrays);
