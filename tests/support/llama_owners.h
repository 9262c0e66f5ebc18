// Owning pointers for llama.cpp handles, free of any test framework so that
// the fuzz target can use them too.
#pragma once

#include "llama.h"

#include <memory>

struct model_deleter {
    void operator()(llama_model * m) const { llama_model_free(m); }
};
struct context_deleter {
    void operator()(llama_context * c) const { llama_free(c); }
};
struct sampler_deleter {
    void operator()(llama_sampler * s) const { llama_sampler_free(s); }
};
using model_ptr   = std::unique_ptr<llama_model, model_deleter>;
using context_ptr = std::unique_ptr<llama_context, context_deleter>;
using sampler_ptr = std::unique_ptr<llama_sampler, sampler_deleter>;
