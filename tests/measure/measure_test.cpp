// The log filter of trial loads, and trial loads on the CPU alone: what they
// report, and that every failure frees everything and restores the callback.

#include "common/fit/measure.h"

#include "tests/support/log_capture.h"
#include "test_models.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <utility>
#include <vector>

namespace {

struct recorded_message {
    ggml_log_level level;
    std::string    text;
};

// Stands in for the application's log callback while a test runs.
struct recorder {
    std::vector<recorded_message> messages;
    ggml_log_callback             prev_callback  = nullptr;
    void *                        prev_user_data = nullptr;

    recorder() {
        llama_log_get(&prev_callback, &prev_user_data);
        llama_log_set(callback, this);
    }
    ~recorder() { llama_log_set(prev_callback, prev_user_data); }

    static void callback(ggml_log_level level, const char * text, void * user_data) {
        static_cast<recorder *>(user_data)->messages.push_back({ level, text });
    }

    bool installed() const {
        ggml_log_callback cb = nullptr;
        void *            ud = nullptr;
        llama_log_get(&cb, &ud);
        return cb == callback && ud == this;
    }

    bool saw(ggml_log_level level) const {
        for (const auto & m : messages) {
            if (m.level == level) {
                return true;
            }
        }
        return false;
    }
};

// Sends one message of each level through whatever callback is installed now,
// as the libraries would.
void relay_all_levels() {
    ggml_log_callback cb = nullptr;
    void *            ud = nullptr;
    llama_log_get(&cb, &ud);
    for (int level = GGML_LOG_LEVEL_NONE; level <= GGML_LOG_LEVEL_CONT; level++) {
        cb((ggml_log_level) level, "x", ud);
    }
}

std::vector<ggml_log_level> levels_of(const recorder & rec) {
    std::vector<ggml_log_level> out;
    for (const auto & m : rec.messages) {
        out.push_back(m.level);
    }
    return out;
}

const ggml_log_level D = GGML_LOG_LEVEL_DEBUG;

}  // namespace

TEST(LogScope, DemotesLevelsBelowTheMinimum) {
    struct test_case {
        int                         min_level;
        std::vector<ggml_log_level> want;  // for NONE, DEBUG, INFO, WARN, ERROR, CONT
    };
    const test_case cases[] = {
        { GGML_LOG_LEVEL_ERROR, { D, D, D, D, GGML_LOG_LEVEL_ERROR, GGML_LOG_LEVEL_CONT } },
        { GGML_LOG_LEVEL_NONE, { GGML_LOG_LEVEL_NONE, D, GGML_LOG_LEVEL_INFO, GGML_LOG_LEVEL_WARN,
                                 GGML_LOG_LEVEL_ERROR, GGML_LOG_LEVEL_CONT } },
        { 6, { D, D, D, D, D, D } },
    };
    for (const auto & c : cases) {
        recorder rec;
        {
            common_fit_log_scope scope((ggml_log_level) c.min_level);
            EXPECT_FALSE(rec.installed());
            relay_all_levels();
        }
        EXPECT_TRUE(rec.installed());
        EXPECT_EQ(levels_of(rec), c.want) << "min level " << c.min_level;
        for (const auto & m : rec.messages) {
            EXPECT_EQ(m.text, "x");
        }
    }
}

class TrialLoad : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { llama_backend_init(); }

    llama_model_params mparams = llama_model_default_params();
    llama_context_params cparams = small_context();

    static llama_context_params small_context() {
        llama_context_params p = llama_context_default_params();
        p.n_ctx   = 256;
        p.n_batch = 256;
        p.n_ubatch = 256;
        return p;
    }
};

TEST_F(TrialLoad, CpuOnlyModelReportsHostAndFacts) {
    const std::string path = mw_test_model();
    mparams.main_gpu   = -1;  // no device at all
    mparams.split_mode = LLAMA_SPLIT_MODE_NONE;

    std::vector<ggml_backend_dev_t> devices{ nullptr, nullptr };
    uint32_t n_layer = 0, n_ctx_train = 0, n_expert = 7;
    const auto records = common_get_device_memory_data_impl(path.c_str(), mparams, cparams, devices, n_layer,
                                                            n_ctx_train, n_expert, GGML_LOG_LEVEL_ERROR);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_TRUE(devices.empty());
    EXPECT_GT(records[0].model, 0u);
    EXPECT_GT(records[0].context, 0u);
    EXPECT_GT(records[0].compute, 0u);
    EXPECT_GT(records[0].total, 0u);
    EXPECT_EQ(n_layer, 2u);
    EXPECT_EQ(n_ctx_train, 4096u);
    EXPECT_EQ(n_expert, 0u);

    // the trial parameters are a copy: the caller's record keeps its load mode
    EXPECT_FALSE(mparams.no_alloc);
    EXPECT_EQ(mparams.load_mode, llama_model_default_params().load_mode);
}

