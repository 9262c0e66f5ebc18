/*
 * Resolves the tiny and big benchmark models. A path given in the config is used as is. Otherwise
 * a model is generated from test_model_params into the work directory and reused by later runs.
 * The file name carries the generator version, so a changed generator writes a new file rather
 * than reusing an old one.
 */
#include "bench_models.h"

#include "test_model_writer.h"

#include <cstdio>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string generated(const bench_config & cfg, const std::string & name, const test_model_params & p) {
    // The result is ignored: an existing directory is the usual case, and any other failure shows
    // up when the model is written.
    mkdir(cfg.work_dir.c_str(), 0755);
    const std::string path =
        cfg.work_dir + "/" + name + "-v" + std::to_string(test_model_generator_version) + ".gguf";
    struct stat st;
    if (stat(path.c_str(), &st) == 0) {
        return path;
    }
    // written under a private name, so a half-written file is never picked up
    const std::string tmp = path + ".tmp." + std::to_string(getpid());
    std::string error;
    if (!write_test_model(tmp, p, error)) {
        throw std::runtime_error("cannot write " + path + ": " + error);
    }
    // The rename swaps the finished file in under its final name in one step.
    if (std::rename(tmp.c_str(), path.c_str()) != 0) {
        throw std::runtime_error("cannot rename " + tmp);
    }
    return path;
}

}  // namespace

bench_model tiny_bench_model(const bench_config & cfg) {
    if (!cfg.tiny_model.empty()) {
        // The tiny model takes three times as many runs; the big one keeps the default factor of
        // 1.
        return { "tiny", cfg.tiny_model, 3 };
    }
    test_model_params p;  // 2 layers, n_embd 64, n_ff 128, f32
    return { "tiny", generated(cfg, "tiny", p), 3 };
}

bench_model big_bench_model(const bench_config & cfg) {
    if (!cfg.big_model.empty()) {
        return { "1g", cfg.big_model };
    }
    test_model_params p;
    p.n_layer   = 16;
    p.n_embd    = 2048;
    p.n_ff      = 5632;
    p.n_head    = 16;
    p.n_head_kv = 4;
    p.type      = GGML_TYPE_Q8_0;
    return { "1g", generated(cfg, "dense-1g", p) };
}
