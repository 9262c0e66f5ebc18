/*
 * Generates test model files on demand and returns their paths. A parameter set maps through
 * file_name to a name in a work directory fixed at build time by MW_TEST_WORK_DIR. mw_test_model
 * and mw_broken_model hand a writer to publish_once, which returns a file that already exists
 * untouched and otherwise writes a temporary copy and renames it into place. A truncated broken
 * model is cut from the default model, so asking for one generates that model first.
 */
#include "test_models.h"

#include "test_model_writer.h"

#include <atomic>
#include <cstdio>
#include <functional>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

#ifndef MW_TEST_WORK_DIR
#error "MW_TEST_WORK_DIR must name the test work directory"
#endif

namespace {

// Any successful stat counts, so a directory or other non-regular file at the path also counts as
// present.
bool exists(const std::string & path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Every field takes part, so distinct parameters never share a file.
std::string file_name(const mw_test_model_params & p) {
    char buf[256];
    // Expert counts print as 0 for every kind but moe, so non-moe parameter sets that differ only
    // in those fields share one name.
    std::snprintf(buf, sizeof(buf), "v%d-%s-l%d-e%d-f%d-h%d-kv%d-x%d-u%d-c%d-%s-s%llu", test_model_generator_version,
                  test_model_kind_name(p.kind), p.n_layer, p.n_embd, p.n_ff, p.n_head, test_model_kv_heads(p),
                  p.kind == test_model_kind::moe ? p.n_expert : 0,
                  p.kind == test_model_kind::moe ? p.n_expert_used : 0, p.n_ctx_train, test_model_type_name(p.type),
                  (unsigned long long) p.seed);
    // The name and vocabulary path are free-form text, so they enter the file name as a hash
    // reduced modulo 1000000007. The newline between them keeps "a" + "bc" and "ab" + "c" apart.
    const size_t extra = std::hash<std::string>{}(p.name + '\n' + p.vocab_path);
    return std::string(buf) + "-" + std::to_string(extra % 1000000007u) + ".gguf";
}

// Writes through a private temporary name, then renames: readers only ever
// see a complete file, and racing writers produce identical content.
template <typename writer_t>
std::string publish_once(const std::string & path, const char * who, writer_t write) {
    if (exists(path)) {
        return path;
    }
    // The process id and a per-process counter give each attempt its own temporary name, across
    // processes and across threads of one process.
    static std::atomic<unsigned> counter{0};
    const std::string tmp = path + ".tmp." + std::to_string(getpid()) + "." + std::to_string(counter++);
    std::string error;
    // A failed write may leave a partial temporary file, so it is removed before throwing.
    if (!write(tmp, error)) {
        std::remove(tmp.c_str());
        throw std::runtime_error(std::string(who) + ": " + error);
    }
    // If another writer published first, the rename replaces that file with identical content.
    if (std::rename(tmp.c_str(), path.c_str()) != 0) {
        std::remove(tmp.c_str());
        throw std::runtime_error(std::string(who) + ": cannot rename " + tmp);
    }
    return path;
}

}  // namespace

std::string mw_test_work_dir() {
    return MW_TEST_WORK_DIR;
}

std::string mw_test_model_path(const mw_test_model_params & params) {
    return mw_test_work_dir() + "/" + file_name(params);
}

mw_test_model_params mw_q8_0_extra_buffer_model() {
    mw_test_model_params params;
    params.type        = GGML_TYPE_Q8_0;
    params.n_embd      = 256;  // rows and columns in multiples of the kernels' 32-wide tiles
    params.n_ff        = 512;
    params.n_ctx_train = 1024;
    return params;
}

std::string mw_test_model(const mw_test_model_params & params) {
    return publish_once(mw_test_model_path(params), "mw_test_model",
                        [&](const std::string & tmp, std::string & error) {
                            return write_test_model(tmp, params, error);
                        });
}

std::string mw_broken_model(broken_model_kind kind) {
    const std::string path = mw_test_work_dir() + "/broken-" + broken_model_kind_name(kind);
    if (kind == broken_model_kind::directory) {
        // mkdir is atomic and tolerates an existing directory.
        std::string error;
        if (!write_broken_model(path, kind, "", -1, error)) {
            throw std::runtime_error("mw_broken_model: " + error);
        }
        return path;
    }
    // The truncated kind needs a source file to cut from, so the default model is generated first.
    // Other kinds pass an empty source.
    const std::string from = kind == broken_model_kind::truncated ? mw_test_model() : "";
    // File kinds get a .gguf suffix and go through publish_once, so a second call returns the
    // existing file without rewriting it.
    return publish_once(path + ".gguf", "mw_broken_model", [&](const std::string & tmp, std::string & error) {
        return write_broken_model(tmp, kind, from, -1, error);
    });
}

std::string mw_missing_model_path() {
    return mw_test_work_dir() + "/no-such-model.gguf";
}
