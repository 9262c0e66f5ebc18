/*
 * Turns test model parameters into the ordered list of tensors that the writer declares in the
 * header and then fills. The order is the token embedding, then per-layer norms, attention and
 * feed-forward weights, then the output norm and output. Mixture-of-experts layers replace the
 * three feed-forward matrices with a router and three stacked expert matrices.
 */
#include "tensor_plan.h"

#include <cmath>
#include <cstdio>

namespace {

std::string layer_name(int il, const char * what) {
    char buf[128];
    // Produces names like blk.0.attn_q.weight; snprintf cuts anything past 127 characters.
    std::snprintf(buf, sizeof(buf), "blk.%d.%s.weight", il, what);
    return buf;
}

// A one-dimensional f32 vector of n values. Its amplitude of 0 makes it all ones.
planned_tensor norm(std::string name, int64_t n) {
    planned_tensor t;
    t.name = std::move(name);
    t.ne[0] = n;
    return t;
}

// A weight whose rows have n_in elements: std 1/sqrt(n_in) keeps activations
// at unit scale through the residual stream.
planned_tensor matrix(std::string name, ggml_type type, int64_t n_in, int64_t n_out, int64_t n_mat = 1,
                      float gain = 1.0f) {
    planned_tensor t;
    t.name = std::move(name);
    t.n_dims = n_mat > 1 ? 3 : 2;
    t.ne[0] = n_in;
    t.ne[1] = n_out;
    t.ne[2] = n_mat;
    t.type = type;
    // A uniform range [-a, a] has standard deviation a / sqrt(3), so a = gain * sqrt(3 / n_in)
    // gives gain / sqrt(n_in). For n_in = 64 and gain 1, a is about 0.2165.
    t.amplitude = gain * std::sqrt(3.0f / float(n_in));
    return t;
}

}  // namespace

std::vector<planned_tensor> plan_llama_tensors(const test_model_params & p, int64_t n_vocab) {
    const int64_t n_embd = p.n_embd;
    const int64_t n_ff = p.n_ff;
    // K and V project to kv-heads heads of size n_embd / n_head: 64 embd, 4 heads and 2 kv-heads
    // give 32.
    const int64_t n_embd_kv = n_embd / p.n_head * test_model_kv_heads(p);
    const bool moe = p.kind == test_model_kind::moe;

    // The token embedding's gain makes its amplitude exactly 1, since sqrt(n_embd / 3) * sqrt(3 /
    // n_embd) = 1.
    std::vector<planned_tensor> out;
    // Embedding rows are normalised before use, so their scale is free; the
    // output gain spreads the logits enough that greedy picks vary.
    out.push_back(matrix("token_embd.weight", p.type, n_embd, n_vocab, 1, std::sqrt(float(n_embd) / 3.0f)));
    for (int il = 0; il < p.n_layer; ++il) {
        out.push_back(norm(layer_name(il, "attn_norm"), n_embd));
        out.push_back(matrix(layer_name(il, "attn_q"), p.type, n_embd, n_embd));
        out.push_back(matrix(layer_name(il, "attn_k"), p.type, n_embd, n_embd_kv));
        out.push_back(matrix(layer_name(il, "attn_v"), p.type, n_embd, n_embd_kv));
        out.push_back(matrix(layer_name(il, "attn_output"), p.type, n_embd, n_embd));
        out.push_back(norm(layer_name(il, "ffn_norm"), n_embd));
        if (moe) {
            // The router stays f32, as quantizers leave it.
            out.push_back(matrix(layer_name(il, "ffn_gate_inp"), GGML_TYPE_F32, n_embd, p.n_expert));
            // Expert stacks are three-dimensional, with n_expert as the third extent.
            out.push_back(matrix(layer_name(il, "ffn_gate_exps"), p.type, n_embd, n_ff, p.n_expert));
            out.push_back(matrix(layer_name(il, "ffn_up_exps"), p.type, n_embd, n_ff, p.n_expert));
            out.push_back(matrix(layer_name(il, "ffn_down_exps"), p.type, n_ff, n_embd, p.n_expert));
        } else {
            out.push_back(matrix(layer_name(il, "ffn_gate"), p.type, n_embd, n_ff));
            out.push_back(matrix(layer_name(il, "ffn_up"), p.type, n_embd, n_ff));
            out.push_back(matrix(layer_name(il, "ffn_down"), p.type, n_ff, n_embd));
        }
    }
    out.push_back(norm("output_norm.weight", n_embd));
    out.push_back(matrix("output.weight", p.type, n_embd, n_vocab, 1, 2.0f));
    return out;
}
