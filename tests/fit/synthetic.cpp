/*
 * Stands in for model loading in the fitting tests. Each fake_device fills a backend device's
 * interface with callbacks that read back from its context pointer, so the device handle and its
 * buffer type are addresses inside the object. synth_model::measure records each requested trial
 * and deals the GPU layers over the devices. It then adds every tensor's bytes to the record of
 * the device or host that its layer or a matching override puts it on, with the host record last.
 * fn hands measure to the fitting code, and fit_call and prepared_run pass it in together with the
 * call's buffers.
 */
#include "synthetic.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <regex>
#include <stdexcept>

namespace {

// The three interface callbacks cast the device's context, which the fake_device constructor
// points at itself, back to that object.
const char * fake_name(ggml_backend_dev_t dev) {
    return static_cast<fake_device *>(dev->context)->name.c_str();
}

const char * fake_description(ggml_backend_dev_t dev) {
    return static_cast<fake_device *>(dev->context)->description.c_str();
}

ggml_backend_buffer_type_t fake_buffer_type(ggml_backend_dev_t dev) {
    return static_cast<fake_device *>(dev->context)->buft();
}

// Layers per device as the library deals them: the split read as proportions
// of the GPU layers, or an even split when none is given.
std::vector<uint32_t> deal_layers(const llama_model_params & mp, size_t nd, uint32_t n_layer) {
    // A negative count means every repeating layer plus the output layer, and larger counts are
    // clamped to that n_layer + 1.
    const uint32_t n_gpu = mp.n_gpu_layers < 0 ? n_layer + 1 : std::min<uint32_t>(mp.n_gpu_layers, n_layer + 1);
    std::vector<uint32_t> counts(nd, 0);
    if (nd == 0) {
        return counts;
    }
    std::vector<double> weights(nd, 1.0);
    double              total = double(nd);
    // Reads nd entries of the split, so it must hold at least that many; a split summing to zero
    // or less keeps the even weights.
    if (mp.tensor_split != nullptr) {
        double sum = 0.0;
        for (size_t j = 0; j < nd; j++) {
            sum += mp.tensor_split[j];
        }
        if (sum > 0.0) {
            weights.assign(mp.tensor_split, mp.tensor_split + nd);
            total = sum;
        }
    }
    double   cum  = 0.0;
    uint32_t prev = 0;
    // Each device ends at the rounded cumulative share, so the counts add up to n_gpu. Example: 11
    // GPU layers with split {1, 3}: device 0 ends at lround(2.75) = 3 and device 1 at 11, giving
    // {3, 8}.
    for (size_t j = 0; j < nd; j++) {
        cum += weights[j];
        const uint32_t upto = uint32_t(std::lround(n_gpu * cum / total));
        counts[j] = upto - prev;
        prev      = upto;
    }
    return counts;
}

} // namespace

// The device's context points back at this object, so a copy would still point at the original;
// that is why copying is deleted.
fake_device::fake_device(std::string name_, std::string description_)
    : name(std::move(name_)), description(std::move(description_)) {
    dev.iface.get_name        = fake_name;
    dev.iface.get_description = fake_description;
    dev.iface.get_buffer_type = fake_buffer_type;
    dev.context               = this;
}

fake_device & synth_model::add_device(uint64_t free_bytes) {
    const size_t id = devices.size();
    // Held by unique_ptr so that the handles and buffer-type addresses already given out stay
    // valid when the vector grows.
    devices.push_back(std::make_unique<fake_device>("SYN" + std::to_string(id), "Synthetic GPU " + std::to_string(id)));
    dev_free.push_back(free_bytes);
    dev_total.push_back(2 * free_bytes);
    return *devices.back();
}

