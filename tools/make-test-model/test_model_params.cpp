/*
 * Gives model kinds and weight types their text forms, chooses the default vocabulary and checks
 * parameters before any file is written. Each from_name function tries the enumerators its name
 * function covers and compares names, so a new entry belongs in both. The vocabulary directory
 * comes from MW_VOCAB_DIR at build time, and the build stops if it is not defined.
 */
#include "test_model_params.h"

#ifndef MW_VOCAB_DIR
#error "MW_VOCAB_DIR must point at the pinned llama.cpp models directory"
#endif

int test_model_kv_heads(const test_model_params & p) {
    return p.n_head_kv == 0 ? p.n_head : p.n_head_kv;
}

const char * test_model_kind_name(test_model_kind kind) {
    switch (kind) {
        case test_model_kind::dense: return "dense";
        case test_model_kind::bpe:   return "bpe";
        case test_model_kind::moe:   return "moe";
    }
    return "?";
}

bool test_model_kind_from_name(const std::string & name, test_model_kind & kind) {
    for (test_model_kind k : {test_model_kind::dense, test_model_kind::bpe, test_model_kind::moe}) {
        if (name == test_model_kind_name(k)) {
            kind = k;
            return true;
        }
    }
    return false;
}

const char * test_model_type_name(ggml_type type) {
    switch (type) {
        case GGML_TYPE_F32:  return "f32";
        case GGML_TYPE_F16:  return "f16";
        case GGML_TYPE_Q8_0: return "q8_0";
        case GGML_TYPE_Q4_0: return "q4_0";
        // "?" never matches in test_model_type_from_name, because that loop only tries the four
        // listed types.
        default:             return "?";
    }
}

bool test_model_type_from_name(const std::string & name, ggml_type & type) {
    for (ggml_type t : {GGML_TYPE_F32, GGML_TYPE_F16, GGML_TYPE_Q8_0, GGML_TYPE_Q4_0}) {
        if (name == test_model_type_name(t)) {
            type = t;
            return true;
        }
    }
    return false;
}

std::string test_model_default_vocab(test_model_kind kind) {
    const std::string dir = MW_VOCAB_DIR;
    return dir + (kind == test_model_kind::bpe ? "/ggml-vocab-qwen2.gguf" : "/ggml-vocab-llama-spm.gguf");
}

bool test_model_params_valid(const test_model_params & p, std::string & error) {
    auto fail = [&](const std::string & msg) {
        error = msg;
        return false;
    };
    // This check comes first so that the later modulo operations never divide by zero. kv-heads 0
    // is allowed because test_model_kv_heads resolves it to heads, which is at least 1 by this
    // point.
    if (p.n_layer < 1 || p.n_embd < 1 || p.n_ff < 1 || p.n_head < 1 || p.n_head_kv < 0 || p.n_ctx_train < 1) {
        return fail("layers, embd, ff, heads and ctx-train must be at least 1, kv-heads at least 0");
    }
    if (p.n_embd % p.n_head != 0) {
        return fail("embd must be a multiple of heads");
    }
    if (p.n_head % test_model_kv_heads(p) != 0) {
        return fail("heads must be a multiple of kv-heads");
    }
    // The type is checked before ggml_blck_size is asked about it.
    if (p.type != GGML_TYPE_F32 && p.type != GGML_TYPE_F16 && p.type != GGML_TYPE_Q8_0 && p.type != GGML_TYPE_Q4_0) {
        return fail("type must be f32, f16, q8_0 or q4_0");
    }
    const int64_t blck = ggml_blck_size(p.type);
    // Rows are stored in whole blocks. f32 and f16 have block size 1, while q8_0 and q4_0 use 32,
    // so embd 64 and ff 128 pass but embd 48 does not.
    if (p.n_embd % blck != 0 || p.n_ff % blck != 0) {
        return fail("embd and ff must be multiples of the type's block size " + std::to_string(blck));
    }
    if (p.kind == test_model_kind::moe) {
        // Expert counts are checked only for moe; other kinds ignore them.
        if (p.n_expert < 2 || p.n_expert_used < 1 || p.n_expert_used > p.n_expert) {
            return fail("moe needs experts >= 2 and 1 <= experts-used <= experts");
        }
    }
    return true;
}
