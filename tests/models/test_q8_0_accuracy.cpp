// q8_0 logits against the f32 model with the same generated weights, both
// loaded with the library's default model parameters, so the q8_0 matrices
// take the CPU's extra buffer types (AMX or repacked kernels where the build
// and the CPU have them). A broken kernel moves the logits far from f32.
#include "llama_test_util.h"
#include "test_models.h"

#include "llama.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

namespace {

const auto * const env = ::testing::AddGlobalTestEnvironment(new backend_env);

constexpr int n_positions = 48;

// Bounds: the figures this test prints with the GCC build (AMX kernels off)
// on an AMD EPYC Zen 4 (avx512 with vnni and bf16, no AMX), + 20 %:
// KL 9.022e-4, relative error 0.02124. The clang build printed the same.
constexpr double max_kl = 9.022e-4 * 1.2;
constexpr double max_rel_err = 0.02124 * 1.2;

mw_test_model_params model_params(ggml_type type, uint64_t seed) {
    mw_test_model_params p;
    p.n_layer = 4;
    p.n_embd = 256;
    p.n_ff = 512;
    p.n_ctx_train = 512;
    p.type = type;
    p.seed = seed;
    return p;
}

// Logits of every position of one batch, n_positions x n_vocab.
std::vector<float> batch_logits(const mw_test_model_params & params, int & n_vocab) {
    llama_model_ptr model(llama_model_load_from_file(mw_test_model(params).c_str(), llama_model_default_params()));
    if (!model) {
        ADD_FAILURE() << "load failed";
        return {};
    }
    llama_context_params cp = llama_context_default_params();
    cp.n_ctx = 128;
    llama_context_ptr ctx(llama_init_from_model(model.get(), cp));
    if (!ctx) {
        ADD_FAILURE() << "context failed";
        return {};
    }
    n_vocab = llama_vocab_n_tokens(llama_model_get_vocab(model.get()));

    llama_batch batch = llama_batch_init(n_positions, 0, 1);
    for (int i = 0; i < n_positions; ++i) {
        batch.token[i] = i == 0 ? 1 : 100 + (i * 7919) % (n_vocab - 100);
        batch.pos[i] = i;
        batch.n_seq_id[i] = 1;
        batch.seq_id[i][0] = 0;
        batch.logits[i] = true;
    }
    batch.n_tokens = n_positions;
    std::vector<float> out;
    if (llama_decode(ctx.get(), batch) == 0) {
        const float * logits = llama_get_logits(ctx.get());
        out.assign(logits, logits + size_t(n_positions) * n_vocab);
    } else {
        ADD_FAILURE() << "decode failed";
    }
    llama_batch_free(batch);
    return out;
}

struct distance {
    double kl = 0;       // mean over positions of KL(softmax(ref) || softmax(got))
    double rel_err = 0;  // |got - ref| / |ref| over all logits
};

distance compare(const std::vector<float> & ref, const std::vector<float> & got, int n_vocab) {
    distance d;
    double diff2 = 0, ref2 = 0;
    for (int p = 0; p < n_positions; ++p) {
        const float * r = ref.data() + size_t(p) * n_vocab;
        const float * g = got.data() + size_t(p) * n_vocab;
        const double r_max = *std::max_element(r, r + n_vocab);
        const double g_max = *std::max_element(g, g + n_vocab);
        double r_sum = 0, g_sum = 0;
        for (int i = 0; i < n_vocab; ++i) {
            r_sum += std::exp(r[i] - r_max);
            g_sum += std::exp(g[i] - g_max);
        }
        const double r_lse = r_max + std::log(r_sum), g_lse = g_max + std::log(g_sum);
        double kl = 0;
        for (int i = 0; i < n_vocab; ++i) {
            const double lr = r[i] - r_lse, lg = g[i] - g_lse;
            kl += std::exp(lr) * (lr - lg);
            diff2 += double(g[i] - r[i]) * (g[i] - r[i]);
            ref2 += double(r[i]) * r[i];
        }
        d.kl += kl / n_positions;
    }
    d.rel_err = std::sqrt(diff2 / ref2);
    return d;
}

TEST(q8_0_accuracy, logits_stay_close_to_f32_with_same_weights) {
    int n_vocab = 0, n_vocab_q = 0;
    const std::vector<float> f32 = batch_logits(model_params(GGML_TYPE_F32, 1), n_vocab);
    const std::vector<float> q8 = batch_logits(model_params(GGML_TYPE_Q8_0, 1), n_vocab_q);
    ASSERT_FALSE(f32.empty());
    ASSERT_FALSE(q8.empty());
    ASSERT_EQ(n_vocab, n_vocab_q);

    const distance d = compare(f32, q8, n_vocab);
    std::printf("q8_0 vs f32: KL %.4g, relative error %.4g\n", d.kl, d.rel_err);
    EXPECT_LT(d.kl, max_kl);
    EXPECT_LT(d.rel_err, max_rel_err);

    // The bounds catch gross breakage: other weights (as a kernel reading the
    // wrong blocks would give) land far outside them.
    const std::vector<float> other = batch_logits(model_params(GGML_TYPE_Q8_0, 2), n_vocab_q);
    ASSERT_FALSE(other.empty());
    const distance wrong = compare(f32, other, n_vocab);
    std::printf("other weights vs f32: KL %.4g, relative error %.4g\n", wrong.kl, wrong.rel_err);
    EXPECT_GT(wrong.kl, 10 * max_kl);
    EXPECT_GT(wrong.rel_err, 10 * max_rel_err);
}

}  // namespace