std::vector<common_device_memory_data> synth_model::measure(
        const llama_model_params & mp, const llama_context_params & cp,
        std::vector<ggml_backend_dev_t> & devs, uint32_t & n_layer_out,
        uint32_t & n_ctx_train_out, uint32_t & n_expert_out) {
    const size_t nd = devices.size();

    // Counted before anything is recorded, so the trial that crosses the limit leaves no entry in
    // trials.
    if (++n_measures > max_measures) {
        ADD_FAILURE() << "synthetic run made more than " << max_measures << " trial loads";
        // not a runtime_error: the fitting must not turn it into a result
        throw std::logic_error("too many trial loads");
    }

    // The trial is recorded before fail_with is checked, so tests can still see what a failing
    // measurement was asked for.
    synth_trial trial;
    trial.n_gpu_layers      = mp.n_gpu_layers;
    trial.layers_per_device = deal_layers(mp, nd, n_layer);
    trial.n_ctx             = cp.n_ctx;
    // The override list ends at the first entry with a null pattern, and a null list records none.
    for (auto * o = mp.tensor_buft_overrides; o != nullptr && o->pattern != nullptr; o++) {
        trial.overrides.emplace_back(o->pattern, o->buft);
    }
    trials.push_back(trial);
    if (!fail_with.empty()) {
        throw std::runtime_error(fail_with);
    }

    // One record per device in device order, then the host record at index nd.
    std::vector<common_device_memory_data> dmds(nd + 1);
    for (size_t j = 0; j < nd; j++) {
        dmds[j].free  = dev_free[j];
        dmds[j].total = dev_total[j];
    }
    dmds[nd].free  = host_free;
    dmds[nd].total = host_total;

    // Patterns are searched anywhere in the tensor name, and the first override that matches
    // decides where the tensor goes.
    std::vector<std::pair<std::regex, ggml_backend_buffer_type_t>> overrides;
    for (const auto & [pattern, buft] : trial.overrides) {
        overrides.emplace_back(std::regex(pattern), buft);
    }
    // record index that a buffer type's memory belongs to
    auto place_of = [&](ggml_backend_buffer_type_t buft) {
        for (size_t j = 0; j < nd; j++) {
            if (devices[j]->buft() == buft) {
                return j;
            }
        }
        // A buffer type owned by no fake device, such as the CPU one, counts toward the host.
        return nd;
    };
    auto add_tensor = [&](size_t home, const std::string & name, int64_t bytes) {
        size_t where = home;
        for (const auto & [re, buft] : overrides) {
            if (std::regex_search(name, re)) {
                where = place_of(buft);
                break;
            }
        }
        dmds[where].model += uint64_t(bytes);
    };

    // Layers from first_gpu up go to devices, with the output layer as index n_layer. Example: 10
    // layers with n_gpu_layers 4 give n_gpu 4 and first_gpu 7, so layers 0 to 6 stay on the host.
    // With no devices, every layer stays there.
    const uint32_t n_gpu     = nd == 0 ? 0 : std::min<uint32_t>(uint32_t(trial.n_gpu_layers < 0 ? n_layer + 1 : trial.n_gpu_layers), n_layer + 1);
    const uint32_t first_gpu = n_layer + 1 - n_gpu;
    // Walks the dealt counts upward from first_gpu. With counts {1, 3} and first_gpu 7, layer 7
    // lands on device 0 and layers 8 to 10 on device 1.
    auto home_of = [&](uint32_t il) {
        if (il < first_gpu) {
            return nd;
        }
        uint32_t upto = first_gpu;
        for (size_t j = 0; j < nd; j++) {
            upto += trial.layers_per_device[j];
            if (il < upto) {
                return j;
            }
        }
        return nd;
    };

    // A context of 0 means the training context. Each repeating layer adds kv_per_token bytes per
    // token to its home record.
    const uint32_t     n_ctx = cp.n_ctx == 0 ? n_ctx_train : cp.n_ctx;
    // Expert models name their ffn tensors with _exps, so patterns aimed at expert tensors match
    // them.
    const std::string  ffn   = n_expert != 0 ? "_exps.weight" : ".weight";
    for (uint32_t il = 0; il < n_layer; il++) {
        const size_t      home = home_of(il);
        const std::string blk  = "blk." + std::to_string(il) + ".";
        add_tensor(home, blk + "attn_q.weight", attn);
        add_tensor(home, blk + "ffn_up" + ffn, up);
        add_tensor(home, blk + "ffn_gate" + ffn, gate);
        add_tensor(home, blk + "ffn_down" + ffn, down);
        dmds[home].context += uint64_t(kv_per_token) * n_ctx;
    }
    // The output layer has no KV cache and sits on a device only when all n_layer + 1 layers are
    // offloaded.
    add_tensor(home_of(n_layer), "output.weight", output);
    // Compute bytes go only to devices that were dealt at least one layer.
    for (size_t j = 0; j < nd; j++) {
        if (trial.layers_per_device[j] > 0) {
            dmds[j].compute += uint64_t(compute);
        }
    }
    // device_bytes replaces a device record's whole usage with its model bytes, while the host
    // record keeps the summed values.
    if (device_bytes) {
        for (size_t j = 0; j < nd; j++) {
            dmds[j].model   = uint64_t(device_bytes(j, trial));
            dmds[j].context = 0;
            dmds[j].compute = 0;
        }
    }

    // The handles come in the same order as the records.
    devs.clear();
    for (auto & d : devices) {
        devs.push_back(d->handle());
    }
    n_layer_out     = n_layer;
    n_ctx_train_out = n_ctx_train;
    n_expert_out    = n_expert;
    return dmds;
}

