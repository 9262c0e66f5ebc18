// Loads the backends once per test process, as the worker does at start-up.
#include "ggml-backend.h"
#include "llama.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace {

class backend_env : public ::testing::Environment {
public:
    void SetUp() override {
        llama_log_set([](ggml_log_level level, const char * text, void *) {
            if (level >= GGML_LOG_LEVEL_WARN) {
                std::fputs(text, stderr);
            }
        }, nullptr);
        ggml_backend_load_all();
        llama_backend_init();
    }
    void TearDown() override { llama_backend_free(); }
};

const auto * const g_env = ::testing::AddGlobalTestEnvironment(new backend_env);

}  // namespace
