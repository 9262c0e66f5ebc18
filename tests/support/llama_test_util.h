// Shared pieces of the GoogleTest tests that load models through llama.cpp:
// the library's owning pointers, the once-per-process backend start and greedy generation.
#pragma once

#include "ggml-backend.h"
#include "llama.h"
#include "llama-cpp.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

// Which of llama.cpp's and ggml's log lines reach stderr.
enum class llama_log_shown { nothing, errors, warnings };

// Loads every backend (the simulated GPU plugin too, when GGML_BACKEND_PATH
// names it) and starts llama.cpp once per test process, as the worker does at
// start-up. Register one per program:
//   const auto * const env = ::testing::AddGlobalTestEnvironment(new backend_env);
class backend_env : public ::testing::Environment {
  public:
    explicit backend_env(llama_log_shown shown = llama_log_shown::errors) : shown_(shown) {}

    void SetUp() override {
        llama_log_set(log_to_stderr, &shown_);
        ggml_backend_load_all();
        llama_backend_init();
    }

    void TearDown() override { llama_backend_free(); }

  private:
    static void log_to_stderr(ggml_log_level level, const char * text, void * data) {
        const llama_log_shown shown = *static_cast<const llama_log_shown *>(data);
        if (level == GGML_LOG_LEVEL_ERROR ? shown != llama_log_shown::nothing
                                          : level == GGML_LOG_LEVEL_WARN && shown == llama_log_shown::warnings) {
            std::fputs(text, stderr);
        }
    }

    llama_log_shown shown_;
};

// The tokens of `text` (a failed tokenization fails the test and gives none).
inline std::vector<llama_token> tokenize(const llama_vocab * vocab, const std::string & text, bool add_special,
                                         bool parse_special) {
    std::vector<llama_token> tokens(text.size() + 8);
    const int n = llama_tokenize(vocab, text.data(), int32_t(text.size()), tokens.data(), int32_t(tokens.size()),
                                 add_special, parse_special);
    EXPECT_GE(n, 0);
    tokens.resize(n < 0 ? 0 : size_t(n));
    return tokens;
}

// Generation of n tokens after the prompt, drawn by `sampler`; with
// stop_at_eog it ends early after an end-of-generation token.
inline std::vector<llama_token> sampled_generate(llama_context * ctx, std::vector<llama_token> prompt, int n,
                                                 llama_sampler * sampler, bool stop_at_eog) {
    const llama_vocab *      vocab = llama_model_get_vocab(llama_get_model(ctx));
    std::vector<llama_token> out;
    llama_batch              batch = llama_batch_get_one(prompt.data(), int32_t(prompt.size()));
    llama_token              next  = 0;
    for (int i = 0; i < n; ++i) {
        if (llama_decode(ctx, batch) != 0) {
            ADD_FAILURE() << "decode failed at step " << i;
            break;
        }
        next = llama_sampler_sample(sampler, ctx, -1);
        out.push_back(next);
        if (stop_at_eog && llama_vocab_is_eog(vocab, next)) {
            break;
        }
        batch = llama_batch_get_one(&next, 1);
    }
    return out;
}

// Greedy generation of n tokens after the prompt (see sampled_generate).
inline std::vector<llama_token> greedy_generate(llama_context * ctx, std::vector<llama_token> prompt, int n,
                                                bool stop_at_eog) {
    llama_sampler_ptr greedy(llama_sampler_init_greedy());
    return sampled_generate(ctx, std::move(prompt), n, greedy.get(), stop_at_eog);
}
