/*
 * Fits the model's parameters to the devices unless the run is CPU-only, measures the memory the
 * fitted parameters will take, and writes both in one "fit" event. run_fit_report runs the steps
 * in order. The fitting rewrites params and arrays in place, and the measurement then reads those
 * rewritten parameters. The event gathers the fit result, the measurement and the host memory
 * queries. A fitting error writes an unbound error event and returns exit code 3 instead of
 * writing the event.
 */
#include "worker/fit_report.h"

#include "common/fit/fit.h"
#include "common/log.h"
#include "worker/events.h"
#include "worker/platform.h"

using json = nlohmann::ordered_json;

size_t count_host_overrides(const llama_model_tensor_buft_override * overrides, size_t n_overrides) {
    size_t n = 0;
    // Counting stops at the first null pattern even when n_overrides is larger. For example,
    // patterns {a, b, null} with n_overrides 5 give 2.
    while (n < n_overrides && overrides[n].pattern != nullptr) {
        ++n;
    }
    return n;
}

void add_memory_members(json & event, const std::vector<common_memory_breakdown_row> & rows) {
    json     memory       = json::array();
    uint64_t device_bytes = 0;
    uint64_t host_bytes   = 0;
    for (const auto & row : rows) {
        if (row.kind != 0 && row.kind != 1) {
            continue;  // a buffer type of neither the host nor a model device counts nowhere
        }
        json entry;
        entry["kind"]    = row.kind == 0 ? "device" : "host";
        entry["name"]    = row.name;
        entry["desc"]    = row.description;
        entry["model"]   = row.model;
        entry["context"] = row.context;
        entry["compute"] = row.compute;
        // used is the sum of the row's three buffers. Only device rows also carry the device's
        // total and free, cast to signed for the JSON.
        const uint64_t used = row.model + row.context + row.compute;
        if (row.kind == 0) {
            entry["total"] = static_cast<int64_t>(row.total);
            entry["free"]  = static_cast<int64_t>(row.free);
            device_bytes += used;
        } else {
            host_bytes += used;
        }
        memory.push_back(std::move(entry));
    }
    event["memory"]       = std::move(memory);
    event["device_bytes"] = device_bytes;
    event["host_bytes"]   = host_bytes;
}

// 0 fitted, 1 cannot fit, 2 error; CPU-only runs take 0 without fitting.
static int fit_params(const worker_options & opts, worker_params & params, worker_arrays & arrays) {
    if (opts.cpu_only) {
        return 0;
    }
    // common_fit_params writes through these pointers, which is how the fitting rewrites params
    // and the arrays in place for the measurement and the load that follow.
    return common_fit_params(opts.model_path.c_str(), &params.model, &params.context, arrays.tensor_split.get(),
                             arrays.overrides.get(), arrays.margins.get(), static_cast<uint32_t>(opts.n_ctx),
                             nullptr, GGML_LOG_LEVEL_ERROR);
}

// The measurement's members, or "measure_error" when it fails; nothing partial is added.
static void add_measurement(json & event, const worker_options & opts, const worker_params & params) {
    try {
        const auto rows = common_fit_measure(opts.model_path.c_str(), params.model, params.context, nullptr,
                                             nullptr, GGML_LOG_LEVEL_ERROR);
        // The members are built in a separate object and moved over only after the measurement
        // returned, so an exception leaves the event with no memory members.
        json measured = json::object();
        add_memory_members(measured, rows);
        for (auto & member : measured.items()) {
            event[member.key()] = std::move(member.value());
        }
    } catch (const std::exception & e) {
        event["measure_error"] = e.what();
    }
}

std::optional<int> run_fit_report(const worker_options & opts, worker_params & params, worker_arrays & arrays) {
    const int64_t fit_start_ns = monotonic_ns();
    const int     result       = fit_params(opts, params, arrays);
    if (result == 2) {
        write_unbound_error_event("model_file", "llama.cpp could not read the model file");
        common_log_main_drain();  // the fitting's error line is the host's only hint why
        return 3;
    }

    json event;
    event["ev"]             = "fit";
    // Result 1 still produces the full event, marked "does_not_fit"; only result 2 ends before it.
    event["status"]         = result == 0 ? "fits" : "does_not_fit";
    event["n_ctx"]          = opts.n_ctx;  // as given, whatever the fitting chose
    event["n_gpu_layers"]   = params.model.n_gpu_layers;
    event["cpu_only"]       = opts.cpu_only;
    // Both are 0 when the platform query fails.
    event["ram_total"]      = host_ram_total();
    event["ram_free"]       = host_ram_free();
    event["host_overrides"] = count_host_overrides(arrays.overrides.get(), arrays.n_overrides);
    add_measurement(event, opts, params);
    // Integer division truncates to whole milliseconds, and the span includes the measurement as
    // well as the fitting.
    event["fit_ms"] = (monotonic_ns() - fit_start_ns) / 1000000;
    write_event(event);

    if (opts.measure) {
        common_log_main_drain();  // a fitting or measurement warning would be lost otherwise
        return 0;
    }
    // nullopt lets main go on to start the reader thread and load the model.
    return std::nullopt;
}
