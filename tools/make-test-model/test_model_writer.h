// Writes a llama-architecture GGUF test model with deterministic random weights.
#pragma once

#include "test_model_params.h"

#include <string>

// Returns false and explains in error when the parameters are invalid, the
// vocabulary cannot be read or the file cannot be written (no file is left).
bool write_test_model(const std::string & path, const test_model_params & params, std::string & error);
