/*
 * Adds the memory of an optional extra model to a main-model measurement, so that the fit leaves
 * room for both. The extra model is measured at the run's current context size. Its figures are
 * remapped onto the main model's device order, with the host record at the end, and cached until
 * the context size changes. A failed measurement caches zeros, so it is neither retried nor
 * counted at that size. With ignore_weights, the extra model's weights are left out.
 */
#include "common/fit/fit-core.h"

#include <stdexcept>

namespace {

void add_counts(common_device_memory_data & dst, const common_device_memory_data & src) {
    dst.model   += src.model;
    dst.context += src.context;
    dst.compute += src.compute;
}

// Maps the extra model's records onto the main device list; a device the main
// model does not use is left out, and total/free stay 0.
std::vector<common_device_memory_data> map_onto_main_devices(
        const std::vector<ggml_backend_dev_t>        & main_devs,
        const std::vector<ggml_backend_dev_t>        & extra_devs,
        const std::vector<common_device_memory_data> & extra_dmds) {
    const size_t m = main_devs.size();
    // Holds m device slots plus a trailing slot filled from the last extra record. This assumes
    // extra_dmds is not empty.
    std::vector<common_device_memory_data> cached(m + 1);
    add_counts(cached[m], extra_dmds.back());
    for (size_t k = 0; k < extra_devs.size(); k++) {
        for (size_t j = 0; j < m; j++) {
            // The break credits each extra device to at most one main slot.
            if (main_devs[j] == extra_devs[k]) {
                add_counts(cached[j], extra_dmds[k]);
                break;
            }
        }
    }
    return cached;
}

} // namespace

void add_extra_model_memory(fit_run & run, std::vector<common_device_memory_data> & dmds) {
    if (run.extra == nullptr) {
        return;
    }
    extra_model_cache & cache = run.extra_cache;
    const uint32_t      n_ctx = run.cparams->n_ctx;

    // After a failure cache.mem is filled with zeros rather than left empty, so only a change of
    // context size triggers a new attempt.
    if (cache.mem.empty() || cache.n_ctx != n_ctx) {
        const common_fit_extra_model & extra = *run.extra;
        // The extra model is measured at the same context size as the main model.
        extra.cparams->n_ctx = n_ctx;
        FIT_LOG_INFO("%s: getting device memory data for the extra model at a context size of %u:\n",
            "operator()", n_ctx);

        std::vector<ggml_backend_dev_t>        extra_devs;
        std::vector<common_device_memory_data> extra_dmds;
        uint32_t n_layer = 0, n_ctx_train = 0, n_expert = 0; // not needed for the extra model
        try {
            extra_dmds = run.measure(extra.path_model, *extra.mparams, *extra.cparams,
                extra_devs, n_layer, n_ctx_train, n_expert, run.log_level);
        } catch (const std::runtime_error & e) {
            FIT_LOG_WARN("%s: failed to measure the memory of the extra model, fitting without it: %s\n",
                "operator()", e.what());
            // remember the failure for this context size: no retry, nothing added
            cache.mem.assign(run.devs.size() + 1, common_device_memory_data{});
            cache.n_ctx = n_ctx;
            return;
        }

        std::vector<common_device_memory_data> cached = map_onto_main_devices(run.devs, extra_devs, extra_dmds);
        if (extra.ignore_weights) {
            for (common_device_memory_data & dmd : cached) {
                dmd.model = 0;
            }
        }
        cache.mem   = std::move(cached);
        cache.n_ctx = n_ctx;
    }

    // The loop stops at the shorter vector, so a size mismatch adds only the overlapping entries.
    for (size_t k = 0; k < dmds.size() && k < cache.mem.size(); k++) {
        add_counts(dmds[k], cache.mem[k]);
    }
}
