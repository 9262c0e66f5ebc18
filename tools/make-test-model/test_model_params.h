// Parameters of a generated test model: a tiny (or, on request, large)
// llama-architecture GGUF with random weights and a real tokenizer.
#pragma once

#include "ggml.h"

#include <cstdint>
#include <string>

enum class test_model_kind {
    dense,  // SPM (llama) vocabulary, dense feed-forward
    bpe,    // BPE (qwen2) vocabulary with chat control tokens, dense feed-forward
    moe,    // SPM vocabulary, mixture-of-experts feed-forward
};

struct test_model_params {
    test_model_kind kind = test_model_kind::dense;
    int n_layer     = 2;
    int n_embd      = 64;
    int n_ff        = 128;
    int n_head      = 4;
    int n_head_kv   = 0;  // 0: same as n_head
    int n_expert      = 4;  // moe only
    int n_expert_used = 2;  // moe only
    int n_ctx_train = 4096;
    ggml_type type  = GGML_TYPE_F32;  // of the matrices; norms stay f32; q4_0 goes through llama_model_quantize
    uint64_t seed   = 1;
    std::string vocab_path;  // empty: the kind's default vocabulary
    std::string name = "mw test model";
};

// Bumped whenever the same parameters would produce a different file, so
// that cached models are regenerated.
constexpr int test_model_generator_version = 1;

// n_head_kv with 0 resolved to n_head.
int test_model_kv_heads(const test_model_params & params);

// Text forms used by the command line and in generated file names.
const char * test_model_kind_name(test_model_kind kind);
bool test_model_kind_from_name(const std::string & name, test_model_kind & kind);
const char * test_model_type_name(ggml_type type);
bool test_model_type_from_name(const std::string & name, ggml_type & type);

// The vocabulary file a kind uses when vocab_path is empty.
std::string test_model_default_vocab(test_model_kind kind);

// Checks shapes the library and the chosen type can handle; on failure
// returns false and explains in error.
bool test_model_params_valid(const test_model_params & params, std::string & error);
