#include "worker/startup.h"

#include "common/log.h"
#include "worker/events.h"

#include <ggml-backend.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

// A standard descriptor the host left closed is opened on /dev/null, so that
// no descriptor opened later takes its number: the event stream's duplicate
// would land on 2 (and library output with it), or a model file on 0 (and
// the reader would take it for requests). True when `fd` was open.
static bool keep_open(int fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) {
        return true;
    }
    const int null_fd = open("/dev/null", O_RDWR);
    if (null_fd >= 0 && null_fd != fd) {
        dup2(null_fd, fd);
        close(null_fd);
    }
    return false;
}

void open_event_stream() {
    // a host that stops reading events must not kill the worker: writes then
    // fail, and the event writer reports the loss
    signal(SIGPIPE, SIG_IGN);

    keep_open(0);
    const bool has_stdout = keep_open(1);
    keep_open(2);

    // without a standard output there is no stream, and nobody to report to
    const int events_fd = has_stdout ? dup(1) : -1;
    dup2(2, 1);  // whatever else writes to stdout (the libraries) lands on stderr
    event_stream = events_fd >= 0 ? fdopen(events_fd, "w") : nullptr;
}

bool parse_command_line(int argc, const char * const * argv, worker_options & opts, std::string & error) {
    if (argc < 2) {
        error = "--model FILE is required";
        return false;
    }
    for (int i = 1; i < argc;) {
        const std::string arg       = argv[i];
        const bool        has_value = i + 1 < argc;
        if (arg == "--model" && has_value) {
            opts.model_path = argv[i + 1];
            i += 2;
        } else if (arg == "--ctx" && has_value) {
            opts.n_ctx = std::atoi(argv[i + 1]);
            i += 2;
        } else if (arg == "--threads" && has_value) {
            opts.n_threads = std::atoi(argv[i + 1]);
            i += 2;
        } else if (arg == "--cpu-only") {
            opts.cpu_only = true;
            i += 1;
        } else if (arg == "--measure") {
            opts.measure = true;
            i += 1;
        } else {
            // also a value option without its value; later arguments are not looked at
            error = "unknown option " + arg;
            return false;
        }
    }
    if (opts.model_path.empty()) {
        error = "--model FILE is required";
        return false;
    }
    return true;
}

void log_to_stderr(ggml_log_level level, const char * text, void * /*user_data*/) {
    if (static_cast<int>(level) < static_cast<int>(GGML_LOG_LEVEL_INFO)) {
        return;
    }
    fputs(text, stderr);  // stderr is unbuffered and locks per call
}

bool tty_can_use_colors() {
    return false;
}

bool tty_enable_ansi() {
    return false;
}

void start_libraries() {
    llama_log_set(log_to_stderr, nullptr);
    // warnings and errors of the fitting only
    common_log_set_verbosity_thold(2);
    ggml_backend_load_all();
    llama_backend_init();
}

worker_params make_worker_params(const worker_options & opts, request_queue_state * queue_state) {
    // a list holding only the terminator: no devices (a null list would mean all of them)
    static ggml_backend_dev_t no_devices[] = { nullptr };

    worker_params params{ llama_model_default_params(), llama_context_default_params() };

    params.context.n_ctx     = static_cast<uint32_t>(opts.n_ctx);
    params.context.n_batch   = 2048;
    params.context.n_ubatch  = 512;
    params.context.n_seq_max = 1;
    if (opts.n_threads >= 1) {
        params.context.n_threads       = opts.n_threads;
        params.context.n_threads_batch = opts.n_threads;
    }
    params.context.abort_callback      = decode_abort_requested;
    params.context.abort_callback_data = queue_state;
    params.context.no_perf             = true;
    params.context.swa_full            = false;

    if (opts.cpu_only) {
        params.model.devices      = no_devices;
        params.model.n_gpu_layers = 0;
    }
    return params;
}

worker_arrays::worker_arrays() {
    n_devices = llama_max_devices();
    if (n_devices > 0) {
        tensor_split.reset(new float[n_devices]());
    }
    n_overrides = llama_max_tensor_buft_overrides();
    if (n_overrides > 0) {
        // zeroed, so the first entry is already the terminating pair of nulls
        overrides.reset(new llama_model_tensor_buft_override[n_overrides]());
    }
    n_devices = llama_max_devices();
    if (n_devices > 0) {
        margins.reset(new size_t[n_devices]);
        for (size_t i = 0; i < n_devices; ++i) {
            margins[i] = 1073741824;  // 1 GiB per device
        }
    }
}
