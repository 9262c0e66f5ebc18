// make-test-model: writes small GGUF models with random weights, or broken
// model files, for tests and demos. Silent on success.
#include "broken_model.h"
#include "test_model_writer.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

const char * const usage_text =
    "usage: make-test-model --out PATH [--kind dense|bpe|moe] [--layers N] [--embd N] [--ff N]\n"
    "                       [--heads N] [--kv-heads N] [--experts N] [--experts-used N]\n"
    "                       [--ctx-train N] [--type f32|f16|q8_0|q4_0] [--seed N] [--vocab PATH] [--name TEXT]\n"
    "       make-test-model --broken empty|not-gguf|truncated|directory --out PATH\n"
    "                       [--from VALID.gguf] [--keep-bytes N]\n";

// Command-line mistakes exit with 2 after printing the complaint and the whole usage text. This
// keeps them apart from write failures, which main turns into 1.
int usage(const std::string & msg) {
    std::fprintf(stderr, "make-test-model: %s\n%s", msg.c_str(), usage_text);
    return 2;
}

// errno is cleared so that an out-of-range value, reported by strtoll as ERANGE, is caught. end !=
// text rejects an empty string, and *end == '\0' rejects trailing text such as "12x". Only base 10
// is accepted.
bool parse_int(const char * text, long long & out) {
    char * end = nullptr;
    errno = 0;
    out = std::strtoll(text, &end, 10);
    return errno == 0 && end != text && *end == '\0';
}

// Holds the parsed command line. broken stays empty when a model is to be generated, and a
// keep_bytes of -1 asks write_broken_model to keep half the source file.
struct options {
    test_model_params model;
    std::string out;
    std::string broken;
    std::string from;
    long long keep_bytes = -1;
};

// Returns an empty string on success, else the complaint.
std::string parse(int argc, char ** argv, options & o) {
    struct int_option {
        const char * flag;
        int * target;
    };
    // Each numeric model flag writes straight into its params field. Values are limited to 0..2^30
    // so the int cast cannot overflow. Zero passes here and is judged later by
    // test_model_params_valid, where kv-heads 0 means the same as heads.
    const int_option int_options[] = {
        {"--layers", &o.model.n_layer},     {"--embd", &o.model.n_embd},
        {"--ff", &o.model.n_ff},            {"--heads", &o.model.n_head},
        {"--kv-heads", &o.model.n_head_kv}, {"--experts", &o.model.n_expert},
        {"--experts-used", &o.model.n_expert_used}, {"--ctx-train", &o.model.n_ctx_train},
    };
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Every option takes exactly one value, so a flag in last position is an error. A repeated
        // flag keeps its last value.
        if (i + 1 >= argc) {
            return "missing value for " + arg;
        }
        const char * value = argv[++i];
        long long number = 0;
        bool matched = false;
        for (const int_option & opt : int_options) {
            if (arg == opt.flag) {
                if (!parse_int(value, number) || number < 0 || number > (1ll << 30)) {
                    return "bad number for " + arg + ": " + value;
                }
                *opt.target = int(number);
                matched = true;
            }
        }
        if (matched) {
            continue;
        }
        if (arg == "--out") {
            o.out = value;
        } else if (arg == "--kind") {
            if (!test_model_kind_from_name(value, o.model.kind)) {
                return std::string("unknown kind: ") + value;
            }
        } else if (arg == "--type") {
            if (!test_model_type_from_name(value, o.model.type)) {
                return std::string("unknown type: ") + value;
            }
        } else if (arg == "--seed") {
            // A seed must be non-negative and fit in long long before it widens to uint64_t.
            if (!parse_int(value, number) || number < 0) {
                return std::string("bad number for --seed: ") + value;
            }
            o.model.seed = uint64_t(number);
        } else if (arg == "--vocab") {
            o.model.vocab_path = value;
        } else if (arg == "--name") {
            o.model.name = value;
        } else if (arg == "--broken") {
            // The broken kind is only stored here; main checks the name.
            o.broken = value;
        } else if (arg == "--from") {
            o.from = value;
        } else if (arg == "--keep-bytes") {
            if (!parse_int(value, o.keep_bytes) || o.keep_bytes < 0) {
                return std::string("bad number for --keep-bytes: ") + value;
            }
        } else {
            return "unknown option " + arg;
        }
    }
    if (o.out.empty()) {
        return "--out is required";
    }
    return "";
}

}  // namespace

int main(int argc, char ** argv) {
    options o;
    const std::string complaint = parse(argc, argv, o);
    if (!complaint.empty()) {
        return usage(complaint);
    }
    std::string error;
    bool ok = false;
    // A non-empty --broken selects the broken-file path and the model flags are ignored. Otherwise
    // --from and --keep-bytes are ignored.
    if (!o.broken.empty()) {
        broken_model_kind kind;
        if (!broken_model_kind_from_name(o.broken, kind)) {
            return usage("unknown broken kind: " + o.broken);
        }
        ok = write_broken_model(o.out, kind, o.from, o.keep_bytes, error);
    } else {
        ok = write_test_model(o.out, o.model, error);
    }
    if (!ok) {
        std::fprintf(stderr, "make-test-model: %s\n", error.c_str());
        return 1;
    }
    return 0;
}
