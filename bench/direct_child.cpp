// Child mode (bench-worker --direct-child MODEL CTX THREADS): the direct loop
// in a process of its own, taking the worker's "gen" lines on standard input
// and streaming "tok" lines and a "done" line like the worker. Driven through
// the same pipes and reader as the worker, it leaves only the worker's own code
// as the difference.

#include "direct_loop.h"
#include "sections.h"

#include <ggml-backend.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <unistd.h>

namespace {

void no_logs(ggml_log_level, const char *, void *) {}

void write_line(const nlohmann::ordered_json & ev) {
    const std::string line = ev.dump() + "\n";
    if (write(1, line.data(), line.size()) < 0) {
        std::exit(1);
    }
}

prompt request_prompt(const nlohmann::ordered_json & r) {
    prompt p;
    for (const auto & seg : r.value("segments", nlohmann::ordered_json::array())) {
        p.push_back({ seg[0].get<std::string>(), seg[1].get<bool>() });
    }
    return p;
}

sampling request_sampling(const nlohmann::ordered_json & r) {
    sampling s;
    s.max_tokens = r.value("max_tokens", s.max_tokens);
    s.top_k      = r.value("top_k", s.top_k);
    s.top_p      = r.value("top_p", s.top_p);
    s.min_p      = r.value("min_p", s.min_p);
    s.temp       = r.value("temp", s.temp);
    s.seed       = r.value("seed", s.seed);
    return s;
}

}  // namespace

int run_direct_child(int argc, char ** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: bench-worker --direct-child MODEL CTX THREADS\n");
        return 2;
    }
    llama_log_set(no_logs, nullptr);
    ggml_backend_load_all();
    llama_backend_init();
    direct_loop loop(argv[2], { (uint32_t) std::atol(argv[3]), std::atoi(argv[4]) });
    write_line({ { "ev", "ready" } });

    std::string line;
    while (std::getline(std::cin, line)) {
        const auto r = nlohmann::ordered_json::parse(line, nullptr, false);
        if (!r.is_object() || r.value("op", "") != "gen") {
            continue;
        }
        const request_timing t = loop.run(request_prompt(r), request_sampling(r), 1);
        write_line({ { "ev", "done" }, { "id", r.value("id", 0) }, { "reason", t.reason },
                     { "n_prompt", t.n_prompt }, { "n_reused", t.n_reused }, { "n_gen", t.n_gen },
                     { "prompt_ms", t.prompt_ms }, { "gen_ms", t.gen_ms } });
    }
    llama_backend_free();
    return 0;
}
