#include "common/fit/placement.h"

#include <algorithm>

static const char * const FN = "common_params_fit_impl";

namespace {

using placement_t = std::vector<layer_placement>;
using bufts_t     = std::vector<ggml_backend_buffer_type_t>;

uint32_t n_full(const layer_placement & lp) {
    return lp.n_layer - lp.n_part;
}

// The start of the trailing run of devices that hold layers; nd when the last holds none.
size_t initial_dense_start(const placement_t & ngl_per_device) {
    const size_t nd = ngl_per_device.size();
    if (ngl_per_device[nd - 1].n_layer == 0) {
        return nd;
    }
    for (size_t j = nd - 1; j-- > 0;) {
        if (ngl_per_device[j].n_layer == 0) {
            return j + 1;
        }
    }
    return 0;
}

// Device i takes every layer from id_dense_start on as a full layer; the last
// device keeps the output layer.
placement_t conversion_bound(const placement_t & ngl_per_device, size_t i, size_t id_dense_start) {
    const size_t nd   = ngl_per_device.size();
    placement_t  high = ngl_per_device;
    for (size_t j = id_dense_start; j < nd; j++) {
        const uint32_t m = high[j].n_layer - (j == nd - 1 ? 1 : 0);
        high[i].n_layer += m;
        high[j].n_layer -= m;
        high[j].n_part   = 0;
    }
    return high;
}

// Moves `wanted` dense-only layers to device i as full layers, taking them in
// device order from id_dense_start. Returns the first device that still holds
// a dense-only layer afterwards (nd when none does).
size_t take_dense_layers(placement_t & ngl_per_device, size_t i, size_t id_dense_start, uint32_t wanted) {
    const size_t nd = ngl_per_device.size();
    for (size_t j = id_dense_start; j < nd; j++) {
        const uint32_t n_part = ngl_per_device[j].n_part;
        const uint32_t t      = std::min(n_part, wanted);
        ngl_per_device[j].n_layer -= t;
        ngl_per_device[j].n_part  -= t;
        ngl_per_device[i].n_layer += t;
        if (n_part > wanted) {
            return j;
        }
        wanted -= t;
    }
    return nd;
}

void log_device_summary(const fit_run & run, size_t i, const layer_placement & lp, int64_t mem) {
    FIT_LOG_INFO("%s:   - %s: %2u layers (%2u overflowing), %6lld MiB used, %6lld MiB free\n",
        FN, run.device_names[i].c_str(), lp.n_layer, lp.n_part, fit_mib(mem),
        fit_mib(int64_t(run.dmds_initial[i].free) - mem));
}

// Fills device i with full layers: the conversion bound when it fits, else an
// interpolated search between the accepted placement and the bound.
void fill_full_layers(fit_run & run, size_t i, placement_t & ngl_per_device, std::vector<int64_t> & mem,
                      const bufts_t & overflow_bufts, size_t & id_dense_start) {
    const size_t  nd     = ngl_per_device.size();
    const int64_t target = run.targets[i];

    placement_t          ngl_per_device_high = conversion_bound(ngl_per_device, i, id_dense_start);
    std::vector<int64_t> mem_high = measure_layer_placement(run, ngl_per_device_high, overflow_bufts);
    if (mem_high[i] <= target) {
        ngl_per_device = ngl_per_device_high;
        mem = mem_high;
        id_dense_start = nd - 1;
        FIT_LOG_INFO("%s: set ngl_per_device[%zu].(n_layer, n_part)=(%u, %u), id_dense_start=%zu\n",
            FN, i, ngl_per_device[i].n_layer, ngl_per_device[i].n_part, id_dense_start);
        return;
    }

    uint32_t delta = n_full(ngl_per_device_high[i]) - n_full(ngl_per_device[i]);
    // once no dense-only layer is left to take, every further trial would
    // repeat the accepted placement and the gap would never close
    while (delta >= 2 && id_dense_start < nd) {
        const int64_t step = fit_interpolated_step(target, mem[i], mem_high[i], delta);

        placement_t  ngl_test = ngl_per_device;
        const size_t id_test  = take_dense_layers(ngl_test, i, id_dense_start, uint32_t(step));

        std::vector<int64_t> mem_test = measure_layer_placement(run, ngl_test, overflow_bufts);
        if (mem_test[i] <= target) {
            ngl_per_device = ngl_test;
            mem = mem_test;
            id_dense_start = id_test;
            FIT_LOG_INFO("%s: set ngl_per_device[%zu].(n_layer, n_part)=(%u, %u), id_dense_start=%zu\n",
                FN, i, ngl_per_device[i].n_layer, ngl_per_device[i].n_part, id_dense_start);
        } else {
            ngl_per_device_high = ngl_test;
            mem_high = mem_test;
            FIT_LOG_INFO("%s: set ngl_per_device_high[%zu].(n_layer, n_part)=(%u, %u), id_dense_start_high=%zu\n",
                FN, i, ngl_per_device_high[i].n_layer, ngl_per_device_high[i].n_part, id_test);
        }
        delta = n_full(ngl_per_device_high[i]) - n_full(ngl_per_device[i]);
    }
}

// One more layer on device i that lies only partly on it; the rest overflows
// to the next device, or to host memory from the last device.
void fit_extra_layer(fit_run & run, size_t i, placement_t & ngl_per_device, std::vector<int64_t> & mem,
                     bufts_t & overflow_bufts, size_t & id_dense_start) {
    const size_t nd = ngl_per_device.size();
    if (id_dense_start >= nd) {
        return;
    }
    const size_t g = id_dense_start;
    if (ngl_per_device[g].n_layer <= (g == nd - 1 ? 1u : 0u)) {
        return;
    }

    placement_t trial = ngl_per_device;
    trial[g].n_layer--;
    trial[g].n_part--;
    trial[i].n_layer++;
    trial[i].n_part++;
    trial[i].overflow_type = LAYER_FRACTION_UP;
    const size_t id_trial = trial[g].n_part == 0 ? id_dense_start + 1 : id_dense_start;

    bufts_t trial_bufts = overflow_bufts;
    if (i + 1 < nd) {
        trial_bufts[i] = ggml_backend_dev_buffer_type(run.devs[i + 1]);
    }

    // strictly below the target, on the device and on the one it overflows to
    auto fits = [&](const std::vector<int64_t> & m) {
        return m[i] < run.targets[i] && (i + 1 == nd || m[i + 1] < run.targets[i + 1]);
    };
    auto accept = [&](const std::vector<int64_t> & m) {
        ngl_per_device = trial;
        mem = m;
        overflow_bufts = trial_bufts;
        id_dense_start = id_trial;
    };

    FIT_LOG_INFO("%s: trying to fit one extra layer with overflow_type=LAYER_FRACTION_UP\n", FN);
    const std::vector<int64_t> mem_up = measure_layer_placement(run, trial, trial_bufts);
    if (fits(mem_up)) {
        accept(mem_up);
        FIT_LOG_INFO("%s: set ngl_per_device[%zu].(n_layer, n_part, overflow_type)=(%u, %u, UP), id_dense_start=%zu\n",
            FN, i, ngl_per_device[i].n_layer, ngl_per_device[i].n_part, id_dense_start);

        trial[i].overflow_type = LAYER_FRACTION_GATE;
        FIT_LOG_INFO("%s: trying to fit one extra layer with overflow_type=LAYER_FRACTION_GATE\n", FN);
        const std::vector<int64_t> mem_gate = measure_layer_placement(run, trial, trial_bufts);
        if (fits(mem_gate)) {
            accept(mem_gate);
            FIT_LOG_INFO("%s: set ngl_per_device[%zu].(n_layer, n_part, overflow_type)=(%u, %u, GATE), id_dense_start=%zu\n",
                FN, i, ngl_per_device[i].n_layer, ngl_per_device[i].n_part, id_dense_start);
        }
        return;
    }

    trial[i].overflow_type = LAYER_FRACTION_ATTN;
    FIT_LOG_INFO("%s: trying to fit one extra layer with overflow_type=LAYER_FRACTION_ATTN\n", FN);
    const std::vector<int64_t> mem_attn = measure_layer_placement(run, trial, trial_bufts);
    if (fits(mem_attn)) {
        accept(mem_attn);
        FIT_LOG_INFO("%s: set ngl_per_device[%zu].(n_layer, n_part, overflow_type)=(%u, %u, ATTN), id_dense_start=%zu\n",
            FN, i, ngl_per_device[i].n_layer, ngl_per_device[i].n_part, id_dense_start);
    }
}

} // namespace

void fit_convert_full_layers(
        fit_run                                 & run,
        std::vector<layer_placement>            & ngl_per_device,
        std::vector<int64_t>                    & mem,
        std::vector<ggml_backend_buffer_type_t> & overflow_bufts) {
    const size_t nd = ngl_per_device.size();

    size_t id_dense_start = initial_dense_start(ngl_per_device);
    FIT_LOG_INFO("%s: converting dense-only layers to full layers and filling them front-to-back "
                 "with overflow to next device/system memory:\n", FN);

    if (id_dense_start < nd) {
        for (size_t i = 0; i <= id_dense_start && id_dense_start < nd; i++) {
            fill_full_layers(run, i, ngl_per_device, mem, overflow_bufts, id_dense_start);
            fit_extra_layer(run, i, ngl_per_device, mem, overflow_bufts, id_dense_start);
            log_device_summary(run, i, ngl_per_device[i], mem[i]);
        }
    }
    for (size_t i = id_dense_start + 1; i < nd; i++) {
        log_device_summary(run, i, ngl_per_device[i], mem[i]);
    }
}
