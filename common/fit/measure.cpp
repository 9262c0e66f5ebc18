/*
 * Measures what a model and context would need on each device by loading them in a mode that sizes
 * everything without allocating, then reading the library's memory breakdown. Three RAII helpers
 * scope each trial. common_fit_log_scope swaps in a filtering log callback, while model_owner and
 * context_owner free whatever was created, even when an exception unwinds. Breakdown entries are
 * summed into one record per model device, followed by a trailing host record; that host record's
 * free and total also stand in for non-GPU devices that report no memory. Both entry points share
 * trial_load: one returns per-device records plus the model's layer, context and expert counts,
 * the other returns breakdown rows.
 */
#include "common/fit/measure.h"

#include "common/log.h"

#include <stdexcept>

// The previous callback and its user data are saved before filter is installed with this object as
// user data, and the destructor puts them back, so everything logged in between goes through
// filter.
common_fit_log_scope::common_fit_log_scope(ggml_log_level min_level) : min_level(min_level) {
    llama_log_get(&saved_callback, &saved_user_data);
    llama_log_set(filter, this);
}

common_fit_log_scope::~common_fit_log_scope() {
    llama_log_set(saved_callback, saved_user_data);
}

void common_fit_log_scope::filter(ggml_log_level level, const char * text, void * user_data) {
    const auto * scope = static_cast<const common_fit_log_scope *>(user_data);
    // The level comparison uses the enum's integer order. For example, with min_level WARN, an
    // INFO message is forwarded as DEBUG, while WARN and ERROR keep their level.
    const ggml_log_level effective = (int32_t) level >= (int32_t) scope->min_level ? level : GGML_LOG_LEVEL_DEBUG;
    scope->saved_callback(effective, text, scope->saved_user_data);
}

model_owner::~model_owner() {
    llama_model * m = model;
    // The member is cleared before the free, so the owner never holds a pointer to a freed model.
    model = nullptr;
    if (m != nullptr) {
        llama_model_free(m);
    }
}

context_owner::~context_owner() {
    llama_context * c = ctx;
    ctx = nullptr;
    if (c != nullptr) {
        llama_free(c);
    }
}

// Same parameters, but nothing is mapped, read or allocated: only the sizes are worked out.
static llama_model_params trial_model_params(const llama_model_params & mparams) {
    llama_model_params trial = mparams;
    trial.load_mode = LLAMA_LOAD_MODE_NONE;  // the default load mode aborts together with no_alloc
    trial.no_alloc  = true;
    return trial;
}

// Loads the trial model and context into the owners; they free whatever exists on the way out.
static void trial_load(const char * path_model, const llama_model_params & mparams,
                       const llama_context_params & cparams, model_owner & model, context_owner & ctx) {
    // When either step throws, the owners live in the caller and free whatever was already created
    // while unwinding; for example, a failed context still frees the loaded model.
    model.model = llama_model_load_from_file(path_model, trial_model_params(mparams));
    if (model.model == nullptr) {
        throw std::runtime_error("failed to load model");
    }
    ctx.ctx = llama_init_from_model(model.model, cparams);
    if (ctx.ctx == nullptr) {
        throw std::runtime_error("failed to create llama_context from model");
    }
}

// Fields are added, not assigned, so several breakdown entries that map to the same slot
// accumulate.
static void add_counts(common_device_memory_data & record, const llama_memory_breakdown_data & mb) {
    record.model   += mb.model;
    record.context += mb.context;
    record.compute += mb.compute;
}

static void warn_no_memory(ggml_backend_dev_t dev) {
    // The warning is printed only at verbosity threshold 2 or above.
    if (common_log_get_verbosity_thold() >= 2) {
        common_log_add(common_log_main(), GGML_LOG_LEVEL_WARN,
                       "%s: device %s did not report memory; --fit will not use it\n",
                       "common_get_device_memory_data_impl", ggml_backend_dev_name(dev));
    }
}

