// Generated test models for GoogleTest tests: each distinct parameter set is
// written once into the test work directory and reused afterwards.
#pragma once

#include "broken_model.h"
#include "test_model_params.h"

#include <string>

using mw_test_model_params = test_model_params;

// Path of a model built from the parameters; generated on first use. Safe
// when several test processes ask for the same model at once. Throws
// std::runtime_error when the model cannot be written.
std::string mw_test_model(const mw_test_model_params & params = {});

// Where mw_test_model puts the model for these parameters (not generated).
std::string mw_test_model_path(const mw_test_model_params & params);

// A small q8_0 model whose matrices the CPU's extra buffer types (AMX, repacked
// kernels) take when it is loaded with the library's default parameters.
mw_test_model_params mw_q8_0_extra_buffer_model();

// Path of a broken model input of the given kind (a truncated one is cut from
// the default dense model). Throws std::runtime_error on failure.
std::string mw_broken_model(broken_model_kind kind);

// A path in the test work directory that does not exist.
std::string mw_missing_model_path();

// The test work directory (generated models, fixtures).
std::string mw_test_work_dir();
