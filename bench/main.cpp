// Benchmarks the model worker against a direct library loop and reports
// ratios: throughput, prefix reuse, cancel latency, start-up and memory.

#include "bench_config.h"
#include "bench_models.h"
#include "prompt_text.h"
#include "report.h"
#include "sections.h"
#include "worker_session.h"

#include <ggml-backend.h>
#include <llama.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>

namespace {

void errors_only(ggml_log_level level, const char * text, void *) {
    if (level == GGML_LOG_LEVEL_ERROR) {
        std::fputs(text, stderr);
    }
}

// Runs one section; a failure is reported and the run goes on with the next.
bool guarded(const char * what, const std::function<void()> & section) {
    // Only std::exception is caught. The message is JSON-quoted into an error line, and stdout is
    // flushed so the line keeps its place among the figures.
    try {
        section();
        return true;
    } catch (const std::exception & e) {
        std::printf("{\"bench\":\"%s\",\"error\":%s}\n", what, nlohmann::ordered_json(e.what()).dump().c_str());
        std::fflush(stdout);
        return false;
    }
}

bool bench_model_sections(bench_report & rep, const bench_config & cfg, const bench_model & model) {
    bool ok = true;
    // One vocabulary-only load and one worker serve every section for this model. The sections
    // below run in this order on that same worker process.
    vocab_only_model vocab_model(model.path);
    const llama_vocab * vocab = vocab_model.vocab();

    worker_session w(cfg, model, { "--cpu-only" });
    // Resident memory right after start, taken before any section runs, is passed to the memory
    // section.
    const unsigned long long rss_ready = process_rss_bytes(w.proc().pid());

    if (cfg.wants("memory")) {
        ok &= guarded("memory", [&] { bench_memory(rep, cfg, model, w, vocab, rss_ready); });
    }
    if (cfg.wants("throughput")) {
        ok &= guarded("throughput", [&] { bench_throughput(rep, cfg, model, w); });
    }
    if (cfg.wants("reuse")) {
        ok &= guarded("reuse", [&] { bench_reuse(rep, cfg, model, w, vocab); });
    }
    if (cfg.wants("cancel")) {
        ok &= guarded("cancel", [&] { bench_cancel(rep, cfg, model, w, vocab); });
    }
    // A nonzero exit status from quit counts as a failure of this model's sections.
    ok &= w.quit() == 0;
    return ok;
}

}  // namespace

int main(int argc, char ** argv) {
    // Child modes are picked by the first argument before option parsing, which would reject them
    // as unknown options.
    if (argc > 1 && std::strcmp(argv[1], "--fit-probe") == 0) {
        return run_fit_probe(argc, argv);
    }
    if (argc > 1 && std::strcmp(argv[1], "--direct-child") == 0) {
        return run_direct_child(argc, argv);
    }
    bench_config cfg;
    std::string  error;
    if (!parse_bench_config(argc, argv, cfg, error)) {
        std::fprintf(stderr, "%s\n%s", error.c_str(), bench_usage());
        return 2;
    }

    llama_log_set(errors_only, nullptr);
    ggml_backend_load_all();
    llama_backend_init();

    bench_report rep(stdout);
    bool ok = true;
    try {
        // Writing a generated model can throw; that ends all sections and is caught below.
        std::vector<bench_model> models = { tiny_bench_model(cfg) };
        if (cfg.big) {
            models.push_back(big_bench_model(cfg));
        }
        for (const auto & m : models) {
            // Both a section's own result and a thrown exception fold into ok.
            ok &= guarded(m.label.c_str(), [&] { ok &= bench_model_sections(rep, cfg, m); });
        }
        if (cfg.wants("builds")) {
            if (cfg.baseline_worker.empty()) {
                std::printf("{\"bench\":\"builds\",\"skipped\":\"no baseline worker (--baseline-worker)\"}\n");
            } else {
                // builds and startup run on the last model: the big one when enabled, otherwise
                // the tiny one.
                ok &= guarded("builds", [&] { bench_builds(rep, cfg, models.back()); });
            }
        }
        if (cfg.wants("startup")) {
            if (cfg.simgpu.empty()) {
                std::printf("{\"bench\":\"startup\",\"skipped\":\"no simulated GPU plugin (--simgpu)\"}\n");
            } else {
                ok &= guarded("startup", [&] { bench_startup(rep, cfg, models.back()); });
            }
        }
    } catch (const std::exception & e) {
        std::fprintf(stderr, "bench-worker: %s\n", e.what());
        ok = false;
    }
    // The table is printed even after an exception, with whatever figures were added.
    rep.print_table();
    llama_backend_free();
    // missed targets are figures, not failures; only a broken run fails
    return ok ? 0 : 1;
}
