/*
 * Loads the model with progress events, creates the inference context and writes the ready event,
 * or writes an error event and returns an exit code. load_model_and_report_ready first clears gen,
 * then fills model, ctx and vocab only as each step succeeds. The progress callback keeps its band
 * in g_last_progress across calls and reads the queue's quit flag to abort the load.
 */
#include "worker/load.h"

#include "worker/events.h"
#include "worker/platform.h"

#include <cstring>

int32_t g_last_progress = -1;

bool report_load_progress(float progress, void * user_data) {
    const auto * queue_state = static_cast<const request_queue_state *>(user_data);

    // The cast truncates, so progress 0.999 gives 99. p / 5 names the band: 37 is band 7, so going
    // from 37 to 39 writes nothing, while reaching 40 writes an event.
    const int32_t p = static_cast<int32_t>(progress * 100.0f);
    // -1 / 5 is 0, so 0..4 % write nothing and the first event is 5 or more
    if (p / 5 != g_last_progress / 5) {
        g_last_progress = p;
        nlohmann::ordered_json ev;
        ev["ev"] = "progress";
        ev["p"]  = p;
        write_event(ev);
    }
    // Returning false makes the library abort the load, which then fails and is reported as
    // "quit".
    return !queue_state->quit_requested.load();
}

// The model description, cut to the 255 bytes the library writes.
static std::string model_description(const llama_model * model) {
    char buf[256];
    // Zeroing the buffer means a buffer the library leaves unwritten gives an empty string, and
    // strnlen never reads past the 256 bytes.
    std::memset(buf, 0, sizeof(buf));
    llama_model_desc(model, buf, sizeof(buf));
    return std::string(buf, strnlen(buf, sizeof(buf)));
}

static void write_ready_event(llama_context * ctx, const std::string & desc, int64_t load_start_ns) {
    nlohmann::ordered_json ev;
    ev["ev"]      = "ready";
    ev["n_ctx"]   = llama_n_ctx(ctx);
    ev["desc"]    = desc;
    ev["threads"] = llama_n_threads(ctx);
    ev["load_ms"] = (monotonic_ns() - load_start_ns) / 1000000;
    ev["ram_free"] = host_ram_free();
    write_event(ev);
}

int load_model_and_report_ready(const std::string & model_path, llama_model_params model_params,
                                const llama_context_params & context_params, request_queue_state & queue_state,
                                generation_state & gen, loaded_model & loaded) {
    // set only now, so the fitting's trial loads report no progress
    model_params.progress_callback           = report_load_progress;
    model_params.progress_callback_user_data = &queue_state;

    const int64_t load_start_ns = monotonic_ns();

    // Cleared first, so after an early return gen holds no pointer into a failed load.
    gen.model       = nullptr;
    gen.ctx         = nullptr;
    gen.vocab       = nullptr;
    gen.token_cache.clear();
    gen.queue_state = &queue_state;

    loaded.model.reset(llama_model_load_from_file(model_path.c_str(), model_params));
    if (!loaded.model) {
        // an abort by a requested quit looks like any other failed load to the library
        write_unbound_error_event(queue_state.quit_requested.load() ? "quit" : "load",
                                  "the model could not be loaded");
        return 4;
    }
    gen.model = loaded.model.get();

    loaded.ctx.reset(llama_init_from_model(loaded.model.get(), context_params));
    if (!loaded.ctx) {
        write_unbound_error_event("context", "there was not enough memory for the model's working space");
        // The model is freed before returning and gen.model is nulled with it, so gen never points
        // at freed memory.
        loaded.model.reset();
        gen.model = nullptr;
        return 5;
    }
    gen.ctx   = loaded.ctx.get();
    // The vocab belongs to the model and stays valid only as long as loaded.model does.
    gen.vocab = llama_model_get_vocab(loaded.model.get());

    write_ready_event(gen.ctx, model_description(gen.model), load_start_ns);
    return 0;
}
