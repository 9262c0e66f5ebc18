/*
 * Decides how many layers each device holds, filling devices from the last to the first. The count
 * includes one output layer on top of run.n_layer. Each device is first offered every layer that
 * later devices have not taken. If the measured memory exceeds that device's target, the count is
 * narrowed between a count that fits and one that does not, using interpolated steps and measuring
 * each candidate. Anything not placed on devices overflows to the CPU buffer type. When the model
 * has experts, n_part is raised along with n_layer, but the output layer, which has no experts,
 * does not count toward it.
 */
#include "common/fit/placement.h"

#include <algorithm>

static const char * const FN = "common_params_fit_impl";

namespace {

void log_device_summary(const fit_run & run, size_t j, const layer_placement & lp, int64_t mem) {
    FIT_LOG_INFO("%s:   - %s: %2u layers, %6lld MiB used, %6lld MiB free\n",
        FN, run.device_names[j].c_str(), lp.n_layer, fit_mib(mem),
        fit_mib(int64_t(run.dmds_initial[j].free) - mem));
}

} // namespace

// Linearly interpolates how many of delta layers fit in the room left below target, then clamps
// the result to 1..delta-1 so every probe lies strictly between the fitting and the overflowing
// count. Example: target 10 GiB, mem 6 GiB, mem_high 14 GiB and delta 8 give 4*8/8 = 4. Equal mem
// and mem_high make fit_div return 0, which is clamped to 1.
int64_t fit_interpolated_step(int64_t target, int64_t mem, int64_t mem_high, uint32_t delta) {
    const int64_t q = fit_div((target - mem) * int64_t(delta), mem_high - mem);
    return std::max<int64_t>(1, std::min<int64_t>(q, int64_t(delta) - 1));
}

void fit_fill_dense_layers(
        fit_run                                 & run,
        std::vector<layer_placement>            & ngl_per_device,
        std::vector<int64_t>                    & mem,
        std::vector<ggml_backend_buffer_type_t> & overflow_bufts) {
    const size_t nd          = run.devs.size();
    const bool   has_experts = run.n_expert != 0;

    overflow_bufts.assign(nd, ggml_backend_cpu_buffer_type());
    ngl_per_device.assign(nd, layer_placement{});
    // Measures the empty placement, which is the starting fitting bound for every device.
    mem = measure_layer_placement(run, ngl_per_device, overflow_bufts);

    if (has_experts) {
        FIT_LOG_INFO("%s: filling dense-only layers back-to-front:\n", FN);
    } else {
        FIT_LOG_INFO("%s: filling dense layers back-to-front:\n", FN);
    }

    for (int j = int(nd) - 1; j >= 0; j--) {
        const bool is_last = size_t(j) == nd - 1;

        // everything not yet placed on a later device, the output layer included
        uint32_t n_later = 0;
        for (size_t k = size_t(j) + 1; k < nd; k++) {
            n_later += ngl_per_device[k].n_layer;
        }
        // Example: run.n_layer 32, with 20 layers already on later devices, leaves 32 + 1 - 20 =
        // 13 for this device.
        const uint32_t n_unplaced = run.n_layer + 1 - n_later;

        std::vector<layer_placement> ngl_per_device_high = ngl_per_device;
        ngl_per_device_high[j].n_layer = n_unplaced;
        if (has_experts) {
            // the output layer has no experts
            ngl_per_device_high[j].n_part = is_last ? n_unplaced - 1 : n_unplaced;
        }

        if (n_unplaced > 0) {
            std::vector<int64_t> mem_high = measure_layer_placement(run, ngl_per_device_high, overflow_bufts);
            // If the whole remainder fits, it is taken and no search is needed.
            if (mem_high[j] <= run.targets[j]) {
                ngl_per_device = ngl_per_device_high;
                mem = mem_high;
                FIT_LOG_INFO("%s: set ngl_per_device[%d].n_layer=%u\n", FN, j, ngl_per_device[j].n_layer);
            } else {
                uint32_t delta = ngl_per_device_high[j].n_layer - ngl_per_device[j].n_layer;
                FIT_LOG_INFO("%s: start filling device %u, delta=%u\n", FN, unsigned(j), delta);
                // Throughout the loop, ngl_per_device[j] fits the target and
                // ngl_per_device_high[j] does not. Each step moves one of them closer to the
                // other, so delta shrinks, and the loop ends with the largest count found to fit.
                while (delta > 1) {
                    const int64_t step = fit_interpolated_step(run.targets[j], mem[j], mem_high[j], delta);

                    std::vector<layer_placement> ngl_test = ngl_per_device;
                    ngl_test[j].n_layer += uint32_t(step);
                    if (has_experts) {
                        // the output layer has no experts
                        const bool no_partial_yet = is_last && ngl_test[j].n_part == 0;
                        // On the last device, the first step takes in the output layer, so n_part
                        // grows by one less than n_layer.
                        ngl_test[j].n_part += uint32_t(no_partial_yet ? step - 1 : step);
                    }

                    std::vector<int64_t> mem_test = measure_layer_placement(run, ngl_test, overflow_bufts);
                    if (mem_test[j] <= run.targets[j]) {
                        ngl_per_device = ngl_test;
                        mem = mem_test;
                        FIT_LOG_INFO("%s: set ngl_per_device[%d].n_layer=%u\n", FN, j, ngl_per_device[j].n_layer);
                    } else {
                        ngl_per_device_high = ngl_test;
                        mem_high = mem_test;
                        FIT_LOG_INFO("%s: set ngl_per_device_high[%d].n_layer=%u\n", FN, j, ngl_per_device_high[j].n_layer);
                    }
                    delta = ngl_per_device_high[j].n_layer - ngl_per_device[j].n_layer;
                }
            }
        }
        // Free is the device's initially reported free memory minus what this placement uses.
        log_device_summary(run, size_t(j), ngl_per_device[j], mem[j]);
    }
}
