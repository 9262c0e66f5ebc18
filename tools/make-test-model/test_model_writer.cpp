/*
 * Writes a generated llama-architecture GGUF model. Q4_0 requests go to the quantizing path.
 * Otherwise a gguf context collects the hyperparameters and the tokenizer keys copied from a
 * vocabulary file, and that file's token count sets the vocabulary size for the tensor plan.
 * Tensors are registered in plan order, the header is written as metadata only, and
 * write_tensor_data then streams each tensor's bytes in the same order. That order has to match
 * the header's layout.
 */
#include "test_model_writer.h"

#include "gguf.h"
#include "quantized_model.h"
#include "tensor_data.h"
#include "tensor_plan.h"

#include <cstdio>
#include <memory>
#include <vector>

namespace {

// These deleters let unique_ptr free gguf and ggml contexts and close files on every early return.
struct gguf_deleter {
    void operator()(gguf_context * ctx) const { gguf_free(ctx); }
};
struct ggml_deleter {
    void operator()(ggml_context * ctx) const { ggml_free(ctx); }
};
struct file_closer {
    void operator()(std::FILE * f) const { std::fclose(f); }
};
using gguf_ptr = std::unique_ptr<gguf_context, gguf_deleter>;
using ggml_ptr = std::unique_ptr<ggml_context, ggml_deleter>;
using file_ptr = std::unique_ptr<std::FILE, file_closer>;

// Copies every tokenizer.* key of the vocabulary file into dst and returns
// the vocabulary size, or -1.
int64_t copy_tokenizer(gguf_context * dst, const std::string & vocab_path, std::string & error) {
    // no_alloc with a null ctx reads only the vocabulary file's metadata, not its tensor data.
    gguf_init_params params = {/*no_alloc =*/ true, /*ctx =*/ nullptr};
    gguf_ptr src(gguf_init_from_file(vocab_path.c_str(), params));
    if (!src) {
        error = "cannot read vocabulary " + vocab_path;
        return -1;
    }
    const int64_t tokens = gguf_find_key(src.get(), "tokenizer.ggml.tokens");
    if (tokens < 0) {
        error = "no tokenizer.ggml.tokens in " + vocab_path;
        return -1;
    }
    // gguf_set_kv copies all pairs; drop the ones that are not the tokenizer's.
    gguf_ptr tok(gguf_init_empty());
    gguf_set_kv(tok.get(), src.get());
    // Walking from the last index down keeps the indices still to be visited valid after a
    // removal. rfind(..., 0) != 0 means the key does not start with "tokenizer.".
    for (int64_t i = gguf_get_n_kv(tok.get()) - 1; i >= 0; --i) {
        const std::string key = gguf_get_key(tok.get(), i);
        if (key.rfind("tokenizer.", 0) != 0) {
            gguf_remove_key(tok.get(), key.c_str());
        }
    }
    gguf_set_kv(dst, tok.get());
    // The token array's length becomes n_vocab, the row count of token_embd and output.
    return int64_t(gguf_get_arr_n(src.get(), tokens));
}

uint32_t file_type_of(ggml_type type) {
    switch (type) {
        case GGML_TYPE_F16:  return 1;  // LLAMA_FTYPE_MOSTLY_F16
        case GGML_TYPE_Q8_0: return 7;  // LLAMA_FTYPE_MOSTLY_Q8_0
        default:             return 0;  // LLAMA_FTYPE_ALL_F32
    }
}

void set_hparams(gguf_context * ctx, const test_model_params & p) {
    gguf_set_val_str(ctx, "general.architecture", "llama");
    gguf_set_val_str(ctx, "general.name", p.name.c_str());
    gguf_set_val_u32(ctx, "general.file_type", file_type_of(p.type));
    gguf_set_val_u32(ctx, "llama.context_length", uint32_t(p.n_ctx_train));
    gguf_set_val_u32(ctx, "llama.embedding_length", uint32_t(p.n_embd));
    gguf_set_val_u32(ctx, "llama.block_count", uint32_t(p.n_layer));
    gguf_set_val_u32(ctx, "llama.feed_forward_length", uint32_t(p.n_ff));
    gguf_set_val_u32(ctx, "llama.attention.head_count", uint32_t(p.n_head));
    gguf_set_val_u32(ctx, "llama.attention.head_count_kv", uint32_t(test_model_kv_heads(p)));
    // RoPE spans the whole head: 64 embd over 4 heads gives 16.
    gguf_set_val_u32(ctx, "llama.rope.dimension_count", uint32_t(p.n_embd / p.n_head));
    gguf_set_val_f32(ctx, "llama.rope.freq_base", 10000.0f);
    gguf_set_val_f32(ctx, "llama.attention.layer_norm_rms_epsilon", 1e-5f);
    if (p.kind == test_model_kind::moe) {
        gguf_set_val_u32(ctx, "llama.expert_count", uint32_t(p.n_expert));
        gguf_set_val_u32(ctx, "llama.expert_used_count", uint32_t(p.n_expert_used));
    }
}

// Tensor descriptions for the header; no data is allocated.
ggml_ptr describe_tensors(gguf_context * gctx, const std::vector<planned_tensor> & plan) {
    // The context only needs room for one tensor header per planned tensor. A dense model with 2
    // layers plans 21: the embedding, 9 per layer, the output norm and the output.
    ggml_init_params params = {plan.size() * ggml_tensor_overhead(), nullptr, /*no_alloc =*/ true};
    ggml_ptr ctx(ggml_init(params));
    for (const planned_tensor & t : plan) {
        ggml_tensor * tensor = ggml_new_tensor(ctx.get(), t.type, t.n_dims, t.ne);
        ggml_set_name(tensor, t.name.c_str());
        gguf_add_tensor(gctx, tensor);
    }
    return ctx;
}

bool write_file(const std::string & path, const gguf_context * gctx, const std::vector<planned_tensor> & plan,
                uint64_t seed, std::string & error) {
    file_ptr file(std::fopen(path.c_str(), "wb"));
    if (!file) {
        error = "cannot open " + path + " for writing";
        return false;
    }
    // Only metadata is written here. Tensor data follows, each tensor padded to the context's
    // alignment by write_tensor_data.
    if (!gguf_write_to_file_ptr(gctx, file.get(), /*only_meta =*/ true)) {
        error = "cannot write the header of " + path;
        return false;
    }
    for (const planned_tensor & t : plan) {
        if (!write_tensor_data(file.get(), t, seed, gguf_get_alignment(gctx), error)) {
            return false;
        }
    }
    // Releasing before fclose keeps the closer from closing the file again. Checking fclose
    // catches buffered writes that fail only when flushed.
    if (std::fclose(file.release()) != 0) {
        error = "cannot finish writing " + path;
        return false;
    }
    return true;
}

}  // namespace

bool write_test_model(const std::string & path, const test_model_params & p, std::string & error) {
    if (!test_model_params_valid(p, error)) {
        return false;
    }
    if (p.type == GGML_TYPE_Q4_0) {
        return write_quantized_test_model(path, p, error);
    }
    gguf_ptr gctx(gguf_init_empty());
    set_hparams(gctx.get(), p);
    const std::string vocab = p.vocab_path.empty() ? test_model_default_vocab(p.kind) : p.vocab_path;
    const int64_t n_vocab = copy_tokenizer(gctx.get(), vocab, error);
    if (n_vocab < 0) {
        return false;
    }
    const std::vector<planned_tensor> plan = plan_llama_tensors(p, n_vocab);
    // tensors holds the ggml descriptions added to gctx and stays alive until the file is written.
    ggml_ptr tensors = describe_tensors(gctx.get(), plan);
    if (!write_file(path, gctx.get(), plan, p.seed, error)) {
        // Removes whatever was partly written to path.
        std::remove(path.c_str());
        return false;
    }
    return true;
}
