// The model worker: loads one model and serves generation requests read
// from standard input, reporting everything as JSON event lines.

#include "worker/events.h"
#include "worker/fit_report.h"
#include "worker/generation.h"
#include "worker/load.h"
#include "worker/requests.h"
#include "worker/startup.h"
#include "worker/state.h"

#include <memory>
#include <optional>
#include <string>

int main(int argc, char ** argv) {
    open_event_stream();

    worker_options opts;
    std::string    usage_error;
    if (!parse_command_line(argc, argv, opts, usage_error)) {
        write_unbound_error_event("usage", usage_error);
        return 2;
    }

    start_libraries();

    // Heap-owned so that the failure exits can leave it to the still running reader.
    auto          queue_state = std::make_unique<request_queue_state>();
    // a host that stops reading events ends the worker like the end of its input
    set_event_output_lost_handler([](void * state) { request_quit(*static_cast<request_queue_state *>(state)); },
                                  queue_state.get());
    worker_params params      = make_worker_params(opts, queue_state.get());
    worker_arrays arrays;

    if (const std::optional<int> exit_code = run_fit_report(opts, params, arrays)) {
        return *exit_code;
    }

    start_reader_thread(*queue_state);

    generation_state gen;
    loaded_model     loaded;
    if (const int exit_code =
            load_model_and_report_ready(opts.model_path, params.model, params.context, *queue_state, gen, loaded)) {
        // the detached reader may still be using the request state: it lives until the process ends
        queue_state.release();
        return exit_code;
    }

    run_request_loop(*queue_state, gen, handle_gen);

    loaded.ctx.reset();
    loaded.model.reset();
    gen.ctx   = nullptr;
    gen.model = nullptr;
    llama_backend_free();
    if (event_output_lost()) {
        // quit came from the lost output, not the reader, which may still be
        // waiting for input and using the request state
        queue_state.release();
    }
    return 0;
}
