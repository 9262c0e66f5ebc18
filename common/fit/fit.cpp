/*
 * Fits model and context parameters to free device memory by running a fixed sequence of steps
 * over one shared fit_run record. The arguments are copied into the run, and fit_project is tried
 * first; when it reports true, nothing else happens here. Otherwise dense layers are spread over
 * the devices, then, for models with experts whose deficit is not marked dense-only, dense-only
 * layers are turned into full layers. The final per-device placement is written into *mparams. The
 * int-returning entry wraps this core, maps a fit exception to 1 and any other runtime_error to 2,
 * and logs the elapsed time. The overloads without a measure function use a trial load of the
 * model.
 */
#include "common/fit/fit.h"

#include "common/fit/fit-core.h"
#include "common/fit/placement.h"

void common_params_fit_impl(
        const char                       * path_model,
        llama_model_params               * mparams,
        llama_context_params             * cparams,
        float                            * tensor_split,
        llama_model_tensor_buft_override * tensor_buft_overrides,
        size_t                           * margins,
        uint32_t                           n_ctx_min,
        const common_fit_extra_model     * extra,
        ggml_log_level                     log_level,
        const fit_measure_fn             & measure) {
    fit_run run;
    run.path_model            = path_model;
    run.mparams               = mparams;
    run.cparams               = cparams;
    run.tensor_split          = tensor_split;
    run.tensor_buft_overrides = tensor_buft_overrides;
    run.margins_in            = margins;
    run.n_ctx_min             = n_ctx_min;
    run.extra                 = extra;
    run.log_level             = log_level;
    run.measure               = measure;

    // A true result from fit_project ends the run, so no layer placement is computed or applied by
    // this function.
    if (fit_project(run)) {
        return;
    }

    // fit_fill_dense_layers fills these three vectors, and they then pass unchanged in type
    // through the conversion and into apply_layer_placement; overflow_bufts has one entry per
    // device, the same indexing as ngl_per_device.
    std::vector<layer_placement>            ngl_per_device;
    std::vector<int64_t>                    mem;
    std::vector<ggml_backend_buffer_type_t> overflow_bufts;
    fit_fill_dense_layers(run, ngl_per_device, mem, overflow_bufts);
    // Conversion runs only when the model has experts and the run did not flag its deficit as
    // dense-only; otherwise the dense fill is applied as it is.
    if (run.n_expert != 0 && !run.dense_only_deficit) {
        fit_convert_full_layers(run, ngl_per_device, mem, overflow_bufts);
    }
    // Writes into the caller's *mparams, so afterwards its tensor_split and tensor_buft_overrides
    // point at the caller-supplied arrays held in the run.
    apply_layer_placement(run, ngl_per_device, overflow_bufts, *mparams);
}

void common_params_fit_impl(
        const char                       * path_model,
        llama_model_params               * mparams,
        llama_context_params             * cparams,
        float                            * tensor_split,
        llama_model_tensor_buft_override * tensor_buft_overrides,
        size_t                           * margins,
        uint32_t                           n_ctx_min,
        const common_fit_extra_model     * extra,
        ggml_log_level                     log_level) {
    // Measurement comes from common_get_device_memory_data_impl, which is a trial load of the
    // model and its context.
    common_params_fit_impl(path_model, mparams, cparams, tensor_split, tensor_buft_overrides, margins,
        n_ctx_min, extra, log_level, common_get_device_memory_data_impl);
}

int common_fit_params(
        const char                       * path_model,
        llama_model_params               * mparams,
        llama_context_params             * cparams,
        float                            * tensor_split,
        llama_model_tensor_buft_override * tensor_buft_overrides,
        size_t                           * margins,
        uint32_t                           n_ctx_min,
        const common_fit_extra_model     * extra,
        ggml_log_level                     log_level,
        const fit_measure_fn             & measure) {
    const int64_t t_start_us = llama_time_us();

    int result = 0;
    // common_params_fit_exception derives from std::runtime_error, so it must be caught first; in
    // the other order every fit failure would be reported as 2.
    try {
        common_params_fit_impl(path_model, mparams, cparams, tensor_split, tensor_buft_overrides, margins,
            n_ctx_min, extra, log_level, measure);
    } catch (const common_params_fit_exception & e) {
        FIT_LOG_WARN("%s: failed to fit params to free device memory: %s\n", "common_fit_params", e.what());
        result = 1;
    } catch (const std::runtime_error & e) {
        FIT_LOG_ERROR("%s: encountered an error while trying to fit params to free device memory: %s\n",
            "common_fit_params", e.what());
        result = 2;
    }
    // Success is logged only when neither handler ran, while the timing below is logged after
    // either outcome that was caught.
    if (result == 0) {
        FIT_LOG_INFO("%s: successfully fit params to free device memory\n", "common_fit_params");
    }

    const int64_t t_end_us = llama_time_us();
    // The difference is in microseconds, so 2500000 us times 1e-6 prints as 2.50 seconds.
    FIT_LOG_INFO("%s: fitting params to free memory took %.2f seconds\n",
        "common_fit_params", double(t_end_us - t_start_us) * 1e-6);
    return result;
}

int common_fit_params(
        const char                       * path_model,
        llama_model_params               * mparams,
        llama_context_params             * cparams,
        float                            * tensor_split,
        llama_model_tensor_buft_override * tensor_buft_overrides,
        size_t                           * margins,
        uint32_t                           n_ctx_min,
        const common_fit_extra_model     * extra,
        ggml_log_level                     log_level) {
    // Same as the full overload, with the trial-load measurement filled in.
    return common_fit_params(path_model, mparams, cparams, tensor_split, tensor_buft_overrides, margins,
        n_ctx_min, extra, log_level, common_get_device_memory_data_impl);
}
