// Loads the backends once per test process, as the worker does at start-up.
#include "llama_test_util.h"

namespace {

const auto * const g_env = ::testing::AddGlobalTestEnvironment(new backend_env(llama_log_shown::warnings));

}  // namespace
