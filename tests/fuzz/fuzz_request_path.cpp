// Feeds arbitrary bytes through the worker's request path on a tiny generated
// model: the reader's line splitting, parsing and "op" handling, the request
// loop's dispatch and exception reporting, and the worker's own generation
// handler (segments, token budget and length check, prefix reuse against the
// token cache, batched prompt decode, sampler chain, stop strings, UTF-8
// hold-back, the closing event). Requests of one input share one context, so
// the order in which the handler changes the cache and the memory matters.
//
// Aborts when an event line is not one JSON object with "ev" first; when a
// served "gen" does not end with exactly one "done" or request-bound error,
// as the last event of its id; when the context memory and the token cache
// disagree after a request; or when a request ends cancelled although every
// cancel of the input came before it (intake finishes before serving starts).

#include "worker/events.h"
#include "worker/generation.h"
#include "worker/request-numbers.h"
#include "worker/requests.h"
#include "worker/state.h"

#include "llama-cpp.h"
#include "memory_check.h"
#include "test_models.h"

#include <ggml-backend.h>
#include <llama.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

using json = nlohmann::ordered_json;

namespace {

// The library pads every context to at least 256 positions, so the context
// cannot keep a request short: a request may generate at most this many
// tokens (a larger "max_tokens", or none, is lowered to it before serving).
// With the 151k-token vocabulary a token costs about a millisecond here.
constexpr int32_t max_generated = 4;
// Only the first requests of an input are served, which bounds one input to
// tens of milliseconds; the rest are dropped as at a quit.
constexpr size_t  max_served    = 16;
constexpr uint32_t fuzz_n_ctx   = 256;
// A small batch, so that longer prompts are decoded in several chunks.
constexpr uint32_t fuzz_n_batch = 32;

[[noreturn]] void fail(const char * what, const std::string & detail) {
    std::fprintf(stderr, "fuzz_request_path: %s: %s\n", what, detail.c_str());
    std::abort();
}

// One model with its context, wired the way start-up wires them.
struct fuzz_worker {
    llama_model_ptr     model;
    llama_context_ptr   ctx;
    request_queue_state queue;
    generation_state    gen;

    explicit fuzz_worker(const mw_test_model_params & params) {
        const std::string  path = mw_test_model(params);
        llama_model_params mp   = llama_model_default_params();
        mp.n_gpu_layers         = 0;
        model.reset(llama_model_load_from_file(path.c_str(), mp));
        if (!model) {
            fail("cannot load model", path);
        }
        llama_context_params cp = llama_context_default_params();
        cp.n_ctx                = fuzz_n_ctx;
        cp.n_batch              = fuzz_n_batch;
        cp.n_ubatch             = fuzz_n_batch;
        cp.n_seq_max            = 1;
        cp.no_perf              = true;
        // one thread: no compute threads spinning beside the fuzzer
        cp.n_threads            = 1;
        cp.n_threads_batch      = 1;
        cp.abort_callback       = decode_abort_requested;
        cp.abort_callback_data  = &queue;
        ctx.reset(llama_init_from_model(model.get(), cp));
        if (!ctx) {
            fail("cannot create context", path);
        }
        gen.model       = model.get();
        gen.ctx         = ctx.get();
        gen.vocab       = llama_model_get_vocab(model.get());
        gen.queue_state = &queue;
    }

