// ggml's AMX matrix kernels are delivered where the build says it compiled
// them: on a CPU with AMX the CPU device lists the "AMX" buffer type, and a
// q8_0 model loaded with the library's default parameters holds weights in
// it. Without this, a build change that quietly drops the kernels would leave
// every other test passing. Elsewhere the test skips and says why.
#include "llama_test_util.h"
#include "test_models.h"

#include "ggml-backend.h"
#include "llama-ext.h"
#include "llama.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#if defined(__linux__) && defined(__x86_64__)
#include <sys/syscall.h>
#include <unistd.h>
#endif

#ifndef MW_AMX_KERNELS
#error "MW_AMX_KERNELS (0 or 1: did configure compile ggml's AMX kernels) must be defined"
#endif

namespace {

const auto * const env = ::testing::AddGlobalTestEnvironment(new backend_env);

// Whether /proc/cpuinfo lists `flag` among the CPU's flags.
bool cpu_reports(const std::string & flag) {
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string   line;
    while (std::getline(cpuinfo, line)) {
        if (line.rfind("flags", 0) != 0) {
            continue;
        }
        std::istringstream words(line.substr(line.find(':') + 1));
        std::string        word;
        while (words >> word) {
            if (word == flag) {
                return true;
            }
        }
        return false;
    }
    return false;
}

// Whether the kernel lets this process use AMX tile data (as the library asks
// before it lists the buffer type).
bool kernel_grants_tiles() {
#if defined(__linux__) && defined(__x86_64__)
    const int arch_req_xcomp_perm = 0x1023;
    const int xfeature_xtiledata  = 18;
    return syscall(SYS_arch_prctl, arch_req_xcomp_perm, xfeature_xtiledata) == 0;
#else
    return false;
#endif
}

// Names of the CPU device's extra buffer types, in the library's order.
std::vector<std::string> cpu_extra_buffer_types() {
    ggml_backend_dev_t cpu = ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU);
    EXPECT_NE(cpu, nullptr);
    if (cpu == nullptr) {
        return {};
    }
    auto get_extra = (ggml_backend_dev_get_extra_bufts_t) ggml_backend_reg_get_proc_address(
        ggml_backend_dev_backend_reg(cpu), "ggml_backend_dev_get_extra_bufts");
    std::vector<std::string> names;
    if (get_extra != nullptr) {
        for (ggml_backend_buffer_type_t * b = get_extra(cpu); b != nullptr && *b != nullptr; b++) {
            names.push_back(ggml_backend_buft_name(*b));
        }
    }
    return names;
}

std::string joined(const std::vector<std::string> & names) {
    std::string out;
    for (const std::string & n : names) {
        out += (out.empty() ? "" : ", ") + n;
    }
    return out.empty() ? "(none)" : out;
}

TEST(amx_kernels, are_listed_and_hold_q8_0_weights_where_built_and_the_cpu_has_amx) {
    if (!MW_AMX_KERNELS) {
        GTEST_SKIP() << "this build did not compile ggml's AMX kernels (configure: \"ggml AMX kernels: OFF\")";
    }
    if (!cpu_reports("amx_int8")) {
        GTEST_SKIP() << "this CPU reports no amx_int8 in /proc/cpuinfo";
    }
    if (!kernel_grants_tiles()) {
        GTEST_SKIP() << "the kernel does not grant this process AMX tile data";
    }

    const std::vector<std::string> extra = cpu_extra_buffer_types();
    const bool listed = std::find(extra.begin(), extra.end(), "AMX") != extra.end();
    ASSERT_TRUE(listed) << "no AMX among the CPU device's extra buffer types: " << joined(extra);

    llama_model_ptr model(
        llama_model_load_from_file(mw_test_model(mw_q8_0_extra_buffer_model()).c_str(), llama_model_default_params()));
    ASSERT_NE(model, nullptr);
    llama_context_params cp = llama_context_default_params();
    cp.n_ctx                = 64;
    llama_context_ptr ctx(llama_init_from_model(model.get(), cp));
    ASSERT_NE(ctx, nullptr);

    size_t                   amx_model = 0;
    std::vector<std::string> holding;
    for (const auto & [buft, mb] : llama_get_memory_breakdown(ctx.get())) {
        if (mb.model > 0) {
            holding.push_back(std::string(ggml_backend_buft_name(buft)) + " " + std::to_string(mb.model));
        }
        if (std::string(ggml_backend_buft_name(buft)) == "AMX") {
            amx_model += mb.model;
        }
    }
    EXPECT_GT(amx_model, 0u) << "no weights in AMX; weight bytes by buffer type: " << joined(holding);
}

}  // namespace