fit_measure_fn synth_model::fn() {
    // Captures this, so the model must outlive the returned function. The path and the log level
    // are ignored.
    return [this](const char *, const llama_model_params & mp, const llama_context_params & cp,
                  std::vector<ggml_backend_dev_t> & devs, uint32_t & n_layer_out, uint32_t & n_ctx_train_out,
                  uint32_t & n_expert_out, ggml_log_level) {
        return measure(mp, cp, devs, n_layer_out, n_ctx_train_out, n_expert_out);
    };
}

void fit_call::impl(synth_model & model) {
    // The split and override buffers are passed as null when their vectors were emptied.
    common_params_fit_impl("synthetic.gguf", &mparams, &cparams, split_buffer(), tbo_buffer(), margins.data(),
        n_ctx_min, extra, GGML_LOG_LEVEL_ERROR, model.fn());
}

int fit_call::fit(synth_model & model) {
    return common_fit_params("synthetic.gguf", &mparams, &cparams, split_buffer(), tbo_buffer(), margins.data(),
        n_ctx_min, extra, GGML_LOG_LEVEL_ERROR, model.fn());
}

// The run points into the call's vectors, so the call must outlive it and must not resize those
// vectors.
fit_run prepared_run(synth_model & model, fit_call & call, const std::vector<int64_t> & targets) {
    fit_run run;
    run.path_model            = "synthetic.gguf";
    run.mparams               = &call.mparams;
    run.cparams               = &call.cparams;
    run.tensor_split          = call.split.data();
    run.tensor_buft_overrides = call.tbo.data();
    run.margins_in            = call.margins.data();
    run.n_ctx_min             = call.n_ctx_min;
    run.extra                 = call.extra;
    run.measure               = model.fn();
    run.n_layer               = model.n_layer;
    run.n_ctx_train           = model.n_ctx_train;
    run.n_expert              = model.n_expert;
    run.n_overrides_max       = llama_max_tensor_buft_overrides();
    run.targets               = targets;
    for (size_t j = 0; j < model.devices.size(); j++) {
        run.devs.push_back(model.devices[j]->handle());
        run.device_names.push_back(model.devices[j]->name);
        common_device_memory_data dmd;
        dmd.free  = model.dev_free[j];
        dmd.total = model.dev_total[j];
        run.dmds_initial.push_back(dmd);
        // The run's margins start at zero for each device; the call's margins are reached only
        // through margins_in.
        run.margins.push_back(0);
    }
    return run;
}

std::vector<std::pair<std::string, ggml_backend_buffer_type_t>> written_overrides(const fit_call & call) {
    std::vector<std::pair<std::string, ggml_backend_buffer_type_t>> out;
    for (const auto & o : call.tbo) {
        // Stops at the first null pattern, or at the end of the buffer if no pattern is null.
        if (o.pattern == nullptr) {
            break;
        }
        out.emplace_back(o.pattern, o.buft);
    }
    return out;
}

void expect_placement(const std::vector<layer_placement> & ngl, const std::vector<layer_placement> & expected) {
    // ASSERT_EQ returns from this function on a size mismatch, so the loop never indexes past
    // either vector.
    ASSERT_EQ(ngl.size(), expected.size());
    for (size_t j = 0; j < ngl.size(); j++) {
        SCOPED_TRACE(j);
        EXPECT_EQ(ngl[j].n_layer, expected[j].n_layer);
        EXPECT_EQ(ngl[j].n_part, expected[j].n_part);
        EXPECT_EQ(ngl[j].overflow_type, expected[j].overflow_type);
    }
}
