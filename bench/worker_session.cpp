/*
 * Starts the worker with model, context size and thread count, followed by the caller's extra
 * arguments. It then blocks until the worker reports "fit" and then "ready", keeping both events
 * and the time from spawn to ready. quit sends "quit" and waits for the exit code.
 */
#include "worker_session.h"

#include "clock.h"

std::vector<std::string> worker_args(const bench_config & cfg, const bench_model & model,
                                     const std::vector<std::string> & extra_args) {
    std::vector<std::string> args = { "--model", model.path, "--ctx", std::to_string(cfg.n_ctx), "--threads",
                                      std::to_string(cfg.threads) };
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    return args;
}

worker_session::worker_session(const bench_config & cfg, const bench_model & model,
                               const std::vector<std::string> & extra_args, const env_list & env)
    : t_spawn_(now_ms()),
      proc_(cfg.worker_exe, worker_args(cfg, model, extra_args), env, cfg.work_dir + "/worker-stderr.log") {
    // wait_for skips other events, so "fit" must arrive before "ready".
    fit_               = proc_.wait_for("fit").ev;
    const timed_event r = proc_.wait_for("ready");
    ready_             = r.ev;
    spawn_to_ready_ms_ = r.t_ms - t_spawn_;
}

int worker_session::quit() {
    proc_.send({ { "op", "quit" } });
    return proc_.finish();
}