// A device reporting 0/0 is trusted to share host memory unless it is a GPU.
static void fill_device_memory(common_device_memory_data & record, ggml_backend_dev_t dev,
                               const common_device_memory_data & host) {
    size_t free = 0, total = 0;
    ggml_backend_dev_memory(dev, &free, &total);
    // Any nonzero value is taken as the device's own report, even when only one of the two is set.
    if (free != 0 || total != 0) {
        record.free  = free;
        record.total = total;
        return;
    }
    const enum ggml_backend_dev_type type = ggml_backend_dev_type(dev);
    // A non-GPU device reporting 0/0 takes the host's figures; a GPU or integrated GPU keeps free
    // and total at zero.
    if (type != GGML_BACKEND_DEVICE_TYPE_GPU && type != GGML_BACKEND_DEVICE_TYPE_IGPU) {
        record.free  = host.free;
        record.total = host.total;
        return;
    }
    warn_no_memory(dev);
}

std::vector<common_device_memory_data> common_device_memory_from(
        const std::vector<ggml_backend_dev_t> & devices,
        const llama_memory_breakdown &          breakdown,
        ggml_backend_dev_t                      cpu) {
    const size_t n = devices.size();
    // There are n + 1 records; index n is the host, and entries whose slot is negative are
    // dropped.
    std::vector<common_device_memory_data> records(n + 1);
    for (const auto & entry : breakdown) {
        const int64_t slot = common_memory_breakdown_slot(entry.first, devices);
        if (slot >= 0) {
            add_counts(records[slot], entry.second);
        }
    }

    // The CPU check comes after the breakdown loop but before any memory is read, so a missing CPU
    // backend throws without a host record.
    if (cpu == nullptr) {
        throw std::runtime_error("no CPU backend found");
    }
    size_t free = 0, total = 0;
    ggml_backend_dev_memory(cpu, &free, &total);
    records[n].free  = free;
    records[n].total = total;

    // The host record must be filled first, because devices that report nothing copy its figures.
    for (size_t i = 0; i < n; i++) {
        fill_device_memory(records[i], devices[i], records[n]);
    }
    return records;
}

std::vector<common_device_memory_data> common_get_device_memory_data_impl(
        const char *                      path_model,
        const llama_model_params &        mparams,
        const llama_context_params &      cparams,
        std::vector<ggml_backend_dev_t> & devices,
        uint32_t &                        n_layer,
        uint32_t &                        n_ctx_train,
        uint32_t &                        n_expert,
        ggml_log_level                    min_level) {
    // Declaration order matters. Destruction runs in reverse, so the context is freed before the
    // model it uses, and the log filter stays in place until both are gone.
    common_fit_log_scope log_scope(min_level);
    model_owner   model;
    context_owner ctx;
    trial_load(path_model, mparams, cparams, model, ctx);

    std::vector<common_device_memory_data> records = common_device_memory_from(
            common_model_devices(model.model), llama_get_memory_breakdown(ctx.ctx),
            ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU));

    // outputs are written only once nothing can fail with a text of its own
    devices = common_model_devices(model.model);
    // With load_mtp set, the extra nextn layers count toward n_layer.
    n_layer = (uint32_t) llama_model_n_layer(model.model);
    if (mparams.load_mtp) {
        n_layer += (uint32_t) llama_model_n_layer_nextn(model.model);
    }
    n_ctx_train = (uint32_t) llama_model_n_ctx_train(model.model);
    n_expert    = (uint32_t) llama_model_n_expert(model.model);

    // The breakdown is printed while the log scope is still active, so it is filtered like the
    // rest of the trial.
    common_memory_breakdown_print(ctx.ctx);
    return records;
}

std::vector<common_memory_breakdown_row> common_fit_measure(
        const char *                 path_model,
        const llama_model_params &   mparams,
        const llama_context_params & cparams,
        uint32_t *                   n_ctx_train,
        uint32_t *                   n_ctx,
        ggml_log_level               min_level) {
    common_fit_log_scope log_scope(min_level);
    model_owner   model;
    context_owner ctx;
    trial_load(path_model, mparams, cparams, model, ctx);

    if (n_ctx_train != nullptr) {
        *n_ctx_train = (uint32_t) llama_model_n_ctx_train(model.model);
    }
    // This reports the size the trial context actually got, which is read from the context rather
    // than from cparams.
    if (n_ctx != nullptr) {
        *n_ctx = llama_n_ctx(ctx.ctx);
    }
    return common_memory_breakdown_rows(ctx.ctx);
}
