/*
 * Runs requests on the library in-process with the worker's CPU-only parameters. The constructor
 * loads the model and a single-sequence context. run tokenizes a prompt, keeps the longest cached
 * prefix and decodes the rest in n_batch chunks. It then samples and decodes one token at a time
 * until end-of-generation or the length limit. cache_ mirrors the tokens that sequence 0 holds and
 * is updated at every step that changes the memory, so the next run can reuse a shared prefix.
 * clear_memory_ms empties both.
 */
#include "direct_loop.h"

#include "clock.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <unistd.h>
#include <stdexcept>

namespace {

bool abort_requested(void * data) {
    // The library polls this through the context's abort callback. A true value in cancel_ asks it
    // to abort the decode.
    return static_cast<std::atomic<bool> *>(data)->load();
}

// Sampler order as added: top-k, top-p and min-p (each keeping at least one candidate),
// temperature, then a seeded draw.
llama_sampler * make_chain(const sampling & s) {
    llama_sampler * chain = llama_sampler_chain_init(llama_sampler_chain_default_params());
    llama_sampler_chain_add(chain, llama_sampler_init_top_k(s.top_k));
    llama_sampler_chain_add(chain, llama_sampler_init_top_p(s.top_p, 1));
    llama_sampler_chain_add(chain, llama_sampler_init_min_p(s.min_p, 1));
    llama_sampler_chain_add(chain, llama_sampler_init_temp(s.temp));
    llama_sampler_chain_add(chain, llama_sampler_init_dist(s.seed));
    return chain;
}

std::string piece(const llama_vocab * vocab, llama_token t) {
    char buf[256];
    // Special tokens are rendered (last argument true). A negative return means the buffer was too
    // small, and it yields an empty piece.
    const int32_t n = llama_token_to_piece(vocab, t, buf, sizeof(buf), 0, true);
    return std::string(buf, (size_t) std::max(n, 0));
}

// The event line a worker writes for a token, built and written the same way.
void write_tok(int fd, const std::string & text) {
    nlohmann::ordered_json ev;
    ev["ev"] = "tok";
    ev["id"] = 1;
    ev["t"]  = text;
    // The replace handler stops invalid UTF-8 from throwing, since a piece can end mid-character.
    std::string line = ev.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    line += '\n';
    if (write(fd, line.data(), line.size()) < 0) {
        throw std::runtime_error("cannot stream a token");
    }
}

}  // namespace

direct_loop::direct_loop(const std::string & model_path, const loop_settings & settings) {
    // the worker's --cpu-only parameters
    static ggml_backend_dev_t no_devices[] = { nullptr };
    llama_model_params mp = llama_model_default_params();
    mp.devices      = no_devices;
    mp.n_gpu_layers = 0;
    model_ = llama_model_load_from_file(model_path.c_str(), mp);
    if (model_ == nullptr) {
        throw std::runtime_error("cannot load " + model_path);
    }

    llama_context_params cp = llama_context_default_params();
    cp.n_ctx               = settings.n_ctx;
    // n_batch also sets the chunk size of the prompt decode in run.
    cp.n_batch             = 2048;
    cp.n_ubatch            = 512;
    cp.n_seq_max           = 1;
    cp.n_threads           = settings.n_threads;
    cp.n_threads_batch     = settings.n_threads;
    cp.abort_callback      = abort_requested;
    cp.abort_callback_data = &cancel_;
    cp.no_perf             = true;
    cp.swa_full            = false;
    ctx_ = llama_init_from_model(model_, cp);
    if (ctx_ == nullptr) {
        llama_model_free(model_);
        throw std::runtime_error("cannot create a context for " + model_path);
    }
    vocab_ = llama_model_get_vocab(model_);
}

direct_loop::~direct_loop() {
    llama_free(ctx_);
    llama_model_free(model_);
}

// Example: cache [a,b,c,d] and tokens [a,b,x] give keep 2; positions 2 and up are removed from
// sequence 0, and cache_ shrinks to 2. With tokens [a,b] and cache [a,b,c], keep reaches 2 ==
// tokens.size() and drops to 1, so b is decoded again to produce logits.
size_t direct_loop::keep_prefix(const std::vector<llama_token> & tokens) {
    size_t keep = 0;
    while (keep < cache_.size() && keep < tokens.size() && cache_[keep] == tokens[keep]) {
        ++keep;
    }
    if (keep > 0 && keep == tokens.size()) {
        --keep;  // fresh logits need one decoded prompt token
    }
    if (keep < cache_.size()) {
        llama_memory_seq_rm(llama_get_memory(ctx_), 0, (llama_pos) keep, -1);
        cache_.resize(keep);
    }
    return keep;
}

request_timing direct_loop::run(const prompt & p, const sampling & s, int stream_fd) {
    request_timing r;
    const double t0 = now_ms();
    std::vector<llama_token> tokens = tokenize_prompt(vocab_, p);
    r.n_prompt = tokens.size();
    r.n_reused = keep_prefix(tokens);

    const size_t n_batch = llama_n_batch(ctx_);
    // Example: 5000 tokens with 1200 reused and n_batch 2048 decode chunks of 2048 and 1752.
    for (size_t i = r.n_reused; i < tokens.size(); i += n_batch) {
        const size_t n = std::min(tokens.size() - i, n_batch);
        if (llama_decode(ctx_, llama_batch_get_one(tokens.data() + i, (int32_t) n)) != 0) {
            throw std::runtime_error("prompt decode failed");
        }
        // cache_ grows only after a chunk decoded successfully, so it never lists tokens the
        // memory lacks.
        cache_.insert(cache_.end(), tokens.begin() + i, tokens.begin() + i + n);
    }

    llama_sampler * chain = make_chain(s);
    // Example of the limit: n_ctx 4096, prompt 2048 and max_tokens 256 give 256; a prompt of 4000
    // gives 96. A max_tokens of 0 still allows one token.
    const int limit = std::min((int) llama_n_ctx(ctx_) - (int) r.n_prompt, std::max(s.max_tokens, 1));
    r.reason = "length";
    double t1 = 0;
    std::string text;
    while (true) {
        // Index -1 samples from the logits of the last decoded token.
        llama_token t = llama_sampler_sample(chain, ctx_, -1);
        if (llama_vocab_is_eog(vocab_, t)) {
            r.reason = "eog";
            break;
        }
        const std::string tok = piece(vocab_, t);
        text += tok;
        if (stream_fd >= 0) {
            write_tok(stream_fd, tok);
        }
        // t1 is taken after the first token is sampled and streamed. prompt_ms thus covers
        // tokenizing, prompt decode and the first sample; gen_ms covers the rest.
        if (t1 == 0) {
            t1 = now_ms();
        }
        if (llama_decode(ctx_, llama_batch_get_one(&t, 1)) != 0) {
            throw std::runtime_error("token decode failed");
        }
        cache_.push_back(t);
        if (++r.n_gen == limit) {
            break;
        }
    }
    llama_sampler_free(chain);
    const double t2 = now_ms();
    // When end-of-generation comes first, gen_ms is 0 and prompt_ms spans the whole request.
    if (t1 == 0) {
        t1 = t2;
    }
    r.prompt_ms = t1 - t0;
    r.gen_ms    = t2 - t1;
    return r;
}

double direct_loop::clear_memory_ms() {
    const double t = now_ms();
    // true clears the data buffers as well as the metadata, the cost this method exists to time.
    llama_memory_clear(llama_get_memory(ctx_), true);
    cache_.clear();
    return now_ms() - t;
}
