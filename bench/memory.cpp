/*
 * Measures how far the worker's resident memory exceeds the bytes its own fit event reported,
 * first at "ready" and again after one 16-token request has touched the weights and compute
 * buffers. Each measurement becomes a one-sample figure with a 50 MiB target.
 */
#include "prompt_text.h"
#include "sections.h"
#include "worker_requests.h"

namespace {

constexpr double mib = 1048576.0;

figure over_fit_figure(const std::string & name, const bench_model & model, unsigned long long rss,
                       unsigned long long fit_bytes) {
    figure f;
    f.name  = name;
    f.model = model.label;
    // Subtracting in double lets an RSS below the fit give a negative margin instead of wrapping;
    // e.g. 4200 MiB resident against a 4160 MiB fit gives 40, which meets the target.
    const double over = ((double) rss - (double) fit_bytes) / mib;
    // A single value, so median, min and max are all equal and n is 1.
    f.value = summarize({ over });
    f.unit  = "MiB";
    f.target = "<= 50 MiB over the fit";
    f.state  = check(over <= 50);
    f.detail["rss_mib"] = rss / mib;
    f.detail["fit_mib"] = fit_bytes / mib;
    return f;
}

}  // namespace

void bench_memory(bench_report & rep, const bench_config & cfg, const bench_model & model, worker_session & w,
                  const llama_vocab * vocab, unsigned long long rss_ready) {
    const auto & fit = w.fit();
    // A missing key counts as zero, and the margin then becomes the whole RSS.
    const unsigned long long fit_bytes =
        fit.value("host_bytes", 0ull) + fit.value("device_bytes", 0ull);
    rep.add(over_fit_figure("rss_over_fit_ready", model, rss_ready, fit_bytes));

    // a full prompt and a few tokens touch every weight and the compute buffers
    sampling s;
    s.max_tokens = 16;
    run_worker_request(w.proc(), w.next_id(), text_prompt(vocab, 500, cfg.prompt_tokens), s);
    rep.add(over_fit_figure("rss_over_fit_used", model, process_rss_bytes(w.proc().pid()), fit_bytes));
}