TEST_F(TrialLoad, ExpertCountAndContextLength) {
    mw_test_model_params moe;
    moe.kind = test_model_kind::moe;
    const std::string path = mw_test_model(moe);

    std::vector<ggml_backend_dev_t> devices;
    uint32_t n_layer = 0, n_ctx_train = 0, n_expert = 0;
    common_get_device_memory_data_impl(path.c_str(), mparams, cparams, devices, n_layer, n_ctx_train, n_expert,
                                       GGML_LOG_LEVEL_ERROR);
    EXPECT_EQ(n_expert, 4u);

    // context length 0 lets the library choose the training length
    cparams.n_ctx = 0;
    uint32_t train = 0, chosen = 0;
    const auto rows = common_fit_measure(path.c_str(), mparams, cparams, &train, &chosen, GGML_LOG_LEVEL_ERROR);
    EXPECT_EQ(train, 4096u);
    EXPECT_EQ(chosen, 4096u);
    EXPECT_FALSE(rows.empty());

    const auto only_rows = common_fit_measure(path.c_str(), mparams, cparams, nullptr, nullptr, GGML_LOG_LEVEL_ERROR);
    EXPECT_EQ(only_rows.size(), rows.size());
}

// Each failure text; afterwards the application's callback is back and the
// outputs of the device measurement are untouched.
TEST_F(TrialLoad, FailuresRestoreCallbackAndKeepOutputs) {
    const std::string good = mw_test_model();
    const std::string missing = mw_missing_model_path();
    llama_context_params no_batch = cparams;
    no_batch.n_batch  = 0;
    no_batch.n_ubatch = 0;

    const struct {
        std::string          path;
        llama_context_params cparams;
        const char *         what;
    } cases[] = {
        { missing, cparams, "failed to load model" },
        { good, no_batch, "failed to create llama_context from model" },
    };

    for (const auto & c : cases) {
        recorder rec;
        std::vector<ggml_backend_dev_t> devices{ nullptr };
        uint32_t n_layer = 11, n_ctx_train = 12, n_expert = 13;
        try {
            common_get_device_memory_data_impl(c.path.c_str(), mparams, c.cparams, devices, n_layer, n_ctx_train,
                                               n_expert, GGML_LOG_LEVEL_ERROR);
            ADD_FAILURE() << "no exception for " << c.what;
        } catch (const std::runtime_error & e) {
            EXPECT_STREQ(e.what(), c.what);
        }
        EXPECT_TRUE(rec.installed()) << c.what;
        EXPECT_EQ(devices.size(), 1u);
        EXPECT_EQ(n_layer, 11u);
        EXPECT_EQ(n_ctx_train, 12u);
        EXPECT_EQ(n_expert, 13u);
        // the library's own error came through at its level; nothing below ERROR did
        EXPECT_TRUE(rec.saw(GGML_LOG_LEVEL_ERROR)) << c.what;
        EXPECT_FALSE(rec.saw(GGML_LOG_LEVEL_INFO)) << c.what;
        EXPECT_FALSE(rec.saw(GGML_LOG_LEVEL_WARN)) << c.what;

        rec.messages.clear();
        uint32_t train = 21, chosen = 22;
        try {
            common_fit_measure(c.path.c_str(), mparams, c.cparams, &train, &chosen, GGML_LOG_LEVEL_ERROR);
            ADD_FAILURE() << "no exception for " << c.what;
        } catch (const std::runtime_error & e) {
            EXPECT_STREQ(e.what(), c.what);
        }
        EXPECT_TRUE(rec.installed()) << c.what;
        EXPECT_EQ(train, 21u);
        EXPECT_EQ(chosen, 22u);

        // later library messages reach the application at their own levels again
        rec.messages.clear();
        relay_all_levels();
        EXPECT_TRUE(rec.saw(GGML_LOG_LEVEL_INFO));
    }
}

// With the minimum at NONE the filter passes everything, so the load's info
// messages reach the application unchanged; with ERROR they arrive as debug.
TEST_F(TrialLoad, LoadMessagesPassThroughTheFilter) {
    const std::string path = mw_test_model();
    for (ggml_log_level min_level : { GGML_LOG_LEVEL_NONE, GGML_LOG_LEVEL_ERROR }) {
        recorder rec;
        common_fit_measure(path.c_str(), mparams, cparams, nullptr, nullptr, min_level);
        EXPECT_TRUE(rec.installed());
        EXPECT_EQ(rec.saw(GGML_LOG_LEVEL_INFO), min_level == GGML_LOG_LEVEL_NONE);
        if (min_level == GGML_LOG_LEVEL_ERROR) {
            EXPECT_TRUE(rec.saw(GGML_LOG_LEVEL_DEBUG));
        }
    }
}

