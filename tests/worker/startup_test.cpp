/*
 * Tests the worker's start-up pieces: command-line parsing into worker_options, turning those
 * options into library model and context parameters, the arrays sized by library limits, the
 * stderr log filter, and the stream switch that keeps stdout for events. The last test forks a
 * child, so redirecting the child's standard streams leaves the test process alone.
 */
#include "worker/events.h"
#include "worker/startup.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// One command-line case; the expected option values are checked only when error is empty.
struct parse_case {
    std::vector<std::string> args;  // after the program name
    std::string              error;  // empty: parsing succeeds
    std::string              model     = {};
    int32_t                  n_ctx     = 0;
    int32_t                  n_threads = 0;
    bool                     cpu_only  = false;
    bool                     measure   = false;
};

// Puts a program name in front, as argv has one. The pointers borrow from args, which outlives the
// call.
bool parse(const std::vector<std::string> & args, worker_options & opts, std::string & error) {
    std::vector<const char *> argv = { "model-worker" };
    for (const auto & a : args) {
        argv.push_back(a.c_str());
    }
    return parse_command_line(static_cast<int>(argv.size()), argv.data(), opts, error);
}

// Reads until end of file or a read error. Every write end must be closed first, or this blocks.
std::string read_all(int fd) {
    std::string out;
    char        buf[4096];
    ssize_t     n;
    while ((n = read(fd, buf, sizeof(buf))) > 0) {
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

}  // namespace

TEST(CommandLine, OptionsAndUsageErrors) {
    const std::string required = "--model FILE is required";
    // An option missing its value counts as unknown, as do the =value form, a short form and a
    // different case. A later --model wins, and the token after --model is its value even when it
    // looks like an option. "abc" reads as 0 while " -1x" reads as -1, so numbers are parsed from
    // the front. Without --ctx, n_ctx is 16384; without --threads, n_threads is 0.
    const parse_case  cases[]  = {
        { {}, required },
        { { "--model" }, "unknown option --model" },
        { { "--model", "m.gguf", "--ctx" }, "unknown option --ctx" },
        { { "--model", "m.gguf", "--threads" }, "unknown option --threads" },
        { { "--ctx=4096" }, "unknown option --ctx=4096" },
        { { "-m", "m.gguf" }, "unknown option -m" },
        { { "--model", "m", "--CPU-ONLY" }, "unknown option --CPU-ONLY" },
        { { "--model=x.gguf" }, "unknown option --model=x.gguf" },
        { { "--bogus", "--model", "m.gguf" }, "unknown option --bogus" },
        { { "--model", "m", "" }, "unknown option " },
        { { "--model", "" }, required },
        { { "--ctx", "512" }, required },
        { { "--model", "a.gguf", "--model", "b.gguf" }, "", "b.gguf", 16384, 0, false, false },
        { { "--model", "--ctx" }, "", "--ctx", 16384, 0, false, false },
        { { "--model", "m", "--ctx", "abc", "--threads", "6" }, "", "m", 0, 6, false, false },
        { { "--ctx", " -1x", "--model", "m", "--threads", "-3" }, "", "m", -1, -3, false, false },
        { { "--cpu-only", "--measure", "--model", "m", "--ctx", "0" }, "", "m", 0, 0, true, true },
    };
    for (const auto & c : cases) {
        worker_options opts;
        std::string    error;
        const bool     ok = parse(c.args, opts, error);
        const std::string label = testing::PrintToString(c.args);
        if (!c.error.empty()) {
            EXPECT_FALSE(ok) << label;
            EXPECT_EQ(error, c.error) << label;
            continue;
        }
        ASSERT_TRUE(ok) << label << ": " << error;
        EXPECT_EQ(opts.model_path, c.model) << label;
        EXPECT_EQ(opts.n_ctx, c.n_ctx) << label;
        EXPECT_EQ(opts.n_threads, c.n_threads) << label;
        EXPECT_EQ(opts.cpu_only, c.cpu_only) << label;
        EXPECT_EQ(opts.measure, c.measure) << label;
    }
}

TEST(WorkerParams, ContextFieldsThreadsAndCpuOnly) {
    request_queue_state state;
    const auto          defaults = llama_context_default_params();

    worker_options opts;
    // -1 reaches the unsigned context field as 4294967295, and a thread count of 0 falls back to
    // the library's default thread counts.
    opts.n_ctx     = -1;
    opts.n_threads = 0;
    worker_params p = make_worker_params(opts, &state);
    EXPECT_EQ(p.context.n_ctx, 4294967295u);
    EXPECT_EQ(p.context.n_batch, 2048u);
    EXPECT_EQ(p.context.n_ubatch, 512u);
    EXPECT_EQ(p.context.n_seq_max, 1u);
    EXPECT_EQ(p.context.n_threads, defaults.n_threads);
    EXPECT_EQ(p.context.n_threads_batch, defaults.n_threads_batch);
    EXPECT_TRUE(p.context.no_perf);
    EXPECT_FALSE(p.context.swa_full);
    // The abort callback gets the request state as its data pointer, which is how it reads the
    // cancel flag below.
    EXPECT_EQ(p.context.abort_callback_data, &state);
    EXPECT_EQ(p.model.devices, nullptr);  // all devices
    EXPECT_EQ(p.model.n_gpu_layers, llama_model_default_params().n_gpu_layers);

    // the abort callback follows the request state's cancel flag
    EXPECT_FALSE(p.context.abort_callback(p.context.abort_callback_data));
    state.cancel_requested.store(true);
    EXPECT_TRUE(p.context.abort_callback(p.context.abort_callback_data));

    // A negative thread count also falls back to the default.
    opts.n_threads = -3;
    EXPECT_EQ(make_worker_params(opts, &state).context.n_threads, defaults.n_threads);

    opts.n_threads = 6;
    opts.cpu_only  = true;
    p              = make_worker_params(opts, &state);
    EXPECT_EQ(p.context.n_threads, 6);
    EXPECT_EQ(p.context.n_threads_batch, 6);
    ASSERT_NE(p.model.devices, nullptr);  // an empty list, not "all devices"
    // cpu_only gives a device list that ends at once, plus zero GPU layers.
    EXPECT_EQ(p.model.devices[0], nullptr);
    EXPECT_EQ(p.model.n_gpu_layers, 0);
}

TEST(WorkerArrays, SizedByLibraryLimitsAndInitialised) {
    // Each device slot starts with a margin of 1073741824 bytes and a split of 0. Every override
    // starts empty, so the override array is null-terminated from the start.
    worker_arrays a;
    ASSERT_EQ(a.n_devices, llama_max_devices());
    ASSERT_EQ(a.n_overrides, llama_max_tensor_buft_overrides());
    ASSERT_GT(a.n_devices, 0u);
    ASSERT_GT(a.n_overrides, 0u);
    for (size_t i = 0; i < a.n_devices; ++i) {
        EXPECT_EQ(a.tensor_split[i], 0.0f);
        EXPECT_EQ(a.margins[i], 1073741824u);
    }
    for (size_t i = 0; i < a.n_overrides; ++i) {
        EXPECT_EQ(a.overrides[i].pattern, nullptr);
        EXPECT_EQ(a.overrides[i].buft, nullptr);
    }
}

TEST(LogToStderr, DropsDebugAndPassesTheRestUnchanged) {
    // stderr is pointed at a temporary file around the calls and restored afterwards, so nothing
    // reaches the test's own stderr.
    FILE * tmp   = std::tmpfile();
    const int saved = dup(2);
    dup2(fileno(tmp), 2);

    // NONE and DEBUG messages are both dropped. The rest are written unchanged with no newline
    // added, so INFO and CONT join into one line.
    log_to_stderr(GGML_LOG_LEVEL_NONE, "none\n", nullptr);
    log_to_stderr(GGML_LOG_LEVEL_DEBUG, "debug\n", nullptr);
    log_to_stderr(GGML_LOG_LEVEL_INFO, "info ", nullptr);
    log_to_stderr(GGML_LOG_LEVEL_CONT, "cont\n", nullptr);
    log_to_stderr(GGML_LOG_LEVEL_WARN, "warn\n", nullptr);
    log_to_stderr(GGML_LOG_LEVEL_ERROR, "error", nullptr);

    dup2(saved, 2);
    close(saved);
    // The descriptor shares its file offset with the FILE, so rewinding lets read_all start from
    // the beginning.
    std::rewind(tmp);
    EXPECT_EQ(read_all(fileno(tmp)), "info cont\nwarn\nerror");
    std::fclose(tmp);
}

// In a child process: whatever is printed on stdout after start-up's stream
// switch must reach stderr, and only events the original stdout.
TEST(EventStream, StdoutWritesLandOnStderr) {
    int out[2], err[2];
    ASSERT_EQ(pipe(out), 0);
    ASSERT_EQ(pipe(err), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // The child points stdout and stderr at the two pipes and closes all four original ends,
    // leaving descriptors 1 and 2 as its only write ends.
    if (pid == 0) {
        dup2(out[1], 1);
        dup2(err[1], 2);
        close(out[0]);
        close(err[0]);
        close(out[1]);
        close(err[1]);
        open_event_stream();
        std::printf("library noise\n");
        std::fflush(stdout);
        write_unbound_error_event("usage", "x");
        // _exit skips atexit handlers and the stdio buffers inherited through fork, so nothing is
        // flushed twice.
        _exit(0);
    }
    // The parent closes its write ends, or read_all would never see end of file.
    close(out[1]);
    close(err[1]);
    int status = 0;
    // Waiting before reading relies on the child's few bytes fitting in the pipe buffers.
    waitpid(pid, &status, 0);
    EXPECT_EQ(read_all(out[0]), "{\"ev\":\"error\",\"code\":\"usage\",\"msg\":\"x\"}\n");
    EXPECT_EQ(read_all(err[0]), "library noise\n");
    close(out[0]);
    close(err[0]);
}