    // Every input starts from an empty memory and fresh flags.
    void reset() {
        llama_memory_clear(llama_get_memory(ctx.get()), true);
        gen.token_cache.clear();
        queue.pending_requests.clear();
        queue.cancel_requested.store(false);
        queue.quit_requested.store(false);
    }
};

// Tiny models of both vocabulary kinds: SPM with byte fallback, and BPE with
// chat control tokens for the special-token segments.
mw_test_model_params tiny_model(test_model_kind kind) {
    mw_test_model_params p;
    p.kind    = kind;
    p.n_layer = 1;
    p.n_embd  = 32;
    p.n_ff    = 64;
    p.n_head  = 2;
    return p;
}

// The workers live for the whole process: nothing frees them at exit, while
// the fuzzer may still be running an input.
fuzz_worker ** workers() {
    static fuzz_worker * w[2] = {};
    return w;
}

// Where each served request's events begin in the event stream.
struct served_request {
    long offset;
    json id;
};

std::vector<served_request> & served() {
    static std::vector<served_request> s;
    return s;
}

// The sentinel queued behind the input is served last, when the queue is
// empty: it ends the loop instead of generating.
bool is_sentinel(request_queue_state & state) {
    std::lock_guard<std::mutex> lock(state.queue_mutex);
    if (!state.pending_requests.empty()) {
        return false;
    }
    state.quit_requested.store(true);
    return true;
}

void check_memory(const generation_state & gen, const json & request) {
    if (!memory_matches_cache(gen.ctx, gen.token_cache)) {
        fail("memory and token cache disagree after", request.dump(-1, ' ', false, json::error_handler_t::replace));
    }
}

// The handler the request loop dispatches to: the worker's own, with the
// memory checked on every way out of it.
void serve_gen(generation_state & gen, const json & request) {
    if (is_sentinel(*gen.queue_state)) {
        return;
    }
    std::fflush(event_stream);
    served().push_back({ std::ftell(event_stream), request.value("id", json()) });
    try {
        handle_gen(gen, request);
    } catch (...) {
        check_memory(gen, request);
        throw;
    }
    check_memory(gen, request);
}

// Lowers "max_tokens" to max_generated, judged by the value the handler will
// read; a member of the wrong type is left for the handler to raise on.
void clamp_max_tokens(json & request) {
    int32_t n = 0;
    try {
        n = read_integer_member(request, "max_tokens", int32_t{ 1024 });
    } catch (const json::type_error &) {
        return;
    }
    if (n > max_generated) {
        request["max_tokens"] = max_generated;
    }
}

void prepare_queue(request_queue_state & state) {
    auto & q = state.pending_requests;
    if (q.size() > max_served) {
        q.resize(max_served);
    }
    for (json & request : q) {
        clamp_max_tokens(request);
    }
    q.push_back(json{ { "op", "gen" } });
    // intake has ended, which set quit: serving starts afresh
    state.quit_requested.store(false);
}

struct event_line {
    long offset;
    json ev;
};

std::vector<event_line> parse_events(const std::string & out) {
    std::vector<event_line> events;
    size_t                  pos = 0;
    for (size_t nl; (nl = out.find('\n', pos)) != std::string::npos; pos = nl + 1) {
        const std::string line = out.substr(pos, nl - pos);
        json              ev   = json::parse(line, nullptr, false);
        if (!ev.is_object() || ev.empty() || ev.begin().key() != "ev" || !ev["ev"].is_string()) {
            fail("not an event line", line);
        }
        events.push_back({ (long) pos, std::move(ev) });
    }
    if (pos != out.size()) {
        fail("output does not end with a line break", out.substr(pos));
    }
    return events;
}

std::string text_of(const json & value) {
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

bool is_closing(const json & ev) {
    return ev["ev"] == "done" || (ev["ev"] == "error" && ev.contains("id"));
}

// The events of one served request, those from its start to the next one's.
void check_request_events(const served_request & req, const std::vector<event_line> & events, long end) {
    const std::string id      = text_of(req.id);
    size_t            closing = 0;
    const json *      last    = nullptr;
    for (const event_line & e : events) {
        if (e.offset < req.offset || e.offset >= end || !e.ev.contains("id")) {
            continue;  // another request's, or an error that belongs to none
        }
        if (text_of(e.ev["id"]) != id) {
            fail("event with another id", text_of(e.ev) + " for " + id);
        }
        closing += is_closing(e.ev) ? 1 : 0;
        last = &e.ev;
    }
    if (closing != 1 || !is_closing(*last)) {
        fail("request does not end with exactly one closing event", id);
    }
    if ((*last)["ev"] == "done" && last->value("reason", "") == "cancel") {
        fail("request cancelled by a cancel that came before it", text_of(*last));
    }
}

void check_events(const std::string & out) {
    const std::vector<event_line> events = parse_events(out);
    const auto &                  reqs   = served();
    for (const event_line & e : events) {
        if (e.ev.contains("id") && (reqs.empty() || e.offset < reqs.front().offset)) {
            fail("request-bound event before any request was served", text_of(e.ev));
        }
    }
    for (size_t i = 0; i < reqs.size(); ++i) {
        const long end = i + 1 < reqs.size() ? reqs[i + 1].offset : (long) out.size();
        check_request_events(reqs[i], events, end);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    llama_log_set([](ggml_log_level, const char *, void *) {}, nullptr);
    ggml_backend_load_all();
    llama_backend_init();
    try {
        workers()[0] = new fuzz_worker(tiny_model(test_model_kind::dense));
        workers()[1] = new fuzz_worker(tiny_model(test_model_kind::bpe));
    } catch (const std::exception & e) {
        fail("cannot generate the test models", e.what());
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
    fuzz_worker & w = *workers()[size % 2];
    w.reset();
    served().clear();

    char * out_buf  = nullptr;
    size_t out_size = 0;
    event_stream    = open_memstream(&out_buf, &out_size);

    std::istringstream in(std::string(reinterpret_cast<const char *>(data), size));
    read_requests(in, w.queue);
    prepare_queue(w.queue);
    run_request_loop(w.queue, w.gen, serve_gen);

    std::fclose(event_stream);
    event_stream = nullptr;
    check_events(std::string(out_buf, out_size));
    std::free(out_buf);
    return 0;
}