namespace {

// The library's own figures for a model on the CPU alone: the sums over every
// buffer type, and the weight bytes of CPU buffer types that do not call
// themselves host (the CPU backend's repacked weights).
struct library_breakdown {
    llama_memory_breakdown_data all{};
    size_t                      cpu_not_host_model = 0;
};

library_breakdown breakdown_of(const std::string & path, llama_model_params mparams,
                               const llama_context_params & cparams) {
    mparams.load_mode = LLAMA_LOAD_MODE_NONE;
    mparams.no_alloc  = true;
    model_owner model;
    model.model = llama_model_load_from_file(path.c_str(), mparams);
    EXPECT_NE(model.model, nullptr);
    context_owner ctx;
    ctx.ctx = model.model ? llama_init_from_model(model.model, cparams) : nullptr;
    library_breakdown out;
    if (ctx.ctx == nullptr) {
        ADD_FAILURE() << "no context";
        return out;
    }
    for (const auto & [buft, mb] : llama_get_memory_breakdown(ctx.ctx)) {
        out.all.model += mb.model;
        out.all.context += mb.context;
        out.all.compute += mb.compute;
        ggml_backend_dev_t dev = ggml_backend_buft_get_device(buft);
        if (!ggml_backend_buft_is_host(buft) && dev != nullptr &&
            ggml_backend_dev_type(dev) == GGML_BACKEND_DEVICE_TYPE_CPU) {
            out.cpu_not_host_model += mb.model;
        }
    }
    return out;
}

// The Host line of the breakdown table: (self, model) in MiB, or (-1, -1).
std::pair<long long, long long> host_line_mib(const std::string & log) {
    const std::string marker = "|   - Host ";
    const size_t      at     = log.find(marker);
    if (at == std::string::npos) {
        return { -1, -1 };
    }
    long long self = -1, model = -1;
    const size_t cells = log.find('|', at + 1);
    if (std::sscanf(log.c_str() + cells + 1, " %lld = %lld", &self, &model) != 2) {
        return { -1, -1 };
    }
    return { self, model };
}

}  // namespace

// Q4_0 weights that the CPU backend repacks sit in a buffer type that is not
// "host" but whose device is the CPU: they are host memory all the same, in the
// rows, in the host record the fitting projects with, and in the table.
TEST_F(TrialLoad, CpuRepackedWeightsCountAsHostMemory) {
    mw_test_model_params q4;
    q4.type    = GGML_TYPE_Q4_0;
    q4.n_layer = 4;
    q4.n_embd  = 256;
    q4.n_ff    = 512;
    const std::string path = mw_test_model(q4);

    const library_breakdown lib = breakdown_of(path, mparams, cparams);
    if (lib.cpu_not_host_model == 0) {
        GTEST_SKIP() << "this CPU does not repack Q4_0 weights";
    }
    ASSERT_GT(lib.all.model, lib.cpu_not_host_model);

    const auto rows = common_fit_measure(path.c_str(), mparams, cparams, nullptr, nullptr, GGML_LOG_LEVEL_ERROR);
    EXPECT_EQ(rows.size(), 1u) << rows.back().name;  // the host row, no row of its own for the repacked weights
    EXPECT_EQ(rows[0].kind, 1);
    EXPECT_EQ(rows[0].model, lib.all.model);
    EXPECT_EQ(rows[0].context, lib.all.context);
    EXPECT_EQ(rows[0].compute, lib.all.compute);

    verbosity_guard v(4);
    recorder        library_messages;  // keeps the libraries' own lines out of the captured table
    log_capture     cap;
    std::vector<ggml_backend_dev_t> devices;
    uint32_t n_layer = 0, n_ctx_train = 0, n_expert = 0;
    const auto records = common_get_device_memory_data_impl(path.c_str(), mparams, cparams, devices, n_layer,
                                                            n_ctx_train, n_expert, GGML_LOG_LEVEL_ERROR);
    const std::string table = cap.finish();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].model, lib.all.model);
    EXPECT_EQ(records[0].context, lib.all.context);
    EXPECT_EQ(records[0].compute, lib.all.compute);

    const uint64_t self = lib.all.model + lib.all.context + lib.all.compute;
    EXPECT_EQ(host_line_mib(table), std::make_pair((long long) (self >> 20), (long long) (lib.all.model >> 20)))
        << table;
    EXPECT_EQ(table.find("CPU_REPACK"), std::string::npos) << table;
}
