/*
 * Builds a Q4_0 model by first writing an f32 model with the same parameters to path plus ".f32".
 * The library then quantizes that file into path, and the intermediate file is deleted. The log
 * silencer covers only the quantize call, so the previous callback is back before cleanup and
 * error reporting.
 */
#include "quantized_model.h"

#include "llama.h"
#include "test_model_writer.h"

#include <cstdio>

namespace {

// Silences the library's per-tensor report while quantizing; the caller's
// callback is back afterwards.
class quiet_library_log {
  public:
    quiet_library_log() {
        llama_log_get(&saved_callback_, &saved_user_data_);
        // A captureless lambda converts to the plain function pointer that the callback type
        // needs.
        llama_log_set([](ggml_log_level, const char *, void *) {}, nullptr);
    }
    ~quiet_library_log() { llama_log_set(saved_callback_, saved_user_data_); }
    quiet_library_log(const quiet_library_log &) = delete;
    quiet_library_log & operator=(const quiet_library_log &) = delete;

  private:
    ggml_log_callback saved_callback_ = nullptr;
    void * saved_user_data_ = nullptr;
};

llama_ftype ftype_of(ggml_type type) {
    // Q4_0 maps to its quantized file type; any other type maps to all-f32.
    return type == GGML_TYPE_Q4_0 ? LLAMA_FTYPE_MOSTLY_Q4_0 : LLAMA_FTYPE_ALL_F32;
}

}  // namespace

bool write_quantized_test_model(const std::string & path, const test_model_params & params, std::string & error) {
    test_model_params f32 = params;
    f32.type = GGML_TYPE_F32;
    const std::string f32_path = path + ".f32";
    if (!write_test_model(f32_path, f32, error)) {
        return false;
    }

    llama_model_quantize_params qparams = llama_model_quantize_default_params();
    qparams.nthread = 1;  // row by row, the same bytes on every machine
    qparams.ftype = ftype_of(params.type);
    uint32_t failed = 0;
    {
        quiet_library_log quiet;
        failed = llama_model_quantize(f32_path.c_str(), path.c_str(), &qparams);
    }
    // The f32 file is removed whether or not quantizing worked; on failure the partial output is
    // removed too.
    std::remove(f32_path.c_str());
    if (failed != 0) {
        std::remove(path.c_str());
        error = "llama_model_quantize failed for " + path;
        return false;
    }
    return true;
}
