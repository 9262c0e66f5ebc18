// Q4_0 test models, made the way users get them: an f32 model quantized by the library.
#pragma once

#include "test_model_params.h"

#include <string>

// Writes the f32 form of params next to path, quantizes it into path with
// llama_model_quantize and removes the f32 file. Returns false and explains in
// error on failure (no file is left).
bool write_quantized_test_model(const std::string & path, const test_model_params & params, std::string & error);
